#pragma once

#include "http/types.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brevalo {

// Passes a request without an Origin header, or one whose Origin is a URL naming the host
// (and port) of the Host header, compared without regard to ASCII case.
bool sameOriginCheck(const httpRequest& request);

// The answer refusing a request for a terminal: 403 for a wrong token in the query, then the
// WebSocket handshake's refusals in the order of its checks, and last 400 for a head that
// announces a body. Nothing when it may be upgraded.
std::optional<httpResponse> refuseUpgrade(const httpRequest& request, std::string_view rawQuery, std::string_view token);

// The value of Sec-WebSocket-Accept for a client's Sec-WebSocket-Key (RFC 6455 4.2.2): the
// Base64 of the SHA-1 of the key and the protocol's GUID.
std::string acceptKey(std::string_view challengeKey);

// The answer that completes the handshake of a request refuseUpgrade has passed: 101, with
// no subprotocol or extension, whatever the client offered.
std::string upgradeAnswer(const httpRequest& request);

} // namespace brevalo
