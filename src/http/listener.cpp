#include "http/listener.hpp"

#include "http/connection.hpp"
#include "http/spare_descriptor.hpp"
#include "io/failure_report.hpp"
#include "io/nothrow_awaitable.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

namespace brevalo {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using boost::system::result;

namespace {

struct hostPort {
    std::string host;
    std::string port;
};

std::optional<hostPort> splitHostPort(const std::string& address) {
    if (address.starts_with('[')) {
        auto close = address.find(']');
        if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':')
            return std::nullopt;
        return hostPort{address.substr(1, close - 1), address.substr(close + 2)};
    }
    auto colon = address.rfind(':');
    if (colon == std::string::npos || address.find(':') != colon) return std::nullopt;
    return hostPort{address.substr(0, colon), address.substr(colon + 1)};
}

// A port is a decimal number from 0 to 65535 and nothing else. getaddrinfo would take 99999
// as 34463 and "http" as whatever /etc/services says, where there is one: the banner would
// then name a port the server is not on.
std::optional<unsigned short> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return std::nullopt;
    return static_cast<unsigned short>(value);
}

// The operating system's words for a failure, in lower case: "address already in use".
std::string osMessage(const error_code& ec) {
    auto text = ec.message();
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string endpointText(const tcp::endpoint& e, bool wildcard) {
    auto port = std::to_string(e.port());
    if (wildcard) return ":" + port;
    if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + port;
    return e.address().to_string() + ":" + port;
}

// Every local address: the IPv6 wildcard takes IPv4 too, unless IPv6 is off here.
std::string wildcardHost(asio::io_context& io) {
    error_code ec;
    tcpAcceptor probe(io);
    probe.open(tcp::v6(), ec);
    return ec ? "0.0.0.0" : "::";
}

// A name resolves to one address to listen on: its first IPv4 address, else its first.
result<tcp::endpoint> resolve(asio::io_context& io, const std::string& host, unsigned short port) {
    error_code ec;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host.empty() ? std::string("::") : host, std::to_string(port),
                                    tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec) return ec;
    auto it = std::find_if(results.begin(), results.end(),
                           [](const auto& r) { return r.endpoint().address().is_v4(); });
    return (it != results.end() ? *it : *results.begin()).endpoint();
}

// What must stay free once a connection has been taken. A session costs three descriptors (its
// socket, its terminal and its shell's pidfd) and a health check one: sixteen leave room for a
// few of them arriving together. Below that, connections that wait on their clients go, the
// longest waiting first. Nothing times them out, as a session may idle for days and a request
// may come slowly: only pressure ends a stranger's connection.
constexpr std::size_t keptFree = 16;

bool isOutOfDescriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == error_code(ENFILE, boost::system::system_category());
}

bool isTemporary(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
           ec == asio::error::interrupted || ec == asio::error::try_again ||
           ec == error_code(ENFILE, boost::system::system_category());
}

// Keystrokes go out at once, and dead peers are noticed within minutes, not never: a session
// whose client vanished without a word must still end. Set on the listener, these hold for
// every connection it accepts, which Linux gives the listener's options.
void keepAlive(tcpAcceptor& acceptor) {
    error_code ignored;
    acceptor.set_option(tcp::no_delay(true), ignored);
    acceptor.set_option(asio::socket_base::keep_alive(true), ignored);
    int seconds = 15;
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
    // Probes go out only while nothing sent waits for its acknowledgement: with output on its
    // way, or the empty pongs that ask a client not being read whether it is still there, the
    // kernel retransmits instead, for about 15 minutes (tcp_retries2). The same bound holds
    // for both: what the probes give a silent peer, 15 s of quiet and nine probes 15 s apart.
    int unacknowledgedMs = (seconds + 9 * seconds) * 1000;
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
}

// What a connection's kernel may hold written but not yet sent. The kernel grows a send buffer
// to the path's bandwidth times its delay and more (megabytes on a fast or long path), and what
// waits in it is out of the server's hands: every keystroke's echo and the end of a Ctrl-C wait
// behind it. With a low-water mark the socket takes more only once what waits unsent is below
// it, and the rest waits in the session, where the terminal's reading pauses: little more than
// what is in flight stands between a Ctrl-C and the prompt. 16 KiB keeps a long fast path full
// (the kernel refills it from this as acknowledgements return); each connection's frame writer
// lowers it on a slow path, to what that path delivers in 20 ms.
constexpr int unsentLimit = 16 * 1024;

void limitUnsent(tcpAcceptor& acceptor) {
    ::setsockopt(acceptor.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentLimit, sizeof unsentLimit);
}

} // namespace

result<tcpAcceptor, std::string> openListener(asio::io_context& io, const std::string& listen) {
    auto hp = splitHostPort(listen);
    if (!hp) return "listen tcp: address " + listen + ": missing port in address";
    auto port = parsePort(hp->port);
    if (!port) return "listen tcp: address " + listen + ": invalid port";
    auto resolved = resolve(io, hp->host, *port);
    if (!resolved) return "listen tcp: lookup " + hp->host + ":" + hp->port + ": " + osMessage(resolved.error());
    auto endpoint = *resolved;
    auto where = "listen tcp " + endpointText(endpoint, hp->host.empty()) + ": ";
    // An unspecified address, written or not, means every local address, IPv4 and IPv6.
    const bool everywhere = endpoint.address().is_unspecified();
    if (everywhere) endpoint = tcp::endpoint(asio::ip::make_address(wildcardHost(io)), endpoint.port());

    tcpAcceptor acceptor(io);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return where + "socket: " + osMessage(ec);
    acceptor.set_option(tcpAcceptor::reuse_address(true), ec);
    if (endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(!everywhere), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return where + "bind: " + osMessage(ec);
    keepAlive(acceptor);
    limitUnsent(acceptor);
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return where + "listen: " + osMessage(ec);
    return acceptor;
}

asio::awaitable<result<void>> acceptLoop(tcpAcceptor& acceptor, const router& routes, waitingConnections& waiting,
                                         std::size_t fileLimit) {
    auto executor = co_await asio::this_coro::executor;
    spareDescriptor spare(fileLimit);
    steadyTimer pause(executor);
    std::chrono::milliseconds backoff{0};
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept();
        if (isOutOfDescriptors(ec)) {
            // Out of descriptors: make room, or else turn the connection away, as one left
            // queued would wake the listener again at once.
            if (waiting.shed(keptFree) > 0) continue;
            auto refused = spare.refuseNext(acceptor);
            if (refused == spareDescriptor::refusal::turnedAway) continue;
            // Linux reports the want of a descriptor before it looks at the queue, so a try
            // with none waiting fails at once, and the next as well: the next try waits for a
            // connection to come.
            if (refused == spareDescriptor::refusal::noneWaiting) {
                co_await acceptor.async_wait(tcpAcceptor::wait_read);
                continue;
            }
        }
        if (ec && isTemporary(ec)) {
            // Out of memory, or of descriptors with none to spare: wait for sessions to end
            // rather than give up.
            backoff = std::clamp(backoff * 2, std::chrono::milliseconds{5}, std::chrono::milliseconds{1000});
            pause.expires_after(backoff);
            co_await pause.async_wait();
            continue;
        }
        if (ec) co_return ec;
        backoff = {};
        if (auto room = spare.room(keptFree); room < keptFree) waiting.shed(keptFree - room);
        // A failing connection ends alone; it never takes the server with it.
        asio::co_spawn(executor, serveConnection(std::move(socket), routes, waiting), reportedAs("a connection"));
    }
}

std::string acceptFailureMessage(const tcpAcceptor& acceptor, const error_code& ec) {
    error_code ignored;
    return "accept tcp " + endpointText(acceptor.local_endpoint(ignored), false) + ": " + osMessage(ec);
}

} // namespace brevalo
