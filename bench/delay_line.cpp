// brevalo_delay_line: the delay of the benchmark's slow links. The router's policy routing sends
// every packet that arrives from either side into a TUN device; this reads each one, holds it
// for the one-way delay and writes it back to the same device, from which the router's main
// table routes it on to its side. The kernel here has no netem, and a delay line of a few dozen
// lines is easier to trust than a switch and two taps.
//
//   brevalo_delay_line NAME MICROSECONDS
//
// Makes the TUN device NAME in its network namespace, says "ready" on standard output, and
// runs until it is killed; the device goes with it.
#include "io/unique_fd.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

using brevalo::uniqueFd;
using delayClock = std::chrono::steady_clock;

namespace {

struct packet {
    delayClock::time_point due;
    std::string bytes;
};

uniqueFd openTun(const char* name) {
    uniqueFd tun(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI; // bare IP packets, as routing hands them over
    std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
    if (tun && ::ioctl(tun.get(), TUNSETIFF, &request) != 0) tun.reset();
    return tun;
}

// A link does not share a processor with what runs at its ends: the line runs before the
// benchmark, the servers and their shells when it is due, and its timers are not rounded up
// by the usual 50 µs of slack. Without the privilege it runs as it is, only less exact.
void runOnTime() {
    sched_param priority{};
    priority.sched_priority = sched_get_priority_min(SCHED_FIFO);
    ::sched_setscheduler(0, SCHED_FIFO, &priority);
    ::prctl(PR_SET_TIMERSLACK, 1UL);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s NAME MICROSECONDS\n", argv[0]);
        return 2;
    }
    const auto delay = std::chrono::microseconds(std::atol(argv[2]));
    auto tun = openTun(argv[1]);
    if (!tun) {
        std::perror("brevalo_delay_line: /dev/net/tun");
        return 1;
    }
    runOnTime();
    std::printf("ready\n");
    std::fflush(stdout);

    std::deque<packet> held; // in order of arrival, and so of when each is due
    char buffer[65536];
    for (;;) {
        // Until the first packet held is due, or at once when one arrives.
        timespec wait{};
        if (!held.empty()) {
            auto left = std::max(held.front().due - delayClock::now(), delayClock::duration::zero());
            auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
        }
        pollfd ready{tun.get(), POLLIN, 0};
        if (::ppoll(&ready, 1, held.empty() ? nullptr : &wait, nullptr) < 0 && errno != EINTR) return 1;
        for (;;) {
            auto n = ::read(tun.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            held.push_back({delayClock::now() + delay, std::string(buffer, static_cast<std::size_t>(n))});
        }
        auto now = delayClock::now();
        while (!held.empty() && held.front().due <= now) {
            // A packet the kernel will not take back is lost, as on any link.
            [[maybe_unused]] auto written = ::write(tun.get(), held.front().bytes.data(), held.front().bytes.size());
            held.pop_front();
        }
    }
}
