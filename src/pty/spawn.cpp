#include "pty/spawn.hpp"

#include "pty/file_limit.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <unordered_set>

namespace brevalo::pty {

using boost::system::error_code;

namespace {

error_code lastError() { return {errno, boost::system::system_category()}; }

// posix_spawn's two option records, destroyed on every path.
struct spawnOptions {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    spawnOptions() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~spawnOptions() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    spawnOptions(const spawnOptions&) = delete;
    spawnOptions& operator=(const spawnOptions&) = delete;
};

// The child runs these in order, after setsid: as a session leader without a terminal,
// it takes the first terminal it opens as its controlling terminal.
void describeChild(spawnOptions& o, const char* terminalPath, const std::string& directory) {
    posix_spawn_file_actions_addclosefrom_np(&o.actions, 3);
    posix_spawn_file_actions_addchdir_np(&o.actions, directory.c_str());
    posix_spawn_file_actions_addopen(&o.actions, 0, terminalPath, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&o.actions, 0, 1);
    posix_spawn_file_actions_adddup2(&o.actions, 0, 2);

    // Every signal back to its default: the server and the relay ignore SIGPIPE, and whoever
    // started them may have ignored others. sigfillset leaves out the two real-time signals that the C
    // library keeps for itself, and posix_spawn ignores those in the child unless they are in
    // this set; an ignored signal stays ignored across exec, in the shell and all it starts.
    sigset_t all, none;
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&o.attributes, &all);
    posix_spawnattr_setsigmask(&o.attributes, &none);
    posix_spawnattr_setflags(&o.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

} // namespace

boost::system::result<spawnedTerminal> spawnOnNewTerminal(const command& cmd) {
    uniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) return lastError();
    char terminalPath[128];
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return lastError();
    if (int rc = ::ptsname_r(master.get(), terminalPath, sizeof terminalPath); rc != 0)
        return error_code{rc, boost::system::system_category()};

    spawnOptions options;
    describeChild(options, terminalPath, cmd.directory);
    std::vector<char*> argv{const_cast<char*>(cmd.program.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : cmd.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    pid_t pid = -1;
    int rc;
    {
        originalFileLimit limit;
        rc = ::posix_spawnp(&pid, cmd.program.c_str(), &options.actions, &options.attributes,
                            argv.data(), envp.data());
    }
    if (rc != 0) return error_code{rc, boost::system::system_category()};
    return spawnedTerminal{std::move(master), pid};
}

std::vector<std::string> mergeEnvironment(const char* const* environment, const std::string& extra) {
    auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string_view> entries;
    for (auto e = environment; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
    entries.emplace_back(extra);

    // Walk from the end so that the last value of each name is the one kept.
    std::unordered_set<std::string_view> seen;
    std::vector<std::string> merged;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (seen.insert(nameOf(*it)).second) merged.emplace_back(*it);
    return {merged.rbegin(), merged.rend()};
}

} // namespace brevalo::pty
