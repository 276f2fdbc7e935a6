#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace brevalo {

// What the kernel says of a TCP connection's sending side.
struct tcpState {
    std::size_t unsent = 0;         // written and not yet sent
    std::uint64_t deliveryRate = 0; // bytes a second, as the connection last measured it; 0 before
};

std::optional<tcpState> tcpStateOf(int socket) noexcept;

} // namespace brevalo
