// Start-up of the real binary: the banner, the options, exit statuses, the hidden token and
// the open-files limit.
#include "cli.hpp"
#include "clients.hpp"
#include "lowered_file_limit.hpp"
#include "server_process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

using namespace brevalo::test;

namespace startupTest { // this file's own: the tests are also built together, as one source

namespace {

// Must stay above usageText: objects at namespace scope in one source are initialised in order of
// definition, and usage() is given this string.
const std::string binary = BREVALO_BINARY;

// The listing's exact bytes are pinned by the parser's unit tests.
const std::string usageText = brevalo::usage(binary);

// regex_match has to cover the whole string, so a longer token, upper-case digits or the
// "(missing)" of lineValue all fail.
bool isRandomToken(const std::string& token) {
    return std::regex_match(token, std::regex("[0-9a-f]{32}"));
}

// The value of the banner line that starts with prefix; "(missing)" when there is none.
std::string lineValue(const std::string& banner, const std::string& prefix) {
    std::istringstream lines(banner);
    // The first matching line wins and the rest of it is returned untouched, so callers put the
    // colon and space in the prefix. A line with nothing after the prefix gives "", which stays
    // distinct from a missing line.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(prefix)) return line.substr(prefix.size());
    return "(missing)";
}

// Creating an IPv6 socket can succeed on a machine where ::1 is not configured, so the probe also
// binds to it. The port stays 0 from the zeroed address, which lets the kernel pick a free one.
bool hasIpv6Loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// The status of GET /health, or -1 when nothing answers.
int healthStatus(const std::string& address, int port) {
    // A connection error becomes -1 instead of ending the test, so this can be polled while a
    // server is still starting.
    try {
        rawConnection connection(address, port);
        if (!connection.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n")) return -1;
        auto res = connection.readResponse();
        return res ? res->result_int() : -1;
    } catch (const boost::system::system_error&) {
        return -1;
    }
}

// The process's command line, one argument an element.
std::vector<std::string> commandLine(pid_t pid) {
    // The kernel ends each argument with a NUL. Splitting on it keeps spaces and empty arguments
    // intact, and the last NUL adds no extra element.
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> args;
    for (std::string arg; std::getline(file, arg, '\0');) args.push_back(arg);
    return args;
}

} // namespace

TEST(StartupBanner, DefaultsGiveSixLinesInOrder) {
    // The banner is out before the listener opens, so it is whole even if 8022 is taken.
    auto banner = bannerOf({}, {{"HOME", "/some/dir"}, {"SHELL", "/bin/sh"}});
    std::istringstream in(banner);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Fatal on purpose: the checks below index lines[0] to lines[5].
    ASSERT_EQ(lines.size(), 6u) << banner;
    // getline accepts a last line without a newline, so the final newline needs its own check.
    ASSERT_TRUE(banner.ends_with("\n")) << banner;
    EXPECT_EQ(lines[0], "brevalo 0.2.0");
    EXPECT_EQ(lines[1], "listening on http://127.0.0.1:8022");
    ASSERT_TRUE(lines[2].starts_with("token: ")) << lines[2];
    // 7 is the length of "token: ".
    EXPECT_TRUE(isRandomToken(lines[2].substr(7))) << lines[2];
    EXPECT_EQ(lines[3], "root: /some/dir");
    EXPECT_EQ(lines[4], "shell: /bin/sh");
    EXPECT_EQ(lines[5], "open / in your browser");
}

TEST(StartupBanner, SettingsFromOptionsAndEnvironment) {
    // A marker for the table, not an expected value: rows with it are checked by shape, as the
    // token differs from run to run.
    const std::string random = "(random)";
    struct bannerCase {
        std::vector<std::string> args;
        environmentChanges env;
        std::string prefix;
        std::string expected;
    };
    const environmentChanges home{{"HOME", "/some/dir"}, {"SHELL", "/bin/dash"}};
    // The rows pin these rules: an empty option value falls back as if the option were absent
    // (-root= gives HOME's /some/dir); one dash or two are the same; only the first = splits, so
    // --token=a=b c gives "a=b c"; and parsing stops at the first plain argument or at --, so in
    // "x -token abc" the token is still random, and in the last row abc stands and def is never
    // read.
    const bannerCase cases[] = {
        {{}, {{"HOME", std::nullopt}}, "root: ", "/"},
        {{}, {{"HOME", ""}}, "root: ", "/"},
        {{"-root", "/srv/work"}, home, "root: ", "/srv/work"},
        {{"-root="}, home, "root: ", "/some/dir"},
        {{}, {{"SHELL", std::nullopt}}, "shell: ", "sh"},
        {{}, {{"SHELL", ""}}, "shell: ", "sh"},
        {{"--shell", "/bin/bash"}, home, "shell: ", "/bin/bash"},
        {{"-shell", ""}, home, "shell: ", "/bin/dash"},
        {{}, home, "token: ", random},
        {{"-token="}, home, "token: ", random},
        {{"--token", "abc"}, home, "token: ", "abc"},
        {{"-token=abc"}, home, "token: ", "abc"},
        {{"--token=a=b c"}, home, "token: ", "a=b c"},
        {{"x", "-token", "abc"}, home, "token: ", random},
        {{"--", "-token", "abc"}, home, "token: ", random},
        {{"-token", "abc", "x", "-token", "def"}, home, "token: ", "abc"},
    };
    for (const auto& c : cases) {
        // An ephemeral port keeps these starts off 8022; it goes first, as parsing may stop early.
        std::vector<std::string> args{"-listen", "127.0.0.1:0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto banner = bannerOf(args, c.env);
        auto value = lineValue(banner, c.prefix);
        SCOPED_TRACE(banner);
        if (c.expected == random)
            EXPECT_TRUE(isRandomToken(value)) << value;
        else
            EXPECT_EQ(value, c.expected);
        // The banner repeats the address as it was given, not the port the kernel chose, so port 0
        // is shown as 0.
        EXPECT_EQ(lineValue(banner, "listening on "), "http://127.0.0.1:0");
    }
}

// Both starts get identical arguments, so a token built from a constant or from the options would
// come out equal and fail.
TEST(StartupBanner, RandomTokenIsFreshOnEveryStart) {
    auto first = lineValue(bannerOf({"-listen", "127.0.0.1:0"}), "token: ");
    auto second = lineValue(bannerOf({"-listen", "127.0.0.1:0"}), "token: ");
    ASSERT_TRUE(isRandomToken(first)) << first;
    EXPECT_NE(first, second);
}

TEST(StartupExit, HelpAndOptionErrorsGoToStandardError) {
    struct exitCase {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    // Help exits with 0 and option errors with 2, both with the usage text on standard error. An
    // unknown or incomplete option is named with one dash however it was typed (--root is reported
    // as -root), while bad syntax quotes the argument whole. -tok shows that a shortened name is
    // not accepted for -token.
    const exitCase cases[] = {
        {{"-h"}, 0, usageText},
        {{"-help"}, 0, usageText},
        {{"--help"}, 0, usageText},
        {{"-token", "abc", "-h"}, 0, usageText},
        {{"-x"}, 2, "flag provided but not defined: -x\n" + usageText},
        {{"-tok", "abc"}, 2, "flag provided but not defined: -tok\n" + usageText},
        {{"-token"}, 2, "flag needs an argument: -token\n" + usageText},
        {{"-listen", "127.0.0.1:0", "--root"}, 2, "flag needs an argument: -root\n" + usageText},
        {{"---token=abc"}, 2, "bad flag syntax: ---token=abc\n" + usageText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto run = runBrevalo(c.args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        // An empty standard output also proves that the banner is not printed when parsing ends
        // the run.
        EXPECT_EQ(run.out, "");
    }
}

TEST(StartupExit, BusyAddressPrintsBannerThenServerError) {
    // Has to stay alive to the end of the test: it holds the port that the second start collides
    // with.
    serverProcess first;
    auto listen = "127.0.0.1:" + std::to_string(first.port());
    // Token, HOME and SHELL are all fixed so that the whole banner can be compared as one string.
    auto second = runBrevalo({"-listen", listen, "-token", "abc"}, {{"HOME", "/h"}, {"SHELL", "/bin/sh"}});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "brevalo 0.2.0\n"
                          "listening on http://" + listen + "\n"
                          "token: abc\n"
                          "root: /h\n"
                          "shell: /bin/sh\n"
                          "open / in your browser\n");
    EXPECT_EQ(second.err, "server error: listen tcp " + listen + ": bind: address already in use\n");
    // The first one is unharmed.
    EXPECT_EQ(healthStatus("127.0.0.1", first.port()), 200);
}

TEST(StartupExit, UnusableListenAddressIsAServerError) {
    auto run = runBrevalo({"-listen", "no-port-here"});
    EXPECT_EQ(run.status, 1);
    // Six newlines mean the full banner came out before the address was rejected.
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 6) << run.out;
    EXPECT_TRUE(run.err.starts_with("server error: ")) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    // Together with the check above, one newline at the very end means the error is a single line.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// A port is a decimal number from 0 to 65535. Anything else would be read some other way
// (99999 as 99999 mod 65536, a service name from /etc/services, where there is one), and
// the banner would name a port the server is not on.
TEST(StartupExit, PortThatIsNotADecimalNumberIsAServerError) {
    const std::string hosts[] = {"127.0.0.1", "", "[::1]"};
    const std::string ports[] = {"99999", "65536", "-1", "1e3", "", "http", "+80", " 80", "0x50", "8022 ",
                                 "4294967297", "080808"};
    for (const auto& host : hosts) {
        for (const auto& port : ports) {
            const auto listen = host + ":" + port;
            SCOPED_TRACE(listen);
            auto run = runBrevalo({"-listen", listen, "-token", "abc"}, {{"HOME", "/h"}, {"SHELL", "/bin/sh"}});
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(lineValue(run.out, "listening on "), "http://" + listen);
            EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 6) << run.out;
            EXPECT_EQ(run.err, "server error: listen tcp: address " + listen + ": invalid port\n");
        }
    }
}

TEST(StartupListen, PortsAtTheEndsOfTheRangeAreTaken) {
    // 0 asks for any free port; 65535 may be busy, which is another failure.
    for (std::string port : {"0", "00", "65535"}) {
        SCOPED_TRACE(port);
        auto run = runUntilServing({"-listen", "127.0.0.1:" + port});
        EXPECT_EQ(run.err.find("invalid port"), std::string::npos) << run.err;
        EXPECT_EQ(lineValue(run.out, "listening on "), "http://127.0.0.1:" + port);
    }
}

TEST(StartupExit, BannerToAClosedPipeDoesNotStopTheServer) {
    // Standard output is a pipe nobody reads any more: writing the banner raises SIGPIPE.
    int out[2];
    // Close-on-exec keeps both original descriptors out of the server. The copy that dup2 makes as
    // descriptor 1 does not carry the flag, so it survives the exec.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[0]);
    // The banner cannot be read in this test, so the port has to be known before the start.
    const int port = freePort();
    std::vector<std::string> args{binary, "-listen", "127.0.0.1:" + std::to_string(port), "-token", "t"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn. The
    // list has to end with a null pointer.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // Checked only after the file actions and the pipe are released, so a failed spawn leaks
    // neither.
    ASSERT_EQ(rc, 0);

    // A server killed by the signal stays a zombie until waitpid below, so the wait can end early
    // instead of running to its limit. The next line then tells the two outcomes apart.
    EXPECT_TRUE(eventually([&] { return healthStatus("127.0.0.1", port) == 200 || isZombie(pid); }));
    EXPECT_EQ(healthStatus("127.0.0.1", port), 200);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // SIGKILL is this test's own doing. Any other signal, such as SIGPIPE, means the server had
    // died before the kill.
    EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) != SIGKILL) << "ended by signal " << WTERMSIG(status);
}

TEST(StartupListen, EmptyHostServesEveryLocalAddress) {
    serverProcess server({}, {}, "");
    EXPECT_EQ(server.bannerValue("listening on "), "http://:" + std::to_string(server.port()));
    EXPECT_EQ(healthStatus("127.0.0.1", server.port()), 200);
    // The same server must answer on both address families, but IPv6 can be tried only where the
    // machine has it.
    if (hasIpv6Loopback()) {
        EXPECT_EQ(healthStatus("::1", server.port()), 200);
    }
}

TEST(StartupListen, BracketedIpv6Host) {
    if (!hasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
    serverProcess server({}, {}, "[::1]");
    // The option and the banner carry the brackets; the address passed to healthStatus below does
    // not.
    EXPECT_EQ(server.bannerValue("listening on "), "http://[::1]:" + std::to_string(server.port()));
    EXPECT_EQ(healthStatus("::1", server.port()), 200);
}

TEST(StartupToken, HiddenFromTheCommandLine) {
    const std::string secret = "SECRETVALUE";
    struct hideCase {
        std::vector<std::string> args;
        std::size_t secretAt; // index in the command line of the argument that held the secret
    };
    // The command line is: binary, -listen, 127.0.0.1:PORT, then these.
    const hideCase cases[] = {
        {{"-token", secret}, 4},
        {{"--token=" + secret}, 3},
        {{"-root", "/tmp", "-token=" + secret, "-shell", "/bin/sh"}, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        serverProcess server(c.args);
        EXPECT_EQ(server.token(), secret);

        // Rebuilds the command line as it was at the start, to compare with what /proc shows once
        // the server is running.
        std::vector<std::string> expected{binary, "-listen", "127.0.0.1:" + std::to_string(server.port())};
        expected.insert(expected.end(), c.args.begin(), c.args.end());
        auto actual = commandLine(server.pid());
        // Fatal because the loop uses the same index in both lists. It also proves that blanking
        // neither removes nor splits an argument.
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < actual.size(); ++i) {
            if (i != c.secretAt) {
                EXPECT_EQ(actual[i], expected[i]);
                continue;
            }
            // The option stays visible; only its value is blanked.
            auto value = actual[i].substr(expected[i].size() - secret.size());
            // The secret is the tail of its argument. For --token=SECRETVALUE, 19 characters, the
            // first 8 must be unchanged and the last 11 blank; for a separate value the unchanged
            // part is empty.
            EXPECT_EQ(actual[i].substr(0, expected[i].size() - secret.size()),
                      expected[i].substr(0, expected[i].size() - secret.size()));
            EXPECT_EQ(value.find_first_not_of(' '), std::string::npos) << actual[i];
        }
    }
}

namespace {

// The soft and hard "Max open files" of a process, as /proc shows them.
std::pair<std::string, std::string> openFilesLimit(pid_t pid) {
    std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
    for (std::string line; std::getline(limits, line);) {
        if (!line.starts_with("Max open files")) continue;
        // The row's name contains spaces itself, so it is cut off before the columns are read by
        // whitespace. The values stay strings because /proc may show the word "unlimited".
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft, hard;
        fields >> soft >> hard;
        return {soft, hard};
    }
    // Two empty strings when the file cannot be read or has no such row; they fail the comparison
    // with the expected hard limit.
    return {};
}

} // namespace

TEST(StartupLimits, ServerRaisesOpenFilesLimitButShellsKeepTheStartingOne) {
    rlimit current{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &current), 0);
    if (current.rlim_max < 64) GTEST_SKIP() << "hard limit too low to lower";
    // The soft limit must be below the hard one, or raising it would not show. A hard limit of
    // 4096 gives 1000, and one of 512 gives 256.
    const rlim_t soft = current.rlim_max > 1024 ? 1000 : current.rlim_max / 2;

    std::unique_ptr<serverProcess> server;
    {
        // A process inherits its limits when it is started, so the server has to be created inside
        // this block. The pointer is declared outside so that the server outlives it.
        loweredFileLimit lowered(soft);
        ASSERT_TRUE(lowered.ok());
        server = std::make_unique<serverProcess>(
            std::vector<std::string>{"-shell", BREVALO_TEST_SHELLS "/print_file_limit.sh", "-token", "t"});
    }
    auto [serverSoft, serverHard] = openFilesLimit(server->pid());
    EXPECT_EQ(serverHard, std::to_string(current.rlim_max));
    // Equal values mean the server raised its soft limit all the way to the hard one.
    EXPECT_EQ(serverSoft, serverHard);

    wsClient client(server->port());
    ASSERT_FALSE(client.open("t"));
    // The closing bracket marks the end of the number, so the output is not examined with only
    // some of its digits received.
    auto out = client.receiveUntil("]");
    // The shell must report the lowered value the server was started with, such as 1000, and not
    // the raised one it would inherit by default.
    EXPECT_NE(out.find("open files [" + std::to_string(soft) + "]"), std::string::npos) << out;
    client.close();
}

} // namespace startupTest
