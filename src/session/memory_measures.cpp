#include "session/memory_measures.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <malloc.h>
#include <utility>
#include <vector>

namespace brevalo {

namespace asio = boost::asio;

void reserveDescriptorRecords(asio::io_context& io) {
    std::vector<asio::ip::tcp::socket> sockets;
    boost::system::error_code ec;
    for (int i = 0; i < 3 * 128 && !ec; ++i) sockets.emplace_back(io).open(asio::ip::tcp::v4(), ec);
}

sessionCount::member::member(sessionCount& count, asio::any_io_executor executor) noexcept
    : count_(count), executor_(std::move(executor)) {
    ++count_.open_;
}

sessionCount::member::~member() {
    // After the session's last handlers have run and its frames are gone.
    if (--count_.open_ == 0) asio::post(executor_, [] { ::malloc_trim(0); });
}

} // namespace brevalo
