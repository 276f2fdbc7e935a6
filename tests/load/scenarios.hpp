#pragma once

#include "harness.hpp"

#include <chrono>
#include <cstddef>

namespace brevalo::load {

// How hard each scenario pushes; the short form runs in CTest, the long one is for soak runs.
struct settings {
    int sessions;                   // concurrent echo sessions in each round
    int rounds;
    std::size_t bytesPerSession;    // echoed and checked, per session and round
    int flooders;                   // sessions whose client stops reading
    std::chrono::seconds floodWindow;
    int probes;                     // echo round trips timed beside the flood
    int faultRounds;                // malformed requests are spread over these
    int malformed;
    int backedUp;                   // sessions that leave while output or input is backed up, per way
    std::size_t pasteBytes;
    int jobs;
    int storms;                     // sessions that resize while their output floods
    int sequenceLength;
    int strangers;                  // connections without a token, trickling or idle
};

settings shortRun();
settings longRun();

report loadScenario(const settings& s);
report floodScenario(const settings& s);
report faultScenario(const settings& s);
report pasteScenario(const settings& s);
report jobScenario(const settings& s);
report resizeScenario(const settings& s);
report strangerScenario(const settings& s);

} // namespace brevalo::load
