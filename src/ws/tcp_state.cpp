#include "ws/tcp_state.hpp"

#include <linux/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

namespace brevalo {

std::optional<tcpState> tcpStateOf(int socket) noexcept {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return std::nullopt;
    return tcpState{info.tcpi_notsent_bytes, info.tcpi_delivery_rate};
}

} // namespace brevalo
