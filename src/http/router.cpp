#include "http/router.hpp"

#include "http/reply.hpp"

namespace brevalo {

namespace http = boost::beast::http;

router::router(std::vector<route> routes) : routes_(std::move(routes)) {}

outcome router::dispatch(const httpRequest& request) const {
    // A request about the server as a whole, not any of its resources (RFC 9110 §9.3.7): it is
    // there, and has nothing more to say.
    if (request.method() == http::verb::options && request.target() == "*") return httpResponse{http::status::ok, 11};

    auto target = parseTarget(request.target());
    if (!target) {
        auto res = errorReply(http::status::bad_request, "400 Bad Request");
        res.keep_alive(false); // a malformed request ends its connection
        return res;
    }

    auto clean = cleanPath(target->path);
    if (clean != target->path) {
        auto location = escapePath(clean);
        if (!target->rawQuery.empty()) location += "?" + target->rawQuery;
        return redirectReply(std::move(location));
    }

    const route* best = nullptr;
    for (const auto& r : routes_) {
        bool subtree = r.pattern.ends_with('/');
        bool matches = subtree ? clean.starts_with(r.pattern) : clean == r.pattern;
        if (matches && (best == nullptr || r.pattern.size() > best->pattern.size())) best = &r;
    }
    if (best == nullptr) return errorReply(http::status::not_found, "404 page not found");
    return best->serve(request, *target);
}

} // namespace brevalo
