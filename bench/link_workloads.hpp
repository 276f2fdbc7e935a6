#pragma once

// Over a slow link: what the user at the far end meets when a flood of output runs in the
// shell, through the relay and through brevalo, sessions of each in turn. A sender that keeps
// the link full cannot do better than one round trip plus a full bottleneck queue: what is in
// flight must still arrive.

#include "slow_link.hpp"
#include "workloads.hpp"

#include <vector>

namespace brevalo::bench {

// The figures of one server, from all its sessions.
struct linkSide {
    std::vector<double> ctrlCMs;          // from the Ctrl-C to the last byte of output, one a session
    std::vector<double> bytesAfterCtrlC;  // what came after the Ctrl-C, one a session
    std::vector<double> floodEchoMs;      // a keystroke typed into a flood, to its echo
    std::vector<double> megabitsPerSecond; // the flood's terminal output, one a session
    std::vector<double> idleEchoMs;       // a keystroke at the prompt, to its echo
    std::vector<double> unsentBytes;      // the server's socket during the flood, every 10 ms
};

struct linkFigures {
    linkShape shape;
    std::vector<double> bareRoundTripMs; // the link alone: a byte echoed by a bare socket
    linkSide relay, brevalo;
    int floorMs() const { return shape.roundTripMs + bottleneckQueueMs; }
};

// Throws linkUnavailable when the link cannot be made here.
linkFigures measureLink(const benchSettings& b, const linkShape& shape);

} // namespace brevalo::bench
