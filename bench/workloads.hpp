#pragma once

// The workloads, each run in turn against a bare pseudo-terminal, the relay (the floor a
// server is held to) and brevalo, so that all three see the same machine at the same moment.

#include <cstdint>
#include <string>
#include <vector>

namespace brevalo::bench {

struct benchSettings {
    std::string server;  // the brevalo binary
    std::string relay;   // the brevalo_relay binary
    std::string shells;  // the directory of the workload shells
    std::string delayLine; // the brevalo_delay_line binary, for the slow links
    std::string workDir; // scratch: the data file; the shells' working directory
    std::string dataPath;
    std::uint64_t terminalBytes = 0; // what the terminal prints of the data file
    int runs = 5;        // throughput runs of each side
    int sessions = 8;    // at once
    int keystrokes = 1000;
    int starts = 50;
    int idleSessions = 100;
    std::vector<int> floods{1, 3, 7, 15}; // sessions flooding while one types
    int busyKeystrokes = 500;              // timed beside the floods, in each run
    int busyRuns = 2;                      // of each side, for each count of floods
    int modestSessions = 200;
    int modestKeystrokes = 300;
    // Over each slow link, sessions of each side in turn, each with:
    int linkSessions = 5;
    int idleEchoes = 10;    // keystrokes at the prompt, each timed to its echo
    int floodMs = 5000;     // how long the first flood runs before its Ctrl-C
    int flowMs = 2000;      // how long the second runs before a keystroke is typed into it
    int floodEchoes = 3;    // keystrokes typed into it, each timed to its echo
    int silenceMs = 1000;   // without output after the prompt: the output has stopped
};

// Printable lines and no '~', which marks the end. Gives what a terminal prints of it: its
// bytes, with each line feed turned into a carriage return and a line feed.
std::uint64_t writeDataFile(const std::string& path, std::uint64_t size);

// One figure of each side from each run or sample.
struct samples {
    std::vector<double> pty; // a bare pseudo-terminal: no server at all
    std::vector<double> relay;
    std::vector<double> brevalo;
};

struct throughputFigures {
    samples bytesPerSecond;
    samples cpuPer100MB;                   // the bare reader's own; each server's own
    std::vector<double> clientCpuPer100MB; // this program's, while it read from brevalo
    std::vector<double> clientBusy;        // the share of that run it spent on a CPU
    double bytesPerMessage = 0; // brevalo's messages
    double bytesPerRead = 0;    // the bare reader's reads
};
throughputFigures measureThroughput(const benchSettings& b, int sessions);

samples measureEcho(const benchSettings& b);  // microseconds from keystroke to echo
samples measureStart(const benchSettings& b); // milliseconds from connect to first byte

// A keystroke's echo in microseconds, while other sessions of the same server are busy.
struct busyFigures {
    std::vector<double> relayEcho, brevaloEcho;
    std::vector<double> relayCpu, brevaloCpu; // server CPU seconds per second, one a run
};
// Floods: K sessions print the data file over and over, read as fast as it comes.
busyFigures measureEchoWhileFlooding(const benchSettings& b, int floods);
// Many modest sessions, each redrawing about 2 KB every 100 ms.
busyFigures measureModestSessions(const benchSettings& b);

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
struct memoryResults {
    memoryFigures relay, brevalo;
};
memoryResults measureMemory(const benchSettings& b);

// How fast this program's client takes server frames apart, from memory: its own ceiling.
double clientCeilingBytesPerSecond();

} // namespace brevalo::bench
