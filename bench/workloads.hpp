#pragma once

// The workloads, each run against the server and against a bare pseudo-terminal (the limit)
// in turn, so that both sides see the same machine at the same moment.

#include <cstdint>
#include <string>
#include <vector>

namespace brevalo::bench {

struct benchSettings {
    std::string server;  // the brevalo binary
    std::string shells;  // the directory of the workload shells
    std::string workDir; // scratch: the data file; the shells' working directory
    std::string dataPath;
    std::uint64_t terminalBytes = 0; // what the terminal prints of the data file
    int runs = 5;        // throughput runs of each side
    int sessions = 8;    // at once
    int keystrokes = 1000;
    int starts = 50;
    int idleSessions = 100;
};

// Printable lines and no '~', which marks the end. Gives what a terminal prints of it: its
// bytes, with each line feed turned into a carriage return and a line feed.
std::uint64_t writeDataFile(const std::string& path, std::uint64_t size);

// One figure for the server and one for the limit from each run or sample.
struct samples {
    std::vector<double> brevalo;
    std::vector<double> limit;
};

struct throughputFigures {
    samples bytesPerSecond;
    samples cpuPer100MB;           // the server's own; the bare reader's own
    std::vector<double> clientCpuPer100MB; // this program's, while it read from the server
    std::vector<double> clientBusy;        // the share of the run it spent on a CPU
    double bytesPerMessage = 0; // the server's messages
    double bytesPerRead = 0;    // the bare reader's reads
};
throughputFigures measureThroughput(const benchSettings& b, int sessions);

samples measureEcho(const benchSettings& b);  // microseconds from keystroke to echo
samples measureStart(const benchSettings& b); // milliseconds from connect to first byte

struct memoryFigures {
    double kibPerSession = 0;
    double fdsPerSession = 0;
    double closeSeconds = 0; // until the server's fds and children are back where they were
    bool closed = false;     // whether they got there at all
    long kibLeft = 0;   // after the first round
    long kibGrowth = 0; // over a second round of as many sessions
    int fdsLeft = 0;
    int processesLeft = 0;
    int zombies = 0;
};
memoryFigures measureMemory(const benchSettings& b);

// How fast this program's client takes server frames apart, from memory: its own ceiling.
double clientCeilingBytesPerSecond();

} // namespace brevalo::bench
