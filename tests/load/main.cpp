// The load-and-fault program: the real server, on a free loopback port, under many sessions
// and misbehaving clients. Each scenario starts a server of its own, drives it from one
// thread, prints what it saw, and checks that the server lets go of every shell, descriptor
// and thread it took.
//
//   brevalo_load                 the short form (CTest runs it): about half a minute
//   brevalo_load --long          the soak form: 1,000 sessions at once, longer floods, more
//                                faults; several minutes
//   brevalo_load --only NAME     one scenario: load, flood, faults, paste, jobs, resize,
//                                strangers
//   brevalo_load --server PATH   against another build of the server, such as an older one,
//                                for figures from before a change beside those from after it
//
// It exits with 0 when every scenario passed, 1 when one did not.

#include "scenarios.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace brevalo::load;

namespace {

struct scenario {
    const char* name;
    report (*run)(const settings&);
};

constexpr scenario scenarios[] = {
    {"load", loadScenario},   {"flood", floodScenario}, {"faults", faultScenario},
    {"paste", pasteScenario}, {"jobs", jobScenario},    {"resize", resizeScenario},
    {"strangers", strangerScenario},
};

// Every session takes a descriptor here; a thousand of them need more than the usual 1,024.
rlim_t raiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

int usage() {
    std::fprintf(stderr, "usage: brevalo_load [--long] [--only load|flood|faults|paste|jobs|resize|strangers]"
                         " [--server PATH]\n");
    return 2;
}

} // namespace

namespace brevalo::load {

settings shortRun() {
    return {.sessions = 200, .rounds = 3, .bytesPerSession = 16 * 1024, .flooders = 4, .floodWindow = 3s,
            .probes = 50, .faultRounds = 5, .malformed = 1000, .backedUp = 2, .pasteBytes = 50 * 1000 * 1000, .jobs = 10,
            .storms = 4, .sequenceLength = 100000, .strangers = 200};
}

settings longRun() {
    return {.sessions = 1000, .rounds = 5, .bytesPerSession = 64 * 1024, .flooders = 16, .floodWindow = 20s,
            .probes = 400, .faultRounds = 20, .malformed = 10000, .backedUp = 10, .pasteBytes = 50 * 1000 * 1000, .jobs = 50,
            .storms = 16, .sequenceLength = 1000000, .strangers = 1000};
}

} // namespace brevalo::load

int main(int argc, char** argv) {
    settings s = shortRun();
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--long") == 0)
            s = longRun();
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
        else if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc)
            useServer(argv[++i]);
        else
            return usage();
    }

    auto files = raiseFileLimit();
    // A session costs this program one descriptor and the server three.
    if (files < static_cast<rlim_t>(3 * s.sessions + 100)) {
        std::fprintf(stderr, "the open-files limit (%lu) is too low for %d sessions\n",
                     static_cast<unsigned long>(files), s.sessions);
        return 1;
    }

    std::vector<std::string> failed;
    int ran = 0;
    for (const auto& sc : scenarios) {
        if (!only.empty() && only != sc.name) continue;
        ++ran;
        // Caught, so that the stack unwinds and the scenario's server is killed on the way.
        try {
            if (!sc.run(s).passed()) failed.push_back(sc.name);
        } catch (const std::exception& e) {
            std::printf("  FAULT: %s\n", e.what());
            failed.push_back(sc.name);
        }
    }
    if (ran == 0) return usage();
    if (failed.empty()) {
        std::printf("all %d scenarios passed\n", ran);
        return 0;
    }
    std::printf("failed:");
    for (const auto& name : failed) std::printf(" %s", name.c_str());
    std::printf("\n");
    return 1;
}
