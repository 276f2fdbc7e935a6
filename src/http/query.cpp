#include "http/query.hpp"

#include "http/path.hpp"

#include <algorithm>

namespace brevalo {

std::string queryValue(std::string_view rawQuery, std::string_view name) {
    for (std::size_t start = 0; start <= rawQuery.size();) {
        auto amp = std::min(rawQuery.find('&', start), rawQuery.size());
        auto pair = rawQuery.substr(start, amp - start);
        start = amp + 1;
        if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
        auto eq = pair.find('=');
        auto key = percentDecode(pair.substr(0, eq), true);
        auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
        if (key && value && *key == name) return *value;
    }
    return {};
}

} // namespace brevalo
