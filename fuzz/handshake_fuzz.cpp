// The checks on a request for a terminal. The input is lines: the server's token, the
// method, the target, then "Name: value" header lines.
#include "ws/handshake.hpp"

#include "http/path.hpp"
#include "http/query.hpp"

#include "check.hpp"

#include <string>
#include <vector>

using namespace brevalo;
namespace http = boost::beast::http;

namespace {

std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start <= s.size();) {
        auto end = std::min(s.find('\n', start), s.size());
        out.push_back(s.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// The header parser drops the white space around a value.
std::string_view trimmed(std::string_view s) {
    auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = lines({reinterpret_cast<const char*>(data), size});
    if (input.size() < 3) return 0;
    auto token = input[0];

    httpRequest request;
    request.version(11);
    if (!input[1].empty()) request.method_string(input[1]);
    else request.method(http::verb::get);
    request.target(input[2]);
    for (std::size_t i = 3; i < input.size(); ++i) {
        auto colon = input[i].find(':');
        if (colon == 0 || colon == std::string_view::npos) continue;
        request.insert(input[i].substr(0, colon), trimmed(input[i].substr(colon + 1)));
    }

    sameOriginCheck(request);
    // Routing hands on the query of a target it could read, and answers any other itself.
    auto target = parseTarget(request.target());
    if (!target) return 0;
    auto refusal = refuseUpgrade(request, target->rawQuery, token);
    bool tokenMatches = queryValue(target->rawQuery, "token") == token;
    if (!tokenMatches) FUZZ_CHECK(refusal && refusal->result() == http::status::forbidden);

    if (refusal) {
        auto status = refusal->result();
        FUZZ_CHECK(status == http::status::forbidden || status == http::status::bad_request ||
                   status == http::status::method_not_allowed);
        FUZZ_CHECK(!refusal->body().empty());
    } else {
        // What passes is a GET with the right token and a key, and its answer is the 101 that
        // accepts that key, in the same bytes whatever else the request held.
        FUZZ_CHECK(tokenMatches);
        FUZZ_CHECK(request.method() == http::verb::get);
        const std::string_view key = request[http::field::sec_websocket_key];
        FUZZ_CHECK(key.size() == 24);
        const auto accept = acceptKey(key);
        FUZZ_CHECK(accept.size() == 28 && accept.ends_with('='));
        FUZZ_CHECK(upgradeAnswer(request) == "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                             "Sec-WebSocket-Accept: " + accept + "\r\nConnection: Upgrade\r\n\r\n");
    }
    return 0;
}
