#include "memory_measures.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <cstddef>
#include <malloc.h>
#include <utility>
#include <vector>

namespace brevalo {

namespace asio = boost::asio;

namespace {

std::size_t sessionsOpen = 0; // the server runs on one thread

} // namespace

void reserveDescriptorRecords(asio::io_context& io) {
    std::vector<asio::ip::tcp::socket> sockets;
    boost::system::error_code ec;
    for (int i = 0; i < 3 * 128 && !ec; ++i) sockets.emplace_back(io).open(asio::ip::tcp::v4(), ec);
}

sessionCount::sessionCount(asio::any_io_executor executor) noexcept : executor_(std::move(executor)) {
    ++sessionsOpen;
}

sessionCount::~sessionCount() {
    // After the session's last handlers have run and its frames are gone.
    if (--sessionsOpen == 0) asio::post(executor_, [] { ::malloc_trim(0); });
}

} // namespace brevalo
