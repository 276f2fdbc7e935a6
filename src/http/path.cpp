#include "path.hpp"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <vector>

namespace brevalo {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%" and "?" are not in the set: a decoded "%" goes out as %25, and a decoded "?" as %3F, so it
// cannot start a query.
bool isPathChar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

// A URI scheme: a letter, then letters, digits, "+", "-" or ".".
bool isScheme(std::string_view s) {
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (s.empty() || !isAlpha(s[0])) return false;
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return isAlpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    });
}

} // namespace

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            // Both digits must be there: "%4" has size 2, so 0 + 2 >= 2 refuses it, while "%41"
            // passes and gives "A".
            if (i + 2 >= s.size()) return std::nullopt;
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

boost::system::result<requestTarget> parseTarget(std::string_view target) {
    const auto faulty = boost::beast::http::error::bad_target;
    // The absolute form names the host in front of the path; the path is what routes.
    if (auto scheme = target.find("://"); scheme != std::string_view::npos && isScheme(target.substr(0, scheme))) {
        auto pathStart = target.find_first_of("/?", scheme + 3);
        target = pathStart == std::string_view::npos ? std::string_view("/") : target.substr(pathStart);
        if (target[0] == '?') return faulty;
    }
    if (target.empty() || target[0] != '/') return faulty;
    auto q = target.find('?');
    auto path = percentDecode(target.substr(0, q));
    if (!path) return faulty;
    requestTarget out{std::move(*path), {}};
    if (q != std::string_view::npos) out.rawQuery = std::string(target.substr(q + 1));
    return out;
}

std::string escapePath(std::string_view path) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte from 0x80 up does not give a negative index below: 0xC3 becomes
    // %C3.
    for (unsigned char c : path) {
        if (isPathChar(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 0xf];
        }
    }
    return out;
}

// "/a//b/../c/" leaves the segments a and c and gives "/a/c/"; a ".." with nothing before it is
// dropped.
std::string cleanPath(std::string_view path) {
    std::vector<std::string_view> segments;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        auto segment = path.substr(start, end - start);
        if (segment == "..") {
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    for (auto s : segments) {
        out += '/';
        out += s;
    }
    if (out.empty()) return "/";
    // A non-empty out means that path held a segment, so back() has a character to read.
    if (path.back() == '/') out += '/';
    return out;
}

} // namespace brevalo
