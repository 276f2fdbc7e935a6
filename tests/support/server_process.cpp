/*
 * Starts the server program for tests, reads what it prints, and inspects it from outside through
 * /proc. The run functions and the serverProcess constructor go through spawnBrevalo, which hands
 * back a pid and the read ends of two pipes; readSome then collects output in slices bounded by a
 * deadline. Six lines on standard output serve as the sign that the banner is complete. Whoever
 * spawns a process must also reap it and close both pipes, which killAndReap and the destructor
 * take care of. The functions that take a pid read a snapshot, and give an empty or zero result
 * when the process is gone.
 */
#include "server_process.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program.
extern char** environ;

namespace brevalo::test {

namespace {

// Copies this process's environment without the variables named in changes, then adds those that
// have a value. A change without a value therefore removes the variable, and one with a value
// replaces it instead of leaving two entries of the same name.
std::vector<std::string> changedEnvironment(const environmentChanges& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry = *e;
        auto name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& c : changes) changed = changed || c.first == name;
        if (!changed) env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) env.push_back(name + "=" + *value);
    return env;
}

// Starts command and args with the output on two pipes, which it gives back. The command's
// program is looked up in PATH when it has no slash.
pid_t spawnBrevalo(const std::vector<std::string>& command, const std::vector<std::string>& args,
                   const environmentChanges& changes, int& out, int& err) {
    // Close-on-exec keeps the four pipe ends out of the child, and out of other children started
    // later. The copies that dup2 makes as descriptors 1 and 2 do not carry the flag, so they
    // survive the exec.
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

    // argv and envp hold pointers into these strings, so the vectors must stay alive and unchanged
    // until the spawn call returns.
    std::vector<std::string> argStrings = command;
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto envStrings = changedEnvironment(changes);
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent gives up its write ends next. If it kept them, reading the pipes would never
    // reach the end, even after the child had exited.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // posix_spawnp returns the error number itself and does not report it through errno.
    if (rc != 0) throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    out = outPipe[0];
    err = errPipe[0];
    return pid;
}

// Appends what fd has to text, waiting at most until deadline; false once fd has ended.
bool readSome(int fd, std::string& text, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // True here means no more than that the pipe may still have something to give, so callers
    // check the deadline themselves. A closed pipe also wakes poll, and the read below then gives
    // 0.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return true;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Whether a connection to address (IPv4 or IPv6, without brackets) and port succeeds.
bool accepts(const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t len = 0;
    // A colon cannot occur in an IPv4 address, so it decides the family. A host name fails in
    // inet_pton and gives false.
    if (address.find(':') != std::string::npos) {
        auto* addr = reinterpret_cast<sockaddr_in6*>(&storage);
        addr->sin6_family = AF_INET6;
        addr->sin6_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET6, address.c_str(), &addr->sin6_addr) != 1) return false;
        len = sizeof *addr;
    } else {
        auto* addr = reinterpret_cast<sockaddr_in*>(&storage);
        addr->sin_family = AF_INET;
        addr->sin_port = htons(static_cast<uint16_t>(port));
        if (::inet_pton(AF_INET, address.c_str(), &addr->sin_addr) != 1) return false;
        len = sizeof *addr;
    }
    int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

// SIGKILL cannot be caught, so the wait that follows is short. After it the pid may be given to
// another process and must not be signalled again.
void killAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

} // namespace

// The port in addr is 0, which lets the kernel choose a free one at bind; getsockname then tells
// which. The socket is closed before the return, so nothing reserves the port for the caller.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("no free port");
    ::close(fd);
    return ntohs(addr.sin_port);
}

finishedProcess runBrevalo(const std::vector<std::string>& args, const environmentChanges& env,
                           std::chrono::milliseconds timeout) {
    int out = -1, err = -1;
    pid_t pid = spawnBrevalo({BREVALO_BINARY}, args, env, out, err);
    finishedProcess result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    // Takes turns of at most 10 ms on the two pipes. Waiting on one alone could stall the child
    // once the other pipe was full.
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < deadline) {
        if (outOpen) outOpen = readSome(out, result.out, std::min(deadline, std::chrono::steady_clock::now() + 10ms));
        if (errOpen) errOpen = readSome(err, result.err, std::min(deadline, std::chrono::steady_clock::now() + 10ms));
    }
    ::close(out);
    ::close(err);
    int status = 0;
    // A pipe still open here means the time ran out: the child is killed and status keeps its
    // initial value. Otherwise status is the exit code, or -1 when a signal ended the process.
    if (outOpen || errOpen) {
        killAndReap(pid);
        return result;
    }
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Stops at the first sign that the server is up, and kills it then. A process that ends by itself
// before that, for instance on a bad argument, gets its exit status recorded as in runBrevalo.
finishedProcess runUntilServing(const std::vector<std::string>& args, const environmentChanges& env,
                                std::chrono::milliseconds timeout) {
    int out = -1, err = -1;
    pid_t pid = spawnBrevalo({BREVALO_BINARY}, args, env, out, err);
    finishedProcess result;
    // The banner alone is not enough: the process must also hold a socket, which /proc shows as a
    // link beginning with "socket:".
    auto serving = [&] {
        if (std::count(result.out.begin(), result.out.end(), '\n') < 6) return false;
        auto fds = openFds(pid);
        return std::any_of(fds.begin(), fds.end(), [](const auto& fd) { return fd.second.starts_with("socket:"); });
    };
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool outOpen = true, errOpen = true;
    while ((outOpen || errOpen) && !serving() && std::chrono::steady_clock::now() < deadline) {
        if (outOpen) outOpen = readSome(out, result.out, std::min(deadline, std::chrono::steady_clock::now() + 10ms));
        if (errOpen) errOpen = readSome(err, result.err, std::min(deadline, std::chrono::steady_clock::now() + 10ms));
    }
    int status = 0;
    if (outOpen || errOpen) {
        killAndReap(pid);
    } else {
        ::waitpid(pid, &status, 0);
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    ::close(out);
    ::close(err);
    return result;
}

std::string bannerOf(const std::vector<std::string>& args, const environmentChanges& env,
                     std::chrono::milliseconds timeout) {
    int out = -1, err = -1;
    pid_t pid = spawnBrevalo({BREVALO_BINARY}, args, env, out, err);
    std::string banner;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // readSome takes up to 4096 bytes at a time, so the text may run past the sixth line. When the
    // time runs out or the output ends, the caller gets what came until then.
    while (std::count(banner.begin(), banner.end(), '\n') < 6 && std::chrono::steady_clock::now() < deadline)
        if (!readSome(out, banner, deadline)) break;
    killAndReap(pid);
    ::close(out);
    ::close(err);
    return banner;
}

// Returns once the server accepts a connection, so a test can connect right away. A failed attempt
// kills its process and closes its pipes here, because the destructor does not run for an object
// whose constructor throws.
serverProcess::serverProcess(std::vector<std::string> args, const environmentChanges& env, const std::string& host,
                             std::vector<std::string> command) {
    std::string address = host.empty() ? "127.0.0.1" : host;
    if (address.starts_with('[')) address = address.substr(1, address.size() - 2);
    // The port is free when chosen but may be taken before the server binds it: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = freePort();
        std::vector<std::string> all{"-listen", host + ":" + std::to_string(port_)};
        all.insert(all.end(), args.begin(), args.end());
        pid_ = spawnBrevalo(command, all, env, stdout_, stderr_);
        banner_.clear();
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::count(banner_.begin(), banner_.end(), '\n') < 6 && std::chrono::steady_clock::now() < deadline)
            if (!readSome(stdout_, banner_, deadline)) break;
        // The banner may come before the port is open, or not come at all, so the connection
        // decides whether the start succeeded.
        if (eventually([&] { return accepts(address, port_); }, 5s)) return;
        killAndReap(pid_);
        ::close(stdout_);
        ::close(stderr_);
    }
    throw std::runtime_error("brevalo did not start serving");
}

// The server is killed without a chance to shut down in order. The pipes are closed after it is
// reaped, so it never writes to a pipe without a reader.
serverProcess::~serverProcess() {
    killAndReap(pid_);
    ::close(stdout_);
    ::close(stderr_);
}

// Gives the rest of the line after the first occurrence of prefix: with "Port: 80\n" in the
// banner, "Port: " gives "80". On a last line without a newline the length is huge, and substr
// cuts it at the end of the text.
std::string serverProcess::bannerValue(const std::string& prefix) const {
    auto at = banner_.find(prefix);
    if (at == std::string::npos) return {};
    auto start = at + prefix.size();
    return banner_.substr(start, banner_.find('\n', start) - start);
}

// The kernel keeps this list per thread; the path names the main thread, whose id equals the pid.
// A process that is gone gives an empty list.
std::vector<pid_t> childrenOf(pid_t pid) {
    std::vector<pid_t> children;
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t child; list >> child;) children.push_back(child);
    return children;
}

std::vector<std::pair<int, std::string>> openFds(pid_t pid) {
    std::vector<std::pair<int, std::string>> fds;
    auto dirPath = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(dirPath.c_str());
    if (dir == nullptr) return fds;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        char target[4096];
        // readlink adds no terminator, so the length it returns bounds the string. A descriptor
        // closed since the directory was read fails here and is left out.
        auto n = ::readlink((dirPath + "/" + entry->d_name).c_str(), target, sizeof target);
        if (n >= 0) fds.emplace_back(std::atoi(entry->d_name), std::string(target, static_cast<std::size_t>(n)));
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    return fds;
}

char processState(pid_t pid) {
    // One line; getline, unlike a stream iterator, does not throw when the process goes
    // between the open and the read.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is sought. In "12 (a) b) S 1" the state is the S two places after it.
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

bool isZombie(pid_t pid) { return processState(pid) == 'Z'; }
// A zombie still has its stat file, so a process that ended but was not reaped is not gone.
bool isGone(pid_t pid) { return processState(pid) == '\0'; }

// Adds up the threads that exist now. A thread that has ended takes its time with it, so a later
// total can be smaller than an earlier one.
processorTime processorTimeOf(pid_t pid) {
    processorTime total;
    const auto tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr) return total;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
        // schedstat begins with the nanoseconds spent running and those spent waiting for a
        // processor. A thread with 3 ms and 2 ms adds 3 to ran and 5 to wanted. One that ended
        // meanwhile is skipped.
        long long ran = 0, waited = 0;
        if (!(schedstat >> ran >> waited)) continue;
        total.ran += std::chrono::nanoseconds(ran);
        total.wanted += std::chrono::nanoseconds(ran + waited);
    }
    ::closedir(dir);
    return total;
}

// Looks up the other end of a client's connection in the kernel's tables, so both ends must be on
// this machine. Nothing comes back when the socket is not connected or no line matches.
std::optional<serverEnd> serverEndOf(int clientFd) {
    sockaddr_storage own{}, peer{};
    socklen_t ownLength = sizeof own, peerLength = sizeof peer;
    if (::getsockname(clientFd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 ||
        ::getpeername(clientFd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0)
        return std::nullopt;
    auto portOf = [](const sockaddr_storage& a) {
        return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(a).sin6_port
                                             : reinterpret_cast<const sockaddr_in&>(a).sin_port);
    };
    const int clientPort = portOf(own), serverPort = portOf(peer);
    // Each line: slot, local address:port, remote address:port, state, unsent:unread,
    // timer:expiry, ... in hexadecimal; the server's end has the server's port here and the
    // client's there.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        // Drops the line of column titles.
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer;
            fields >> slot >> local >> remote >> state >> queues >> timer;
            auto port = [](const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1), nullptr, 16); };
            // The ports are swapped as seen from the client: for a client on 40000 and a server on
            // 8080, the line sought has local port 1F90 and remote port 9C40. Addresses are not
            // compared.
            if (port(local) != serverPort || port(remote) != clientPort) continue;
            constexpr auto established = "01", zeroWindowProbe = "04";
            // Queues of "00000010:00000004" mean 16 bytes unsent and 4 unread.
            return serverEnd{.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16),
                             .unsent = std::stoul(queues.substr(0, queues.find(':')), nullptr, 16),
                             .windowClosed = timer.starts_with(zeroWindowProbe),
                             .established = state == established};
        }
    }
    return std::nullopt;
}

} // namespace brevalo::test
