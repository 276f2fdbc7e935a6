#pragma once

#include <string>
#include <string_view>

namespace brevalo {

// The first value of name in a query decoded as a form ("+" is a space), or "" when there
// is none. Pairs that do not decode are skipped.
std::string queryValue(std::string_view rawQuery, std::string_view name);

} // namespace brevalo
