// Request targets: path cleaning, escaping and routing, with the input as the target.
#include "http/path.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"

#include "check.hpp"

#include <algorithm>
#include <string>
#include <vector>

using namespace brevalo;
namespace http = boost::beast::http;

namespace {

// No empty, "." or ".." segment between the leading slash and the end.
bool isCanonical(std::string_view p) {
    if (!p.starts_with('/')) return false;
    if (p == "/") return true;
    auto body = p.substr(1);
    if (body.ends_with('/')) body.remove_suffix(1);
    for (std::size_t start = 0; start <= body.size();) {
        auto end = std::min(body.find('/', start), body.size());
        auto segment = body.substr(start, end - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        start = end + 1;
    }
    return true;
}

// What a request line can carry as its target: no controls, spaces or DEL.
bool fitsRequestLine(std::string_view target) {
    return std::none_of(target.begin(), target.end(),
                        [](unsigned char c) { return c <= 0x20 || c == 0x7F; });
}

// A handler that answers 200 with the target it was handed.
outcome handled(const httpRequest&, const requestTarget& target) {
    return textReply(http::status::ok, target.path + "\n" + target.rawQuery);
}

const router& routes() {
    static const router r{{
        {"/", handled},
        {"/health", handled},
        {"/ws", handled},
    }};
    return r;
}

httpResponse dispatch(std::string_view target) {
    return std::get<httpResponse>(routes().dispatch(httpRequest{http::verb::get, target, 11}));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);

    auto clean = cleanPath(input);
    FUZZ_CHECK(isCanonical(clean));
    FUZZ_CHECK(cleanPath(clean) == clean);
    FUZZ_CHECK(clean.find("//") == std::string::npos);
    if (input.ends_with('/')) FUZZ_CHECK(clean.ends_with('/'));

    // Escaping gives a path that decodes back to itself and holds no '?', '#' or space.
    auto escaped = escapePath(input);
    FUZZ_CHECK(percentDecode(escaped) == std::string(input));
    FUZZ_CHECK(escaped.find_first_of("?# \r\n") == std::string::npos);

    auto target = parseTarget(input);
    if (target) FUZZ_CHECK(target->path.starts_with('/'));

    // Routing answers 400, 404, a 301, or hands the target it read to a handler; a
    // redirect's Location routes without another redirect. (Header values lose their trailing
    // white space, so the Location is only compared for targets a request line can hold.)
    auto response = dispatch(input);
    auto status = response.result();
    if (status == http::status::ok) {
        FUZZ_CHECK(target && target->path == cleanPath(target->path));
        FUZZ_CHECK(response.body() == target->path + "\n" + target->rawQuery);
        return 0;
    }
    FUZZ_CHECK(status == http::status::bad_request || status == http::status::not_found ||
               status == http::status::moved_permanently);
    FUZZ_CHECK(status != http::status::bad_request || !target);
    if (status == http::status::moved_permanently && fitsRequestLine(input)) {
        FUZZ_CHECK(target && target->path != cleanPath(target->path));
        std::string location(response[http::field::location]);
        auto next = parseTarget(location);
        FUZZ_CHECK(next && next->path == cleanPath(target->path) && next->rawQuery == target->rawQuery);
        auto again = dispatch(location).result();
        FUZZ_CHECK(again == http::status::ok || again == http::status::not_found);
    }
    return 0;
}
