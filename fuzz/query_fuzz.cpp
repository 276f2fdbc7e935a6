// The token in the query. The input is a name, a value and the rest of a query, split on
// the first two NUL bytes: the query read as it is must not harm, and a pair made by a
// form encoder in front of the rest must give back the value.
#include "http/query.hpp"

#include "check.hpp"

#include <string>

using namespace brevalo;

namespace {

// Form encoding: a space as "+", and every byte but letters and digits as %XX. The choice
// of case in the hex digits comes from the byte, so both are exercised.
std::string formEncoded(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            const char* digits = (c & 1) ? "0123456789ABCDEF" : "0123456789abcdef";
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    // Whatever the query, the token is a plain value: at most the query's length.
    auto token = queryValue(input, "token");
    FUZZ_CHECK(token.size() <= input.size());

    auto first = input.find('\0');
    if (first == std::string_view::npos) return 0;
    auto second = input.find('\0', first + 1);
    if (second == std::string_view::npos) return 0;
    auto name = input.substr(0, first);
    auto value = input.substr(first + 1, second - first - 1);
    auto rest = input.substr(second + 1);

    // The first pair of that name wins; pairs holding ';' or a bad escape are skipped.
    auto key = formEncoded(name);
    auto pair = key + "=" + formEncoded(value);
    std::string after = "&" + std::string(rest);
    FUZZ_CHECK(queryValue(pair + after, name) == value);
    FUZZ_CHECK(queryValue(key + "=x;y&" + pair + after, name) == value);
    FUZZ_CHECK(queryValue(key + "=%zz&" + pair + after, name) == value);
    FUZZ_CHECK(queryValue("&&" + pair + after, name) == value);
    return 0;
}
