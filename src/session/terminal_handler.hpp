#pragma once

#include "config.hpp"
#include "http/router.hpp"

namespace brevalo {

// "/ws": checks the token and the handshake, then runs a terminal session: the configured
// shell on a pseudo-terminal of its own, relayed to and from the client until it leaves.
handler terminalHandler(const config& settings);

} // namespace brevalo
