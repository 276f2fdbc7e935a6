/*
 * Gathers n random bytes, then spells them out in hex; n = 0 skips both loops and gives an empty
 * string.
 */
#include "rand_token.hpp"

#include <cerrno>
#include <sys/random.h>
#include <vector>

namespace brevalo {

boost::system::result<std::string> randToken(std::size_t n) {
    std::vector<unsigned char> bytes(n);
    std::size_t have = 0;
    while (have < n) {
        // This may give fewer bytes than asked for, so the loop goes on from have until n are
        // there.
        ssize_t got = getrandom(bytes.data() + have, n - have, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return boost::system::error_code(errno, boost::system::system_category());
        }
        have += static_cast<std::size_t>(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : bytes) {
        // High half first: 0x3f becomes "3f".
        out += digits[b >> 4];
        out += digits[b & 0xf];
    }
    return out;
}

} // namespace brevalo
