#pragma once

#include "config.hpp"
#include "http/router.hpp"

#include <boost/system/result.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevalo {

// Replaces each {{Name}} in page with the HTML-escaped value of that name. Fails with
// invalid_argument when the page names a value it is not given or leaves a placeholder open.
boost::system::result<std::string> renderTemplate(std::string_view page,
                                          const std::vector<std::pair<std::string_view, std::string_view>>& values);

std::string escapeHtml(std::string_view text);

// The terminal page with the settings filled in; fails if the page is faulty.
boost::system::result<std::string> renderIndex(const config& settings);

// "/": the rendered page. Every other path that falls to "/" is not found.
handler indexHandler(std::string page);

} // namespace brevalo
