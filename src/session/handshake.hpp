#pragma once

#include "http/types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brevalo {

// The first value of name in a query decoded as a form ("+" is a space), or "" when there
// is none. Pairs that do not decode are skipped.
std::string queryValue(std::string_view rawQuery, std::string_view name);

// Passes a request without an Origin header, or one whose Origin is a URL naming the host
// (and port) of the Host header, compared without regard to ASCII case.
bool sameOriginCheck(const httpRequest& request);

// The answer refusing a request for a terminal: 403 for a wrong token in the query, then the
// WebSocket handshake's refusals in the order of its checks, and last 400 for a head that
// announces a body. Nothing when it may be upgraded.
std::optional<httpResponse> refuseUpgrade(const httpRequest& request, std::string_view rawQuery, std::string_view token);

// The handshake request reduced to what the WebSocket layer checks, once refuseUpgrade has
// passed it.
httpRequest upgradeRequest(const httpRequest& request);

} // namespace brevalo
