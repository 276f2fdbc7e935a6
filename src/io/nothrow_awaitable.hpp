#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace brevalo {

// The completion token of every wait in the server: a coroutine awaits the operation and gets
// its error code with its result, as a tuple, instead of an exception. A failed read or write
// is an ordinary event here (a client leaves, a terminal hangs up), not an exceptional one.
using nothrowToken = boost::asio::as_tuple_t<boost::asio::use_awaitable_t<>>;
inline constexpr nothrowToken nothrowAwaitable{};

} // namespace brevalo
