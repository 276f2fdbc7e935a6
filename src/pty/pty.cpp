#include "pty/pty.hpp"

#include "io/uninterrupted.hpp"

#include <cerrno>
#include <sys/ioctl.h>

namespace brevalo::pty {

using boost::system::error_code;

boost::system::result<terminal> start(boost::asio::any_io_executor executor, const command& cmd) {
    auto spawned = spawnOnNewTerminal(cmd);
    if (!spawned) return spawned.error();

    auto process = childProcess::adopt(executor, spawned->pid);
    if (!process) return process.error();
    // The server's end is read and written without ever blocking the event loop.
    streamDescriptor serverEnd(executor);
    error_code ec;
    serverEnd.assign(spawned->master.get(), ec);
    if (ec) return ec;
    spawned->master.release();
    serverEnd.non_blocking(true, ec);
    if (ec) return ec;
    return terminal{std::move(serverEnd), std::move(*process)};
}

boost::system::result<void> setSize(streamDescriptor& master, std::uint16_t rows,
                                    std::uint16_t cols) {
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (uninterrupted([&] { return ::ioctl(master.native_handle(), TIOCSWINSZ, &size); }) != 0)
        return {errno, boost::system::system_category()};
    return {};
}

} // namespace brevalo::pty
