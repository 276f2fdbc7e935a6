#pragma once

namespace brevalo::test {

// Whether this program, and so the server built with it, runs under AddressSanitizer,
// whose quarantine keeps freed memory resident on purpose.
constexpr bool underAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__) // g++
    return true;
#elif defined(__has_feature)      // clang
    return __has_feature(address_sanitizer);
#else
    return false;
#endif
}

} // namespace brevalo::test
