#include "socket_queue.hpp"

#include "io/unique_fd.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace brevalo::test {

namespace {

// The kernel's numbers for two states of a connection (its include/net/tcp_states.h), which no
// header of user space gives beside linux/tcp.h.
constexpr int established = 1, closeWait = 8;

} // namespace

// The kernel's socket diagnostics (what ss reads): one request for one connection, answered
// with its tcp_info.
std::optional<std::uint32_t> unsentBytes(int localPort, int remotePort) {
    uniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!diag) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_INET;
    ask.request.sdiag_protocol = IPPROTO_TCP;
    ask.request.idiag_ext = 1 << (INET_DIAG_INFO - 1);
    ask.request.idiag_states = 1 << established | 1 << closeWait;
    if (::send(diag.get(), &ask, sizeof ask, 0) != static_cast<ssize_t>(sizeof ask)) return std::nullopt;

    alignas(nlmsghdr) char answer[64 * 1024];
    for (;;) {
        auto n = ::recv(diag.get(), answer, sizeof answer, 0);
        if (n <= 0) return std::nullopt;
        for (auto* h = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
            if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
            auto* socket = static_cast<inet_diag_msg*>(NLMSG_DATA(h));
            if (ntohs(socket->id.idiag_sport) != localPort || ntohs(socket->id.idiag_dport) != remotePort) continue;
            int left = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *socket));
            for (auto* a = reinterpret_cast<rtattr*>(socket + 1); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                if (a->rta_type != INET_DIAG_INFO) continue;
                tcp_info info{};
                std::memcpy(&info, RTA_DATA(a), std::min<std::size_t>(sizeof info, RTA_PAYLOAD(a)));
                return info.tcpi_notsent_bytes;
            }
        }
    }
}

} // namespace brevalo::test
