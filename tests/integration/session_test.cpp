// Terminal sessions against the real server, driven by a WebSocket client. The scripts in
// shells/ stand in for a shell where the test must see exactly what the terminal carries.

#include "address_sanitizer.hpp"
#include "clients.hpp"
#include "server_process.hpp"
#include "session/utf8.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <thread>

using namespace brevalo::test;
namespace websocket = boost::beast::websocket;

namespace sessionTest { // this file's own: the tests are also built together, as one source

namespace {

const std::string token = "t0k";
const std::string notice = "\n[yorv] pty closed\n";

std::string shellScript(const std::string& name) { return std::string(BREVALO_TEST_SHELLS) + "/" + name; }

// A fresh directory, removed with everything in it when this goes.
class tempDir {
public:
    tempDir() {
        char name[] = "/tmp/brevalo-session-XXXXXX";
        if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
        path_ = name;
    }
    ~tempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A named pipe in dir that a command of the shell's waits on until the test opens it: the
// shell reads no input meanwhile, for as long as the test needs, whatever the clock says.
class gate {
public:
    explicit gate(const tempDir& dir) : path_(dir.file("gate")) {
        if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    }
    // For the shell: a cat that waits until the gate opens, then ends.
    std::string waitCommand() const { return "cat " + path_ + " >/dev/null"; }
    // Lets whatever waits on the gate go on; gives whether anything did.
    bool open() const {
        int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

private:
    std::string path_;
};

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string processName(pid_t pid) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    return name;
}

// The child of parent that runs program and is not among known, once there is one.
pid_t childNamed(pid_t parent, const std::string& program, const std::vector<pid_t>& known = {}) {
    pid_t found = -1;
    eventually([&] {
        for (pid_t child : childrenOf(parent))
            if (std::find(known.begin(), known.end(), child) == known.end() && processName(child) == program)
                found = child;
        return found > 0;
    });
    return found;
}

// A client of server that opens its session with the token and knows the shell it started:
// what most tests here begin with.
class sessionClient : public wsClient {
public:
    explicit sessionClient(const serverProcess& server) : wsClient(server.port()), server_(server.pid()) {}

    // The handshake, then the shell, as findShell finds it.
    ::testing::AssertionResult openShell(const std::string& program, const std::vector<pid_t>& known = {}) {
        if (auto failed = open(token))
            return ::testing::AssertionFailure() << "the handshake failed: " << failed.message();
        return findShell(program, known);
    }

    // The server's child that is not among known (the other sessions' shells): the shell of
    // the session just opened. Waits until it runs program, so that nothing of the start-up
    // is seen half done.
    ::testing::AssertionResult findShell(const std::string& program, const std::vector<pid_t>& known = {}) {
        shell_ = childNamed(server_, program, known);
        if (shell_ <= 0) return ::testing::AssertionFailure() << "no new child of the server runs " << program;
        return ::testing::AssertionSuccess();
    }

    pid_t shell() const { return shell_; }

private:
    pid_t server_;
    pid_t shell_ = -1;
};

// Whether the server holds nothing of a session any more: no terminal master, and no socket
// but its listener.
bool holdsNoSession(pid_t server) {
    int sockets = 0;
    for (const auto& [fd, target] : openFds(server)) {
        if (target == "/dev/ptmx") return false;
        sockets += target.starts_with("socket:");
    }
    return sockets == 1;
}

// Reads messages until their text together matches pattern; gives its first group, or
// nothing when no match comes in time. all gets everything read.
std::optional<std::string> receiveMatch(wsClient& client, const std::string& pattern, std::string* all = nullptr,
                                        std::chrono::milliseconds timeout = 10s) {
    std::regex re(pattern);
    std::string text;
    std::smatch match;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!std::regex_search(text, match, re)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto message = left.count() > 0 ? client.receive(left) : std::nullopt;
        if (!message) {
            if (all) *all = text;
            return std::nullopt;
        }
        text += *message;
    }
    if (all) *all = text;
    return match[1].str();
}

// Checked without the server's code, so that a shared mistake cannot hide.
bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        std::size_t more = 0;
        char32_t cp = c;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + more >= s.size()) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = cp << 6 | (d & 0x3F);
        }
        constexpr char32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

std::string joined(const std::vector<std::string>& messages) {
    std::string all;
    for (const auto& m : messages) all += m;
    return all;
}

// Where two texts first differ, for a message that does not print them whole.
std::string firstDifference(const std::string& got, const std::string& expected) {
    auto n = std::min(got.size(), expected.size());
    std::size_t at = std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), expected.begin()).first -
                     got.begin();
    return "got " + std::to_string(got.size()) + " bytes for " + std::to_string(expected.size()) +
           ", first difference at byte " + std::to_string(at);
}

// Whether the output of writer, a program that writes to the terminal, is backed up all the
// way from a client that does not read: the client's window is closed, the server's socket
// takes no more, and the server no longer reads the terminal. Each look is taken in turn: the
// server's end holds bytes behind the closed window; writer waits on a full terminal; the
// server sleeps, though that terminal has output for it; and the bytes waiting at the server's
// end are as many as before. Had the server read the terminal meanwhile, its socket would
// have taken more, or the server would have kept what the socket could not take.
bool outputBackedUp(wsClient& client, pid_t server, pid_t writer) {
    const int fd = client.stream().next_layer().native_handle();
    const auto before = serverEndOf(fd);
    if (!before || !before->windowClosed || before->unsent == 0 || processState(writer) != 'S' ||
        processState(server) != 'S')
        return false;
    const auto after = serverEndOf(fd);
    return after && after->windowClosed && after->unsent == before->unsent;
}

// Whether the server has stopped reading the client's socket fd, which holds bytes for it: it
// sleeps, and what waits at its end is as much as before. A server that reads would be woken
// by those bytes, and would have taken some.
bool stoppedReading(int fd, pid_t server) {
    const auto before = serverEndOf(fd);
    if (!before || before->unread == 0 || processState(server) != 'S') return false;
    const auto after = serverEndOf(fd);
    return after && after->unread == before->unread;
}

// Kills a process that a test left behind, by pid, if it is still the program it was.
struct strayProcess {
    pid_t pid = -1;
    std::string program;
    ~strayProcess() {
        if (pid > 0 && processName(pid) == program) ::kill(pid, SIGKILL);
    }
};

// ---------------------------------------------------------------------------------------
// Input: what reaches the terminal.

class SessionInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(client.open(token));
        // The terminal is raw only once the script says so; input before that would be
        // edited by the line discipline.
        ASSERT_NE(client.receiveUntil("[raw]").find("[raw]"), std::string::npos);
    }

    tempDir dir;
    std::string dump = dir.file("input");
    serverProcess server{{"-shell", shellScript("raw_input.sh"), "-token", token}, {{"DUMP_FILE", dump}}};
    wsClient client{server.port()};
};

TEST_F(SessionInput, TerminalGetsExactlyTheBytesOfEachMessage) {
    struct inputCase {
        const char* name;
        std::string payload;
        bool binary;
        std::string written;
    };
    using namespace std::string_literals;
    const std::vector<inputCase> cases = {
        {"text that is not JSON", "ls\n", false, "ls\n"},
        {"empty object", "{}", false, "{}"},
        {"null", "null", false, "null"},
        {"object without a type", R"({"data":"x"})", false, R"({"data":"x"})"},
        {"binary message", "abc", true, "abc"},
        {"data", R"({"type":"data","data":"ls\r"})", false, "ls\r"},
        {"keys in another case", R"({"TYPE":"data","DATA":"x"})", false, "x"},
        {"last repeated key wins", R"({"type":"data","data":"1","data":"2"})", false, "2"},
        {"escapes, control keys and a surrogate pair",
         R"({"type":"data","data":"\u0003\u0004\u001a\u001b[A\t\u00e9\ud83d\ude00"})", false,
         "\x03\x04\x1a\x1b[A\t\xc3\xa9\xf0\x9f\x98\x80"},
        {"data in a binary message", R"({"type":"data","data":"b"})", true, "b"},
        {"invalid UTF-8 inside a string", "{\"type\":\"data\",\"data\":\"a\xff" "b\"}", true, "a\xef\xbf\xbd" "b"},
        {"raw bytes that are not UTF-8", "\xfe\xff\x00z"s, true, "\xfe\xff\x00z"s},
        {"resize that does not decode", R"({"type":"resize","cols":"80","rows":24})", false,
         R"({"type":"resize","cols":"80","rows":24})"},
        {"empty data", R"({"type":"data","data":""})", false, ""},
        {"null data", R"({"type":"data","data":null})", false, ""},
        {"unknown type", R"({"type":"ping"})", false, ""},
        {"type in another case", R"({"type":"Data","data":"x"})", false, ""},
        {"resize", R"({"type":"resize","cols":80,"rows":24})", false, ""},
    };
    // Each case is followed by the marker "|", raw input of its own, which no case holds: the
    // bytes between two markers are what that case wrote.
    std::size_t start = 0;
    int markers = 0;
    for (const auto& c : cases) {
        ASSERT_TRUE(client.send(c.payload, c.binary)) << c.name;
        ASSERT_TRUE(client.send("|")) << c.name;
        ++markers;
        std::string got;
        ASSERT_TRUE(eventually([&] {
            got = readFile(dump);
            return std::count(got.begin(), got.end(), '|') == markers;
        })) << c.name << ": the terminal got " << got.substr(start);
        EXPECT_EQ(got.substr(start, got.size() - 1 - start), c.written) << c.name;
        start = got.size();
    }
}

TEST_F(SessionInput, LargePasteArrivesWhole) {
    const std::vector<std::string> pieces = {"paste ", "é", "日本語", "😀", "\r\n", "\t", "\"q\"", "\\", "0123456789"};
    std::string paste;
    for (std::size_t i = 0; paste.size() < 1024 * 1024; i = (i * 7 + 3) % 1009) paste += pieces[i % pieces.size()];

    ASSERT_TRUE(client.sendData(paste));
    std::string got;
    eventually([&] { return (got = readFile(dump)).size() >= paste.size(); }, 60s);
    EXPECT_TRUE(got == paste) << firstDifference(got, paste);
}

// ---------------------------------------------------------------------------------------
// The window size, as a program in the shell sees it.

TEST(SessionResize, SttySeesTheSizeOfTheLastValidResize) {
    struct resizeCase {
        const char* name;
        std::vector<std::pair<long long, long long>> colsRows;
        std::string size; // as `stty size` prints it: rows, then columns
    };
    const std::vector<resizeCase> cases = {
        {"before any resize", {}, "0 0"},
        {"one resize", {{80, 24}}, "24 80"},
        {"the last resize counts", {{80, 24}, {132, 50}}, "50 132"},
        {"columns beyond 16 bits wrap", {{65536 + 80, 24}}, "24 80"},
        {"columns of exactly 65536 wrap to 0", {{65536, 24}}, "24 0"},
        {"rows beyond 32 bits wrap", {{80, (1LL << 32) + 24}}, "24 80"},
        {"zero and negative sizes change nothing", {{80, 24}, {80, 0}, {0, 24}, {-1, 24}, {80, -5}}, "24 80"},
    };
    serverProcess server({"-shell", "/bin/sh", "-token", token});
    for (const auto& c : cases) {
        wsClient client(server.port());
        ASSERT_FALSE(client.open(token)) << c.name;
        for (auto [cols, rows] : c.colsRows)
            ASSERT_TRUE(client.send(R"({"type":"resize","cols":)" + std::to_string(cols) +
                                    R"(,"rows":)" + std::to_string(rows) + "}"));
        // Messages are handled in order, so the size is set before the command runs.
        ASSERT_TRUE(client.sendData("echo \"[size $(stty size)]\"\r"));
        std::string all;
        EXPECT_EQ(receiveMatch(client, R"(\[size (\d+ \d+)\])", &all), c.size) << c.name << ": " << all;
    }
}

// ---------------------------------------------------------------------------------------
// What the shell is started with.

TEST(SessionShell, GetsTheServerEnvironmentWithItsTermInTheRootDirectory) {
    tempDir root;
    // A bare name is found through PATH; the server's TERM must not reach the shell.
    serverProcess server({"-shell", "sh", "-root", root.path(), "-token", token},
                         {{"TERM", "dumb"}, {"BREVALO_PROBE", "a b=c"}});
    wsClient client(server.port());
    ASSERT_FALSE(client.open(token));
    ASSERT_TRUE(client.sendData("echo \"[term $TERM]\" \"[probe $BREVALO_PROBE]\" \"[dir $(pwd -P)]\"\r"));
    std::string all;
    ASSERT_TRUE(receiveMatch(client, R"(\[dir (/[^\]]*)\])", &all)) << all;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(all, m, std::regex(R"(\[term ([^\]]*)\] \[probe ([^\]]*)\] \[dir ([^\]]*)\])")))
        << all;
    EXPECT_EQ(m[1], "xterm-256color");
    EXPECT_EQ(m[2], "a b=c");
    EXPECT_EQ(m[3], std::filesystem::canonical(root.path()).string());
}

TEST(SessionShell, StartFailureIsReportedAndEndsTheConnection) {
    struct failureCase {
        const char* name;
        std::vector<std::string> args;
    };
    const std::vector<failureCase> cases = {
        {"no such program", {"-shell", "/no/such/program"}},
        {"no such name on PATH", {"-shell", "no-such-shell-anywhere"}},
        {"program and argument as one name", {"-shell", "bash -l"}},
        {"no such directory", {"-shell", "/bin/sh", "-root", "/no/such/dir"}},
        {"a file as the directory", {"-shell", "/bin/sh", "-root", "/etc/passwd"}},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.insert(args.end(), {"-token", token});
        serverProcess server(args);
        wsClient client(server.port());
        ASSERT_FALSE(client.open(token)) << c.name;
        EXPECT_EQ(client.receive(), "failed to start shell") << c.name;
        EXPECT_TRUE(client.lastWasText()) << c.name;
        EXPECT_TRUE(client.endsWithin(5s)) << c.name;
        EXPECT_TRUE(eventually([&] { return childrenOf(server.pid()).empty() && holdsNoSession(server.pid()); }))
            << c.name << ": the failed start left something behind";
    }
}

TEST(SessionShell, HasOnlyItsTerminalAndLeadsItsSession) {
    // cat opens nothing of its own, so what it holds is what the server gave it. A second
    // session shows that the first one's socket and master do not leak into it either.
    serverProcess server({"-shell", "cat", "-token", token});
    sessionClient first(server), second(server);
    ASSERT_TRUE(first.openShell("cat"));
    ASSERT_TRUE(second.openShell("cat", {first.shell()}));
    // Until cat has echoed a line, its loader and locale may still have files of their own
    // open (ld.so.cache, libc.so.6, LC_*), seen on a busy machine.
    for (auto* client : {&first, &second}) {
        ASSERT_TRUE(client->sendData("up\n"));
        ASSERT_NE(client->receiveUntil("up\r\nup\r\n").find("up\r\nup\r\n"), std::string::npos);
    }

    for (pid_t pid : {first.shell(), second.shell()}) {
        auto fds = openFds(pid);
        ASSERT_EQ(fds.size(), 3u) << "pid " << pid;
        std::string terminal = fds[0].second;
        EXPECT_TRUE(terminal.starts_with("/dev/pts/")) << terminal;
        for (int fd = 0; fd < 3; ++fd) {
            EXPECT_EQ(fds[fd].first, fd);
            EXPECT_EQ(fds[fd].second, terminal);
        }

        // /proc/PID/stat after the name: state ppid pgrp session tty_nr tpgid
        std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
        std::string statLine((std::istreambuf_iterator<char>(statFile)), {});
        std::istringstream fields(statLine.substr(statLine.rfind(')') + 2));
        char state;
        long ppid, pgrp, session, ttyNr, tpgid;
        ASSERT_TRUE(fields >> state >> ppid >> pgrp >> session >> ttyNr >> tpgid) << statLine;
        struct stat device{};
        ASSERT_EQ(::stat(terminal.c_str(), &device), 0);
        EXPECT_EQ(session, pid) << "the shell leads a session of its own";
        EXPECT_EQ(pgrp, pid);
        EXPECT_EQ(static_cast<dev_t>(ttyNr), device.st_rdev) << "its terminal is the controlling terminal";
        EXPECT_EQ(tpgid, pid) << "and it is in the foreground";
    }
    EXPECT_NE(openFds(first.shell())[0].second, openFds(second.shell())[0].second)
        << "each session has a terminal of its own";
}

// Signal state that the test process passes on to the server it starts, put back afterwards.
class inheritedSignals {
public:
    inheritedSignals() {
        for (int sig : {SIGINT, SIGQUIT, SIGPIPE}) {
            struct sigaction ignore{};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(sig, &ignore, &saved_[sig]);
        }
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGUSR1);
        ::sigprocmask(SIG_BLOCK, &block, &savedMask_);
    }
    ~inheritedSignals() {
        for (int sig : {SIGINT, SIGQUIT, SIGPIPE}) ::sigaction(sig, &saved_[sig], nullptr);
        ::sigprocmask(SIG_SETMASK, &savedMask_, nullptr);
    }

private:
    struct sigaction saved_[NSIG]{};
    sigset_t savedMask_{};
};

TEST(SessionShell, ProgramsItStartsHaveDefaultSignals) {
    // Even a server started with signals ignored and blocked (as from nohup or a background
    // job) gives its shells a clean start.
    std::optional<serverProcess> server;
    {
        inheritedSignals ignoredAndBlocked;
        server.emplace(std::vector<std::string>{"-shell", shellScript("signal_state.sh"), "-token", token});
    }
    wsClient client(server->port());
    ASSERT_FALSE(client.open(token));
    auto status = client.receiveUntil("[done]");
    ASSERT_NE(status.find("[done]"), std::string::npos) << status;

    auto field = [&](const std::string& name) -> std::optional<unsigned long long> {
        std::smatch m;
        if (!std::regex_search(status, m, std::regex(name + R"(:\s*([0-9a-f]+))"))) return std::nullopt;
        return std::stoull(m[1], nullptr, 16);
    };
    auto blocked = field("SigBlk"), ignored = field("SigIgn");
    ASSERT_TRUE(blocked && ignored) << status;
    // Every signal, the real-time ones that the C library keeps for itself included.
    EXPECT_EQ(*blocked, 0u) << status;
    EXPECT_EQ(*ignored, 0u) << status;
}

TEST(SessionShell, SessionsWithOneTokenAreIndependentShells) {
    serverProcess server({"-shell", "/bin/sh", "-token", token});
    sessionClient a(server), b(server);
    ASSERT_TRUE(a.openShell("sh"));
    ASSERT_TRUE(b.openShell("sh", {a.shell()}));

    const std::string report = "echo \"[pid $$ x=$X]\"\r";
    ASSERT_TRUE(a.sendData("X=set-in-a; " + report));
    ASSERT_TRUE(b.sendData(report));
    EXPECT_EQ(receiveMatch(a, R"(\[pid (\d+ x=[^\]]*)\])"), std::to_string(a.shell()) + " x=set-in-a");
    EXPECT_EQ(receiveMatch(b, R"(\[pid (\d+ x=[^\]]*)\])"), std::to_string(b.shell()) + " x=");

    // Ending one session leaves the other running.
    ASSERT_TRUE(a.close());
    EXPECT_TRUE(eventually([&] { return isGone(a.shell()); }));
    ASSERT_TRUE(b.sendData("echo \"[still $((2+3))]\"\r"));
    EXPECT_EQ(receiveMatch(b, R"(\[still (\d+)\])"), "5");
    EXPECT_FALSE(isGone(b.shell()));
}

// ---------------------------------------------------------------------------------------
// Output: what the client receives.

// Shows a file through the terminal and gives the messages that carried it.
std::vector<std::string> showThroughTerminal(const std::string& bytes) {
    tempDir dir;
    writeFile(dir.file("shown"), bytes);
    serverProcess server({"-shell", shellScript("show_file.sh"), "-token", token}, {{"SHOW_FILE", dir.file("shown")}});
    wsClient client(server.port());
    std::vector<std::string> messages;
    if (client.open(token)) return messages;
    std::string all;
    while (all.find("[end]") == std::string::npos) {
        auto message = client.receive(10s);
        if (!message) break;
        EXPECT_TRUE(client.lastWasText());
        messages.push_back(*message);
        all += *message;
    }
    // The connection is still there: a ping gets its pong, and the server does not hang up.
    EXPECT_TRUE(client.ping("still there"));
    EXPECT_TRUE(client.pongWithin());
    EXPECT_EQ(client.pongs(), std::vector<std::string>{"still there"});
    auto end = serverEndOf(client.stream().next_layer().native_handle());
    EXPECT_TRUE(end && end->established) << "the server hung up";
    return messages;
}

TEST(SessionOutput, MultiByteTextArrivesWholeInValidMessages) {
    // Pieces of 1 to 4 bytes a character, in an order that does not repeat with the read
    // size, so that reads end inside characters at every offset.
    const std::vector<std::string> pieces = {"日本語", "😀", "┌─┬─┐", "é", "a", "│ ", "🎉🎉", "テキスト", "\xc2\xa0"};
    std::string text;
    for (std::size_t i = 0; text.size() < 300 * 1024; i = (i * 5 + 1) % 1013) text += pieces[i % pieces.size()];

    auto messages = showThroughTerminal(text);
    auto all = joined(messages), expected = "[begin]" + text + "[end]";
    EXPECT_TRUE(all == expected) << firstDifference(all, expected);
    for (std::size_t i = 0; i < messages.size(); ++i) {
        EXPECT_TRUE(isValidUtf8(messages[i])) << "message " << i;
        EXPECT_LE(messages[i].size(), 4096u) << "message " << i;
    }
}

// Each byte that can never be UTF-8 becomes a three-byte U+FFFD, so a message may be longer
// than 4096 bytes; what it carries is at most 4096 bytes of the terminal's output.
TEST(SessionOutput, MessagesCarryAtMostOneReadOfOutput) {
    auto messages = showThroughTerminal(std::string(50000, '\xff'));
    const std::string replacement = "\xef\xbf\xbd";
    std::size_t longest = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        std::size_t replaced = 0;
        for (auto at = messages[i].find(replacement); at != std::string::npos; at = messages[i].find(replacement, at + 3))
            ++replaced;
        EXPECT_LE(messages[i].size() - 2 * replaced, 4096u) << "message " << i;
        longest = std::max(longest, messages[i].size());
    }
    EXPECT_GT(longest, 4096u) << "no read was long enough to show the bound";
}

TEST(SessionOutput, BinaryOutputArrivesAsValidText) {
    std::mt19937 random(1);
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += static_cast<char>(random() & 0xFF);

    auto messages = showThroughTerminal(bytes);
    ASSERT_FALSE(messages.empty());
    for (std::size_t i = 0; i < messages.size(); ++i) EXPECT_TRUE(isValidUtf8(messages[i])) << "message " << i;
    // However the reads fell, the text is the whole output decoded at once.
    auto all = joined(messages), expected = "[begin]" + brevalo::toValidUtf8(bytes) + "[end]";
    EXPECT_TRUE(all == expected) << firstDifference(all, expected);
}

// ---------------------------------------------------------------------------------------
// Control frames.

TEST(SessionControl, PingGetsPongAndCloseGetsCloseWithItsCode) {
    struct controlCase {
        const char* name;
        std::string shell; // yes keeps the pump writing while the frames come in
        std::string ping;
        websocket::close_reason close;
    };
    const std::vector<controlCase> cases = {
        {"normal close", "cat", "p1ng", websocket::close_code::normal},
        {"private code with a reason", "cat", "", websocket::close_reason(websocket::close_code(4000), "bye")},
        {"largest ping", "cat", std::string(125, 'x'), websocket::close_code::going_away},
        {"while output streams", "yes", "busy", websocket::close_reason(websocket::close_code(4321), "stop")},
    };
    for (const auto& c : cases) {
        serverProcess server({"-shell", c.shell, "-token", token});
        wsClient client(server.port());
        ASSERT_FALSE(client.open(token)) << c.name;
        ASSERT_TRUE(client.ping(c.ping)) << c.name;
        // A read completes only with a message; cat echoes one, after the pong.
        if (c.shell == "cat") {
            ASSERT_TRUE(client.sendData("x")) << c.name;
        }
        for (int i = 0; i < 100000 && client.pongs().empty();) ASSERT_TRUE(client.receive()) << c.name << ", read " << i++;
        EXPECT_EQ(client.pongs(), std::vector<std::string>{c.ping}) << c.name;
        ASSERT_TRUE(client.close(c.close)) << c.name;
        EXPECT_EQ(client.stream().reason().code, c.close.code) << c.name;
        EXPECT_EQ(client.stream().reason().reason, "") << c.name;
    }
}

TEST(SessionControl, CloseWithoutCodeGetsCloseWithoutCode) {
    for (std::string shell : {"cat", "yes"}) {
        SCOPED_TRACE(shell);
        serverProcess server({"-shell", shell, "-token", token});
        wsClient client(server.port());
        ASSERT_FALSE(client.open(token));
        ASSERT_TRUE(client.close(websocket::close_reason{}));
        EXPECT_EQ(client.stream().reason().code, websocket::close_code::none);
    }
}

// ---------------------------------------------------------------------------------------
// How a session ends.

TEST(SessionEnd, ExitSendsLastOutputThenNoticeAndKeepsTheConnection) {
    serverProcess server({"-shell", "/bin/sh", "-token", token});
    sessionClient client(server);
    ASSERT_TRUE(client.openShell("sh"));
    ASSERT_TRUE(client.sendData("echo \"[last $((6*7))]\"; exit\r"));

    std::string before;
    std::optional<std::string> message;
    while ((message = client.receive()) && *message != notice) before += *message;
    ASSERT_EQ(message, notice) << "before it: " << before;
    EXPECT_NE(before.find("[last 42]"), std::string::npos) << before;
    EXPECT_TRUE(eventually([&] { return isGone(client.shell()); })) << "the shell was not reaped";

    // The server still reads: a message is taken and a ping answered, and it does not hang up.
    // Input that the terminal can no longer take is dropped, not tried again and again.
    EXPECT_TRUE(client.sendData("echo too late\r"));
    EXPECT_TRUE(client.sendData(std::string(64 * 1024, 'x')));
    EXPECT_TRUE(client.ping("after exit"));
    // Messages are read in order: at the pong, the input before it has been read.
    ASSERT_TRUE(client.pongWithin());
    EXPECT_EQ(client.pongs(), std::vector<std::string>{"after exit"});
    // A server that spins wants a processor all the time, run or waiting for one, however busy
    // the machine; an idle one wants none. So a window of wall time shows it either way.
    const int fd = client.stream().next_layer().native_handle();
    const auto idleFrom = processorTimeOf(server.pid());
    const auto window = 1500ms;
    pollfd closed{fd, POLLRDHUP, 0};
    EXPECT_EQ(::poll(&closed, 1, static_cast<int>(window.count())), 0) << "the server hung up";
    const auto wanted = processorTimeOf(server.pid()).wanted - idleFrom.wanted;
    EXPECT_LT(wanted, window / 3) << "the server spins on the dead terminal";
}

enum class leaving { closeFrame, drop };

void leave(wsClient& client, leaving how) {
    if (how == leaving::closeFrame)
        EXPECT_TRUE(client.close());
    else
        client.drop();
}

TEST(SessionEnd, ClientThatLeavesHasItsShellKilledAndReaped) {
    for (auto how : {leaving::closeFrame, leaving::drop}) {
        SCOPED_TRACE(how == leaving::closeFrame ? "close frame" : "dropped connection");
        serverProcess server({"-shell", "/bin/sh", "-token", token});
        sessionClient client(server);
        ASSERT_TRUE(client.openShell("sh"));
        // The shell waits for input.
        ASSERT_TRUE(client.sendData("echo \"[ready $((1+1))]\"\r"));
        ASSERT_EQ(receiveMatch(client, R"(\[ready (\d)\])"), "2");

        leave(client, how);
        EXPECT_TRUE(eventually([&] { return isGone(client.shell()); }))
            << (isZombie(client.shell()) ? "the shell is a zombie" : "the shell still runs");
        EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); })) << "the master or socket is still open";
    }
}

TEST(SessionEnd, BackgroundJobHoldingTheTerminalDoesNotKeepTheSession) {
    for (auto how : {leaving::closeFrame, leaving::drop}) {
        SCOPED_TRACE(how == leaving::closeFrame ? "close frame" : "dropped connection");
        serverProcess server({"-shell", shellScript("background_job.sh"), "-token", token});
        sessionClient client(server);
        ASSERT_FALSE(client.open(token));
        auto job = receiveMatch(client, R"(\[job (\d+)\])");
        ASSERT_TRUE(job);
        strayProcess sleeper{std::stoi(*job), "sleep"};
        ASSERT_TRUE(client.findShell("cat"));
        ASSERT_TRUE(eventually([&] { return processName(sleeper.pid) == "sleep"; }));

        leave(client, how);
        EXPECT_TRUE(eventually([&] { return isGone(client.shell()); }));
        // The job keeps the terminal open, so only the server's hang-up ends the session.
        EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); }, 10s))
            << "the session waits for the job";
    }
}

// A session's end is what a hang-up is for a login whose connection drops: once the shell has
// been killed, every other process in its session gets SIGHUP, and SIGCONT so that a stopped
// one hears it. What ignores the hang-up, or left the session, runs on.
TEST(SessionEnd, JobsInTheShellsSessionAreHungUp) {
    struct jobCase {
        std::string name;
        std::string start; // writes the job's pid to the file named after the case
        bool stopped;
        bool runsOn;
    };
    const jobCase cases[] = {
        {"background", "sleep 1000 & echo $! >background", false, false},
        {"stopped", "sleep 1000 & echo $! >stopped", true, false},
        {"nohup", "nohup sleep 1000 >/dev/null 2>&1 & echo $! >nohup", false, true},
        {"setsid", "setsid sh -c 'echo $$ >setsid; exec sleep 1000' </dev/null >/dev/null 2>&1 &", false, true},
    };
    for (auto how : {leaving::closeFrame, leaving::drop}) {
        SCOPED_TRACE(how == leaving::closeFrame ? "close frame" : "dropped connection");
        tempDir dir;
        serverProcess server({"-shell", "/bin/sh", "-root", dir.path(), "-token", token});
        sessionClient client(server);
        ASSERT_TRUE(client.openShell("sh"));
        std::deque<strayProcess> jobs; // each killed, if it still runs, when this goes
        for (const auto& c : cases) {
            ASSERT_TRUE(client.sendData(c.start + "\r"));
            std::string pid;
            ASSERT_TRUE(eventually([&] { return (pid = readFile(dir.file(c.name))).ends_with("\n"); }))
                << c.name << " did not start";
            auto& job = jobs.emplace_back();
            job.pid = std::stoi(pid);
            job.program = "sleep";
            ASSERT_TRUE(eventually([&] { return processName(jobs.back().pid) == "sleep"; })) << c.name;
            if (!c.stopped) continue;
            ASSERT_TRUE(client.sendData("kill -STOP " + pid.substr(0, pid.size() - 1) + "\r"));
            ASSERT_TRUE(eventually([&] { return processState(jobs.back().pid) == 'T'; })) << c.name;
        }

        leave(client, how);
        EXPECT_TRUE(eventually([&] { return isGone(client.shell()); })) << "the shell still runs";
        EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); }, 10s)) << "the session did not end";
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            const auto& c = cases[i];
            auto ended = [&] { return isZombie(jobs[i].pid) || isGone(jobs[i].pid); };
            if (c.runsOn)
                EXPECT_FALSE(ended()) << c.name << " ended with the session";
            else
                EXPECT_TRUE(eventually(ended)) << c.name << " is in state " << processState(jobs[i].pid);
        }
    }
}

// A client that sends its close while output streams, then stops reading, cannot take the
// answer: the session gives it up after a second and ends.
TEST(SessionEnd, ClientThatClosesAndStopsReadingIsLetGo) {
    serverProcess server({"-shell", "yes", "-token", token});
    sessionClient client(server);
    ASSERT_TRUE(client.openShell("yes"));
    // Nothing is read, so the output fills the connection and the server's send waits.
    ASSERT_TRUE(eventually([&] { return outputBackedUp(client, server.pid(), client.shell()); }, 60s));

    // A masked close frame with code 1000 and a zero masking key, written past the client.
    const unsigned char close[] = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xe8};
    ASSERT_EQ(::send(client.stream().next_layer().native_handle(), close, sizeof close, MSG_NOSIGNAL),
              static_cast<ssize_t>(sizeof close));
    EXPECT_TRUE(eventually([&] { return isGone(client.shell()); })) << "the shell still runs";
    EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); })) << "the master or socket is still open";
}

// Input for a program that never reads fills the terminal, then the server's queue, and then
// the client is not read until the terminal takes some. A connection that fails still ends
// the session.
TEST(SessionEnd, ClientThatVanishesWhileInputWaitsEndsTheSession) {
    serverProcess server({"-shell", shellScript("no_reader.sh"), "-token", token});
    sessionClient client(server);
    ASSERT_FALSE(client.open(token));
    ASSERT_TRUE(receiveMatch(client, R"((\[ready\]))"));
    ASSERT_TRUE(client.findShell("sleep"));
    for (int i = 0; i < 24; ++i) ASSERT_TRUE(client.sendData(std::string(64 * 1024, 'x')));
    const int fd = client.stream().next_layer().native_handle();
    ASSERT_TRUE(eventually([&] { return stoppedReading(fd, server.pid()); }, 60s)) << "the server read on";
    auto end = serverEndOf(fd);
    ASSERT_TRUE(end && end->established) << "the server hung up";

    // A reset, as when the client's machine has forgotten the connection.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    client.drop();
    EXPECT_TRUE(eventually([&] { return isGone(client.shell()); })) << "the shell still runs";
    EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); })) << "the master or socket is still open";
}

// ---------------------------------------------------------------------------------------
// A client that does not read, or leaves, while output or input is backed up.

// Bytes written past the client, as a client that breaks the rules would send them.
void sendRaw(wsClient& client, std::string_view bytes) {
    ASSERT_EQ(::send(client.stream().next_layer().native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// What arrives on the client's socket, read past the client, until the server closes it or
// timeout passes; closed tells which.
std::string receiveRaw(wsClient& client, std::chrono::milliseconds timeout, bool* closed) {
    int fd = client.stream().next_layer().native_handle();
    std::string got;
    *closed = false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!*closed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd readable{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
        char chunk[4096];
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) got.append(chunk, static_cast<std::size_t>(n));
        else *closed = true;
    }
    return got;
}

// A masked close frame with a zero masking key.
std::string closeFrame(std::uint16_t code) {
    return std::string{'\x88', '\x82', 0, 0, 0, 0, static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// A client that stops reading while the shell floods it, and pings meanwhile: its input still
// reaches the terminal, its ping is answered once at most, and the session goes on once the
// client reads again.
TEST(SessionBackPressure, InputReachesTheShellWhileTheClientPingsAndDoesNotRead) {
    serverProcess server({"-shell", "/bin/sh", "-token", token});
    sessionClient client(server);
    ASSERT_TRUE(client.openShell("sh"));
    ASSERT_TRUE(client.sendData("yes\r"));
    pid_t yes = childNamed(client.shell(), "yes");
    ASSERT_GT(yes, 0);
    strayProcess flood{yes, "yes"};
    // Nothing is read: the output fills the connection, and yes waits on its terminal. Four
    // megabytes or so: the server's send buffer grows to its largest, and the terminal makes
    // each "y\n" three bytes.
    ASSERT_TRUE(eventually([&] { return outputBackedUp(client, server.pid(), yes); }, 60s))
        << "yes is in state " << processState(yes);

    ASSERT_TRUE(client.ping("backed up"));
    ASSERT_TRUE(client.sendData("\x03"));
    EXPECT_TRUE(eventually([&] { return isGone(yes); }, 30s)) << "Ctrl-C did not reach the terminal";

    ASSERT_TRUE(client.sendData("echo \"[alive $((2+3))]\"\r"));
    // Megabytes of yes come first; only the end of what was read is searched.
    std::string tail;
    while (tail.find("[alive 5]") == std::string::npos) {
        auto message = client.receive(10s);
        ASSERT_TRUE(message) << "the session did not go on; last read: " << tail;
        tail = tail.substr(tail.size() - std::min<std::size_t>(tail.size(), 16)) + *message;
    }
    // The pong went to the kernel within its second, when the client's kernel opened its window
    // a little, or not at all; only the client's own reading makes it come later.
    EXPECT_LE(client.pongs().size(), 1u) << "a pong for each of several turns";
    for (const auto& pong : client.pongs()) EXPECT_EQ(pong, "backed up");
}

// Input for a program that does not read waits in the session. A client that leaves meanwhile,
// with a close frame while it holds its socket open or with the end of its stream, ends the
// session at once, and the input it left behind never runs.
TEST(SessionEnd, ClientThatLeavesWhileInputWaitsEndsTheSessionAndItsInputNeverRuns) {
    struct leavingCase {
        const char* name;
        int messages; // the 40 KB of input, in this many messages
        bool closeFrame;
    };
    const leavingCase cases[] = {
        {"one message, close frame", 1, true},
        {"many messages, close frame", 40, true},
        {"many messages, end of stream", 40, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tempDir dir;
        gate busy(dir);
        serverProcess server({"-shell", "/bin/sh", "-root", dir.path(), "-token", token});
        sessionClient client(server);
        ASSERT_TRUE(client.openShell("sh"));
        ASSERT_TRUE(client.sendData(busy.waitCommand() + "\r"));
        ASSERT_GT(childNamed(client.shell(), "cat"), 0);

        std::string lines;
        while (lines.size() < 1024) lines += "echo ran >> ran\r";
        std::string all;
        for (int i = 0; i < 40; ++i) all += lines;
        for (int i = 0; i < c.messages; ++i) ASSERT_TRUE(client.sendData(all.substr(0, all.size() / c.messages)));
        if (c.closeFrame) sendRaw(client, closeFrame(1001));
        else ::shutdown(client.stream().next_layer().native_handle(), SHUT_WR);

        EXPECT_TRUE(eventually([&] { return isGone(client.shell()); }, 10s)) << "the shell still runs";
        EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); }, 10s)) << "the session is still open";
        // Past the gate, a shell that lived on would read the input.
        EXPECT_FALSE(busy.open()) << "a command of the session still waits";
        EXPECT_FALSE(std::filesystem::exists(dir.file("ran"))) << "input of a client that left ran";
    }
}

// A masked text frame with a zero masking key, so the payload goes as it is.
std::string textFrame(std::string_view payload) {
    std::string frame{'\x81', '\xff'};
    for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(payload.size() >> shift);
    frame.append(4, '\0');
    return frame.append(payload);
}

// Past what the session holds and what the connection's buffers take, the end of a client's
// stream waits behind bytes the server has not read: its kernel cannot send the FIN into the
// window that the server keeps closed. A client that closes its socket is seen all the same,
// and its input never runs: a closed socket answers whatever the server sends with a reset.
TEST(SessionEnd, ClientThatClosesBehindMoreInputThanTheConnectionTakesEndsTheSession) {
    tempDir dir;
    gate busy(dir);
    serverProcess server({"-shell", "/bin/sh", "-root", dir.path(), "-token", token});
    sessionClient client(server);
    ASSERT_TRUE(client.openShell("sh"));
    // Nothing is echoed while the input waits: a socket closed with bytes it has not read
    // resets the connection by itself, and that is not what this shows.
    ASSERT_TRUE(client.sendData("stty -echo; echo \"[busy $((2*3))]\"; " + busy.waitCommand() + "\r"));
    ASSERT_TRUE(receiveMatch(client, R"(\[busy (\d)\])"));
    ASSERT_GT(childNamed(client.shell(), "cat"), 0);

    // Messages of 64 KiB, written past the client until the server reads no more.
    const int fd = client.stream().next_layer().native_handle();
    std::string lines;
    while (lines.size() < 64 * 1024) lines += "echo ran >> ran\r";
    const std::string frame = textFrame("{\"type\":\"data\",\"data\":" + jsonString(lines) + "}");
    std::size_t sent = 0;
    for (auto deadline = std::chrono::steady_clock::now() + 60s;
         sent < (64u << 20) && std::chrono::steady_clock::now() < deadline;) {
        auto n = ::send(fd, frame.data() + sent % frame.size(), frame.size() - sent % frame.size(),
                        MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (pollfd writable{fd, POLLOUT, 0}; ::poll(&writable, 1, 10) == 0 && stoppedReading(fd, server.pid())) break;
    }
    // What a reading client would have read by now: the session's pongs, if any.
    for (char drop[64]; ::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0;) {
    }
    int unread = -1, unsent = -1;
    ASSERT_EQ(::ioctl(fd, SIOCINQ, &unread), 0);
    ASSERT_EQ(::ioctl(fd, SIOCOUTQ, &unsent), 0);
    ASSERT_EQ(unread, 0) << "the client has output it has not read";
    ASSERT_GT(unsent, 0) << "the connection took all " << sent << " bytes";

    client.drop();
    EXPECT_TRUE(eventually([&] { return isGone(client.shell()); }, 10s)) << "the shell still runs";
    EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); }, 10s)) << "the session is still open";
    // Past the gate, a shell that lived on would read the input.
    EXPECT_FALSE(busy.open()) << "a command of the session still waits";
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran"))) << "input of a client that left ran";
}

// A protocol error fails the connection: the server says so with a close frame and ends the
// session, even while the client holds its socket open.
TEST(SessionEnd, ProtocolErrorEndsTheSessionWhileTheClientHoldsItsSocket) {
    using namespace std::string_literals;
    const std::pair<const char*, std::string> cases[] = {
        {"unmasked frame", "\x81\x01x"s},
        {"reserved opcode", "\x83\x80\0\0\0\0"s},
        {"reserved bit", "\xc1\x80\0\0\0\0"s},
        {"fragmented ping", "\x09\x80\0\0\0\0"s},
        // A 64-bit length keeps its top bit clear; a server that took one at its word would
        // wait for 2^63 bytes.
        {"length of 2^63", "\x81\xff\x80\0\0\0\0\0\0\0\0\0\0\0"s},
        {"length of 2^64 - 1", "\x81\xff\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0\0"s},
    };
    for (const auto& [name, frame] : cases) {
        SCOPED_TRACE(name);
        serverProcess server({"-shell", "cat", "-token", token});
        sessionClient client(server);
        ASSERT_TRUE(client.openShell("cat"));
        sendRaw(client, frame);
        bool closed = false;
        EXPECT_EQ(receiveRaw(client, 30s, &closed), "\x88\x02\x03\xea") << "a close frame with code 1002";
        EXPECT_TRUE(closed) << "the server kept the connection";
        EXPECT_TRUE(eventually([&] { return isGone(client.shell()); }, 10s)) << "the shell still runs";
        EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); }, 10s)) << "the session is still open";
    }
}

// Once the client has left, output gets a second to go, and so does output that comes later: a
// job that outlives the shell and prints only after that second, to a client that has ended
// its stream and does not read, cannot hold the session.
TEST(SessionEnd, ClientThatEndsItsStreamIsLetGoWhenAJobPrintsLater) {
    serverProcess server({"-shell", "/bin/sh", "-token", token});
    sessionClient client(server);
    ASSERT_TRUE(client.openShell("sh"));
    ASSERT_TRUE(client.sendData("(sleep 1.3; exec yes) &\r"));
    pid_t job = childNamed(client.shell(), "sh");
    ASSERT_GT(job, 0);
    strayProcess flood{job, "yes"};
    ::shutdown(client.stream().next_layer().native_handle(), SHUT_WR);

    EXPECT_TRUE(eventually([&] { return isGone(client.shell()); }, 10s)) << "the shell still runs";
    // A second for the output, two for the terminal's last holders, a second to finish: a
    // session that waited for the client would wait for ever.
    EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); }, 30s)) << "the session is still open";
}

} // namespace

// ---------------------------------------------------------------------------------------
// One thread serves every session: what one client sends, however large or many its
// messages, costs the others nothing they would notice.

namespace fairness {

// A client frame as a client that is not the test's WebSocket client would send it: masked,
// with a zero masking key, so the payload goes as it is.
std::string maskedFrame(unsigned char opcode, bool fin, std::string_view payload) {
    std::string frame{static_cast<char>((fin ? 0x80 : 0) | opcode)};
    const std::uint64_t size = payload.size();
    if (size < 126) {
        frame += static_cast<char>(0x80 | size);
    } else if (size <= 0xffff) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift : {8, 0}) frame += static_cast<char>(size >> shift);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(size >> shift);
    }
    frame.append(4, '\0');
    return frame.append(payload);
}

// A text message must be valid UTF-8 (RFC 6455 8.1), and the WebSocket layer checks every one
// as it comes: one that is not fails the connection with 1007, and none of it reaches the
// terminal. Bytes that are not UTF-8 reach it only in binary messages, as they are
// (TerminalGetsExactlyTheBytesOfEachMessage).
TEST(SessionInputText, ThatIsNotUtf8FailsTheConnectionAndNeverReachesTheTerminal) {
    const std::pair<const char*, std::string> cases[] = {
        {"in one frame", maskedFrame(0x1, true, "{\"type\":\"data\",\"data\":\"a\xff" "b\"}")},
        {"in the second fragment", maskedFrame(0x1, false, "ls ") + maskedFrame(0x0, true, "\xfe\r")},
    };
    for (const auto& [name, frames] : cases) {
        SCOPED_TRACE(name);
        tempDir dir;
        const auto dump = dir.file("input");
        serverProcess server({"-shell", shellScript("raw_input.sh"), "-token", token}, {{"DUMP_FILE", dump}});
        wsClient client(server.port());
        ASSERT_FALSE(client.open(token));
        ASSERT_NE(client.receiveUntil("[raw]").find("[raw]"), std::string::npos);
        ASSERT_TRUE(client.send("before|"));
        ASSERT_TRUE(eventually([&] { return readFile(dump) == "before|"; }));

        sendRaw(client, frames);
        bool closed = false;
        EXPECT_EQ(receiveRaw(client, 3s, &closed), "\x88\x02\x03\xef") << "a close frame with code 1007";
        EXPECT_TRUE(closed) << "the server kept the connection";
        // Once the session has ended, nothing more can reach the terminal.
        EXPECT_TRUE(eventually([&] { return holdsNoSession(server.pid()); })) << "the session is still open";
        EXPECT_EQ(readFile(dump), "before|");
    }
}

long rssKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

// Sends bytes while the server takes them; gives how many it took before the deadline passed,
// or, while the socket took no more, stopped() held.
template <class Stopped = bool (*)()>
std::size_t sendWhileTaken(int fd, std::string_view bytes, std::chrono::milliseconds limit,
                           Stopped stopped = [] { return false; }) {
    std::size_t sent = 0;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (sent < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        pollfd writable{fd, POLLOUT, 0};
        if (::poll(&writable, 1, 10) != 1) {
            if (stopped()) break;
            continue;
        }
        auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        else if (errno != EAGAIN) break;
    }
    return sent;
}

// The round trips of pings on another session's socket, one after the other, until done:
// the longest, and the most processor time the server spent while one waited for its pong.
struct pingTimes {
    int answered = 0;
    int lost = 0;
    std::chrono::milliseconds worst{0};
    std::chrono::milliseconds mostRun{0};
};

template <class Done>
pingTimes pingUntil(wsClient& client, pid_t server, Done done) {
    int fd = client.stream().next_layer().native_handle();
    pingTimes times;
    const std::string ping = maskedFrame(0x9, true, "p");
    while (!done()) {
        auto sentAt = std::chrono::steady_clock::now();
        const auto userBefore = processorTimeOf(server).user;
        if (::send(fd, ping.data(), ping.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ping.size())) break;
        std::string pong;
        while (pong.size() < 3) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 5000) != 1) break;
            char chunk[16];
            auto n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            pong.append(chunk, static_cast<std::size_t>(n));
        }
        if (pong != "\x8a\x01p") {
            ++times.lost;
            continue;
        }
        ++times.answered;
        times.mostRun = std::max(times.mostRun, processorTimeOf(server).user - userBefore);
        times.worst = std::max(times.worst, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::steady_clock::now() - sentAt));
        std::this_thread::sleep_for(5ms);
    }
    return times;
}

// A 160 MiB paste, raw in one frame or in fragments of 1 MiB, or as the page sends it, in JSON
// with its line ends escaped, with every ESC of a coloured log escaped too, or wrapped as
// xterm.js wraps a paste for a shell with bracketed paste on: another session's pings are
// answered all the while it is read, taken apart and written to the terminal, and it arrives
// whole.
TEST(SessionFairness, LargeMessageHoldsUpNoOtherSession) {
    const std::size_t size = 160 * 1024 * 1024;
    struct pasteCase {
        const char* name;
        std::size_t fragment;
        // A JSON message: its text is line, as escaped in the page's JSON, again and again
        // until it reaches size at the terminal, between head and tail; each is given escaped,
        // and as the terminal gets it.
        std::pair<std::string, std::string> line, head = {}, tail = {};
    };
    const pasteCase cases[] = {
        {"raw, one frame", size, {}},
        {"raw, fragments of 1 MiB", 1024 * 1024, {}},
        {"JSON, one frame", 0, {R"(echo 15 bytes.\r)", "echo 15 bytes.\r"}},
        {"JSON of a coloured log", 0, {R"(\u001b[31merror\u001b[0m\n)", "\x1b[31merror\x1b[0m\n"}},
        {"JSON of a bracketed paste", 0, {R"(echo 15 bytes.\r)", "echo 15 bytes.\r"},
         {R"(\u001b[200~)", "\x1b[200~"}, {R"(\u001b[201~)", "\x1b[201~"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tempDir dir;
        std::string dump = dir.file("input");
        serverProcess server({"-shell", shellScript("raw_input.sh"), "-token", token}, {{"DUMP_FILE", dump}});
        wsClient other(server.port()), paster(server.port());
        for (auto* client : {&other, &paster}) {
            ASSERT_FALSE(client->open(token));
            ASSERT_NE(client->receiveUntil("[raw]").find("[raw]"), std::string::npos);
        }
        std::string frames;
        std::size_t arrives = size; // at the terminal
        std::string decoded;        // what it is there, for a JSON message
        if (!c.line.first.empty()) {
            std::string text = c.head.first;
            decoded = c.head.second;
            text.reserve(size / c.line.second.size() * c.line.first.size() + 64);
            decoded.reserve(size + 64);
            while (decoded.size() < size) {
                text += c.line.first;
                decoded += c.line.second;
            }
            text += c.tail.first;
            decoded += c.tail.second;
            arrives = decoded.size();
            frames = maskedFrame(0x1, true, R"({"type":"data","data":")" + text + R"("})");
        } else {
            const std::string piece(c.fragment, 'x');
            for (std::size_t at = 0; at < size; at += c.fragment)
                frames += maskedFrame(at == 0 ? 0x1 : 0x0, at + c.fragment >= size, piece);
        }

        int fd = paster.stream().next_layer().native_handle();
        std::size_t sent = 0;
        std::thread sender([&] { sent = sendWhileTaken(fd, frames, 90s); });
        auto deadline = std::chrono::steady_clock::now() + 90s;
        auto times = pingUntil(other, server.pid(), [&] {
            std::error_code ec;
            return std::filesystem::file_size(dump, ec) >= arrives || std::chrono::steady_clock::now() > deadline;
        });
        sender.join();
        ASSERT_EQ(sent, frames.size());
        EXPECT_EQ(std::filesystem::file_size(dump), arrives);
        if (!decoded.empty()) {
            EXPECT_TRUE(readFile(dump) == decoded) << "the terminal got other bytes than were meant";
        }
        EXPECT_GT(times.answered, 5);
        EXPECT_EQ(times.lost, 0);
        // What the server did while a ping waited, in processor time, which a busy machine
        // does not lengthen as it lengthens the round trip: a few turns of the event loop, a
        // slice of the paste each. A read that copies all that came before it, or a copy or a
        // decoding of the whole message in one go, takes far longer. In user mode only: the
        // kernel's part, such as finding memory for an allocation, grows with what else the
        // machine does (one ping's wait took 121 ms of the server's time under the sanitizers
        // while the other lane of a whole run compiled).
        EXPECT_LT(times.mostRun, 100ms) << times.answered << " pings answered, the slowest in " << times.worst.count()
                                        << " ms";
    }
}

// Input for a program that does not read waits in the session, held to the input limit in
// memory, whatever the messages: a million tiny ones cost the bookkeeping of what the limit
// allows, no more. A run of resizes is one resize, its last, and an empty message is nothing
// to write: for these the client is read all along.
TEST(SessionFairness, QueuedTinyMessagesAreHeldToTheLimitInMemory) {
    struct tinyCase {
        const char* name;
        std::string payload;
        bool readToTheEnd;
    };
    const tinyCase cases[] = {
        {"resize", R"({"type":"resize","cols":80,"rows":24})", true},
        {"empty message", "", true},
        {"one byte", "x", false},
    };
    const long limitKb = 1024, slackKb = 4 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serverProcess server({"-shell", shellScript("no_reader.sh"), "-token", token});
        wsClient client(server.port());
        ASSERT_FALSE(client.open(token));
        ASSERT_NE(client.receiveUntil("[ready]").find("[ready]"), std::string::npos);
        // More than the terminal takes: what follows waits behind it.
        ASSERT_TRUE(client.send(std::string(64 * 1024, 'y')));
        ASSERT_TRUE(client.ping("in order"));
        ASSERT_TRUE(client.pongWithin()) << "at the pong, everything before it has been read";
        const long before = rssKb(server.pid());

        // Under AddressSanitizer, where memory is not checked, a tenth of the messages that are
        // read to the end show the same at a tenth of the cost: it reads each ten times slower.
        const int count = underAddressSanitizer() && c.readToTheEnd ? 100000 : 1000000;
        const std::string frame = maskedFrame(0x1, true, c.payload);
        std::string frames;
        frames.reserve(frame.size() * count);
        for (int i = 0; i < count; ++i) frames += frame;
        // Where the server must read on, the messages go until the last; where it need not,
        // until it reads no more.
        const int fd = client.stream().next_layer().native_handle();
        auto sent = sendWhileTaken(fd, frames, 120s, [&] { return !c.readToTheEnd && stoppedReading(fd, server.pid()); });
        if (c.readToTheEnd) {
            // What was sent last is read once nothing waits on either end, and the server sleeps.
            EXPECT_TRUE(eventually([&] {
                int unsent = -1;
                auto end = serverEndOf(fd);
                return ::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0 && end && end->unread == 0 &&
                       processState(server.pid()) == 'S';
            }, 60s)) << "the server did not read what was sent";
        }
        const long grown = rssKb(server.pid()) - before;
        // There, every message's freed buffer stays resident a while: memory tells nothing.
        if (!underAddressSanitizer()) {
            EXPECT_LE(grown, limitKb + slackKb) << sent / frame.size() << " messages taken";
        }
        if (c.readToTheEnd) EXPECT_EQ(sent, frames.size()) << "the server stopped reading resizes";
        else EXPECT_LT(sent, frames.size()) << "the server read every queued message";
    }
}

} // namespace fairness

} // namespace sessionTest
