#pragma once

// What the benchmark needs of Linux: descriptors and children with owners, readings from
// /proc, a program on a bare pseudo-terminal, and the server binary on a loopback port.

#include "io/unique_fd.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace brevalo::bench {

using brevalo::uniqueFd;

using benchClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

double secondsBetween(benchClock::time_point from, benchClock::time_point to);

// A workload that could not run to its end: lost bytes, a timeout, something left over.
struct benchFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A child process that is killed by its PID and reaped when this goes.
class ownedChild {
public:
    ownedChild() = default;
    explicit ownedChild(pid_t pid) : pid_(pid) {}
    ownedChild(ownedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ownedChild& operator=(ownedChild&& other) noexcept;
    ~ownedChild() { end(); }
    pid_t pid() const { return pid_; }
    void end();
    // Waits for it to end by itself; gives its exit status, or -1 when a signal ended it.
    int wait();

private:
    pid_t pid_ = -1;
};

// Waits until fd is readable; false when the deadline passes first.
bool waitReadable(int fd, benchClock::time_point deadline);

// CPU time of a process (all its threads), and of the calling thread, in seconds.
double processCpuSeconds(pid_t pid);
double threadCpuSeconds();
long rssKiB(pid_t pid);
int fdCount(pid_t pid);

struct processEntry {
    pid_t pid;
    char state; // as in /proc/PID/stat: 'Z' for a zombie
};
std::vector<processEntry> childrenOf(pid_t pid);
// Gone for good: ended and reaped.
bool isGone(pid_t pid);
// Waits until pid has no children left; false when the deadline passes first.
bool waitNoChildren(pid_t pid, benchClock::time_point deadline);

int freePort();

// Our own environment with the given NAME=value entries in place of any of the same name.
std::vector<std::string> environmentWith(const std::vector<std::string>& entries);

// A program on a fresh pseudo-terminal, started by the server's own code, with nobody between.
struct barePty {
    uniqueFd master;
    ownedChild process;
};
barePty spawnOnPty(const std::string& program, const std::string& directory,
                   const std::vector<std::string>& environment);

// Reads a descriptor (a terminal's master, a socket) until out holds at least size bytes;
// what names it in the failure.
void readAtLeast(int fd, std::string& out, std::size_t size, benchClock::time_point deadline, const char* what);

// A TCP connection to address:port with Nagle's delay off, as browsers have it.
uniqueFd connectTo(const std::string& address, int port);
uniqueFd listenOn(const std::string& address, int port);
// False when the peer has hung up.
bool sendAll(int fd, std::string_view bytes);

// A program that is killed when this one dies, so that an interrupted run leaves nothing
// behind; started in the network namespace netns unless that is -1. args[0] is its path.
ownedChild spawnOwned(const std::vector<std::string>& args, const std::vector<std::string>& environment, int output,
                      int netns = -1);
// Reads fd until what it said holds words; false when it ends or the deadline passes first.
bool readUntilSaid(int fd, const std::string& words, benchClock::time_point deadline);

// Where a server listens: on a free loopback port, or at an address of a network namespace
// of the benchmark's own, which the server alone enters.
struct listenPlace {
    std::string address = "127.0.0.1";
    int port = 0;   // 0: a free one
    int netns = -1; // -1: ours
};

// A server: brevalo with a known token, or the relay.
struct serverProcess {
    ownedChild process;
    uniqueFd output; // its standard output, kept open
    std::string address;
    int port = 0;
    std::string token;
    pid_t pid() const { return process.pid(); }
};
// A server at a place of its own is waited for with a connection from the calling thread's
// network namespace.
serverProcess startServer(const std::string& binary, const std::string& shell, const std::string& root,
                          const std::vector<std::string>& environment, const listenPlace& place = {});
serverProcess startRelay(const std::string& binary, const std::string& shell, const std::string& root,
                         const std::vector<std::string>& environment, const listenPlace& place = {});

} // namespace brevalo::bench
