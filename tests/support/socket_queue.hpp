#pragma once

#include <cstdint>
#include <optional>

namespace brevalo::test {

// The bytes that the kernel holds written and not yet sent for the end of a TCP connection on
// 127.0.0.1 whose own port is localPort and whose peer's is remotePort, read from outside the
// process that owns it (the server's socket, seen from a test); nothing when there is no such
// connection.
std::optional<std::uint32_t> unsentBytes(int localPort, int remotePort);

} // namespace brevalo::test
