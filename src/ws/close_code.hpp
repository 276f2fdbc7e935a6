#pragma once

#include <cstdint>

namespace brevalo::closeCode {

// The close codes the server gives (RFC 6455 7.4.1); a close frame without one is noCode.
inline constexpr std::uint16_t noCode = 0;
inline constexpr std::uint16_t protocolError = 1002;
inline constexpr std::uint16_t invalidText = 1007;

} // namespace brevalo::closeCode
