#include "web/index_handler.hpp"

#include "http/reply.hpp"

#include <boost/system/errc.hpp>

#include <algorithm>
#include <memory>

namespace brevalo {

extern const std::string_view indexTemplate; // index.html, built in

namespace http = boost::beast::http;

std::string escapeHtml(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input, so the ampersand of an entity just written is not escaped again.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&#34;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

boost::system::result<std::string> renderTemplate(std::string_view page,
                                                  const std::vector<std::pair<std::string_view, std::string_view>>& values) {
    const auto faulty = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
    std::string out;
    for (;;) {
        auto open = page.find("{{");
        out += page.substr(0, open);
        if (open == std::string_view::npos) return out;
        auto close = page.find("}}", open);
        if (close == std::string_view::npos) return faulty;
        auto name = page.substr(open + 2, close - open - 2);
        auto value = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == name; });
        if (value == values.end()) return faulty;
        out += escapeHtml(value->second);
        page.remove_prefix(close + 2);
    }
}

boost::system::result<std::string> renderIndex(const config& settings) {
    return renderTemplate(indexTemplate, {{"Listen", settings.listen}, {"Root", settings.root}, {"Version", version}});
}

handler indexHandler(std::string page) {
    // Copies of the handler share this one immutable page.
    auto body = std::make_shared<const std::string>(std::move(page));
    return [body](const httpRequest&, const requestTarget& target) {
        if (target.path != "/") return errorReply(http::status::not_found, "404 page not found");
        auto res = textReply(http::status::ok, *body);
        res.set(http::field::content_type, "text/html; charset=utf-8");
        return res;
    };
}

} // namespace brevalo
