#pragma once

#include <boost/system/result.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace brevalo {

// A request target split into its decoded path and its query as sent.
struct requestTarget {
    std::string path;
    std::string rawQuery;
};

// Accepts the origin form ("/a/b?q") and the absolute form ("http://host/a/b?q"); fails with
// Beast's bad_target on any other, or on a path with a malformed escape.
boost::system::result<requestTarget> parseTarget(std::string_view target);

// Decodes %XX escapes, and "+" as a space when asked; nothing on a malformed escape.
std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace = false);

// Escapes what a path may not hold as it is.
std::string escapePath(std::string_view path);

// The canonical form of a path: no "." or ".." segments, no repeated slashes, a leading
// slash, and a trailing slash kept where there was one.
std::string cleanPath(std::string_view path);

} // namespace brevalo
