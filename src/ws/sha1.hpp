#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace brevalo {

// SHA-1 (FIPS 180-4) of a text. RFC 6455 uses it only to show that a server read the
// handshake (its accept key), not for secrecy, which SHA-1 no longer gives. Boost has one only
// in a detail namespace (Boost.UUID's, Beast's), which is no promise to the code outside.
std::array<std::uint8_t, 20> sha1(std::string_view text);

} // namespace brevalo
