#include "io/arrival_watch.hpp"

#include "io/unique_fd.hpp"

#include <sys/epoll.h>

#include <cerrno>

namespace brevalo {

namespace asio = boost::asio;

boost::system::result<arrivalWatch> arrivalWatch::start(const asio::any_io_executor& executor, int fd) {
    uniqueFd instance(::epoll_create1(EPOLL_CLOEXEC));
    if (!instance) return boost::system::error_code(errno, boost::system::system_category());
    epoll_event watched{};
    watched.events = EPOLLIN | EPOLLET;
    if (::epoll_ctl(instance.get(), EPOLL_CTL_ADD, fd, &watched) != 0)
        return boost::system::error_code(errno, boost::system::system_category());
    arrivalWatch watch(streamDescriptor(executor, instance.release()));
    watch.forget(); // what is there already has come before
    return watch;
}

asio::awaitable<boost::system::error_code> arrivalWatch::more() {
    auto [ec] = co_await instance_.async_wait(asio::posix::descriptor_base::wait_read);
    forget();
    co_return ec;
}

void arrivalWatch::forget() noexcept {
    epoll_event noted;
    ::epoll_wait(instance_.native_handle(), &noted, 1, 0);
}

} // namespace brevalo
