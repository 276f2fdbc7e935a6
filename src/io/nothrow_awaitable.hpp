#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brevalo {

// The completion token of every wait in the server: a coroutine awaits the operation and gets
// its error code with its result, as a tuple, instead of an exception. A failed read or write
// is an ordinary event here (a client leaves, a terminal hangs up), not an exceptional one.
// It is the default of the I/O objects below, which the server's code uses throughout, so no
// call names it.
using nothrowToken = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;

using tcpSocket = nothrowToken::as_default_on_t<boost::asio::ip::tcp::socket>;
using tcpAcceptor = nothrowToken::as_default_on_t<boost::asio::ip::tcp::acceptor>;
using streamDescriptor = nothrowToken::as_default_on_t<boost::asio::posix::stream_descriptor>;
using steadyTimer = nothrowToken::as_default_on_t<boost::asio::steady_timer>;
using signalSet = nothrowToken::as_default_on_t<boost::asio::signal_set>;

} // namespace brevalo
