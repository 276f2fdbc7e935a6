// brevalo_bench: brevalo on loopback against the relay, the floor any terminal server is
// held to, and against a bare pseudo-terminal, in one run.
//
//   brevalo_bench            the full run; prints one Markdown table and the verdict
//   brevalo_bench --quick    small sizes, a few seconds: fails only if a workload fails
//   --json FILE              also writes every figure, for plot.py
//   --server PATH            another build of the server (or a script that runs it under a profiler)
//   --relay PATH             another build of the relay (or such a script)
//   --only NAME              one workload: ceiling, throughput, sessions, echo, start, memory,
//                            floods (echo while 1, 3, 7, 15 sessions flood), modest (200 sessions
//                            redrawing 2 KB every 100 ms, and one typing) or links (a flood and
//                            its Ctrl-C over three slow links; needs root)
//   --runs N                 throughput runs, and sessions over each link, of each side (5; 1
//                            with --quick)
#include "link_workloads.hpp"
#include "system.hpp"
#include "workloads.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sched.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

using namespace brevalo::bench;

namespace {

// Gives the q-th quantile, q from 0 to 1, by sorting its own copy and interpolating between the
// two samples nearest the wanted position. For 10, 20, 30, 40 and q = 0.5 the position is 1.5, so
// the result is 20 + 10 × 0.5 = 25. With q = 0 it is the minimum and with q = 1 the maximum, which
// the range helpers rely on.
double quantile(std::vector<double> v, double q) {
    // Without samples there is no quantile, and size() - 1 would wrap around. NaN prints as "nan",
    // and as every ordered comparison with it is false, a target judged on it counts as missed.
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    auto at = q * static_cast<double>(v.size() - 1);
    auto low = static_cast<std::size_t>(at);
    // At q = 1, or with one sample, low is already the last index; the clamp keeps the neighbour
    // inside the vector, and the interpolation then adds nothing.
    auto high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}
double median(const std::vector<double>& v) { return quantile(v, 0.5); }

// Fixed-point text with the given number of decimals. snprintf cuts anything longer than the
// buffer, so the result is at most 63 characters.
std::string number(double x, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

// A median with the range of the runs behind it.
std::string withRange(const std::vector<double>& v, int decimals, double scale = 1) {
    // The scale applies to the finished quantiles, not to the samples, which gives the same
    // numbers for a positive factor; 1e-6 turns bytes per second into MB/s.
    return number(median(v) * scale, decimals) + " (" + number(quantile(v, 0) * scale, decimals) + "–" +
           number(quantile(v, 1) * scale, decimals) + ")";
}

// A median with the middle half of the samples behind it.
std::string withQuartiles(const std::vector<double>& v, int decimals) {
    return number(median(v), decimals) + " (" + number(quantile(v, 0.25), decimals) + "–" +
           number(quantile(v, 0.75), decimals) + ")";
}

// Each run of brevalo beside the relay's run next to it: both saw the same machine.
std::vector<double> pairedRatios(const std::vector<double>& mine, const std::vector<double>& floor) {
    // Pairs by index, so both vectors must be in run order; runs without a partner are left out.
    // The median of these ratios can differ from the ratio of the medians: 50, 100, 90 against 50,
    // 100, 100 gives ratios 1, 1, 0.9 with median 1, while the medians 90 and 100 would give 0.9.
    std::vector<double> ratios;
    for (std::size_t i = 0; i < mine.size() && i < floor.size(); ++i) ratios.push_back(mine[i] / floor[i]);
    return ratios;
}

// Only the plus has to be added, since number() prints a minus by itself. Zero gets a plus.
std::string signedNumber(double x, int decimals) { return (x >= 0 ? "+" : "") + number(x, decimals); }

// One line of a printed table, its cells already formatted. A row that is judged has a target
// ending in ✓ or ✗, which is how main counts targets; a row without that mark only informs. The
// workload cell also names the row in the list of missed targets.
struct row {
    std::string workload, pty, relay, brevalo, against, target;
};

// Three decimals whatever the unit, and "[]" for no samples.
std::string jsonArray(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        out += number(v[i], 3);
    }
    return out + "]";
}

// What the steps in main have gathered. An empty optional or vector means that the workload was
// not chosen or did not finish, and both the table and the JSON then leave it out. floods and
// links grow one entry at a time, so entries measured before a failure are still reported.
struct results {
    std::optional<throughputFigures> one, many;
    std::optional<samples> echo, start;
    std::optional<memoryResults> memory;
    std::vector<std::pair<int, busyFigures>> floods; // by the number of flooding sessions
    std::optional<busyFigures> modest;
    std::vector<linkFigures> links;
    std::string linksSkipped; // why, when they could not be made here
    // Zero stands for not measured; the table shows the ceiling only when it is above that.
    double ceiling = 0;
    std::vector<std::string> failures;
};

// Adds an s unless n is exactly 1: "1 session", "0 sessions", "15 sessions".
std::string counted(int n, const std::string& what) { return std::to_string(n) + " " + what + (n == 1 ? "" : "s"); }
std::string sessionsLabel(int sessions) { return counted(sessions, "session"); }

std::string leftOver(const memoryFigures& m) {
    return std::to_string(m.fdsLeft) + " fds, " + std::to_string(m.processesLeft) + " processes, " +
           std::to_string(m.zombies) + " zombies";
}

// Fewer descriptors than before passes, so fdsLeft may be negative, while processes and zombies
// must be exactly zero. closed must hold too, whatever the counts say. It decides a target for
// brevalo in the table, and the exit status for both servers in main.
bool leftNothing(const memoryFigures& m) {
    return m.closed && m.fdsLeft <= 0 && m.processesLeft == 0 && m.zombies == 0;
}

// The table, and the targets brevalo missed. Every target is stated against the relay.
std::vector<row> tableRows(const results& r, const benchSettings& b, std::vector<std::string>& missed) {
    std::vector<row> rows;
    // Judged rows go through here, so that the mark and the missed list agree: each ✗ adds exactly
    // one name to missed. The mark must stay the last thing in the target cell, and the workload
    // must be read before the row is moved away.
    auto add = [&](row x, bool met) {
        x.target += met ? " ✓" : " ✗";
        if (!met) missed.push_back(x.workload);
        rows.push_back(std::move(x));
    };
    // Adds a speed row and a CPU row for one number of sessions. The verdict rests on the median
    // of the paired ratios, not on the medians shown in the relay and brevalo columns; the bare
    // pseudo-terminal is shown but never judged.
    auto throughput = [&](const throughputFigures& f, int sessions) {
        auto label = sessionsLabel(sessions);
        const auto& speed = f.bytesPerSecond;
        auto ratios = pairedRatios(speed.brevalo, speed.relay);
        add({"throughput, " + label + " (MB/s)", withRange(speed.pty, 0, 1e-6), withRange(speed.relay, 0, 1e-6),
             withRange(speed.brevalo, 0, 1e-6), "× " + withRange(ratios, 2), "≥ 0.95 × relay"},
            median(ratios) >= 0.95);
        // Less CPU is better, so the bound is an upper one here: a ratio of 1.10 passes and 1.20
        // does not.
        const auto& cpu = f.cpuPer100MB;
        auto cpuRatios = pairedRatios(cpu.brevalo, cpu.relay);
        add({"server CPU s per 100 MB, " + label + " (pty: its reader)", withRange(cpu.pty, 3), withRange(cpu.relay, 3),
             withRange(cpu.brevalo, 3), "× " + withRange(cpuRatios, 2), "≤ 1.15 × relay"},
            median(cpuRatios) <= 1.15);
    };
    if (r.one) throughput(*r.one, 1);
    if (r.many) throughput(*r.many, b.sessions);
    if (r.echo) {
        const auto& e = *r.echo;
        // Echo is judged by the difference in microseconds from the relay, not by a ratio, so the
        // allowance stays the same however fast the relay answers. A relay p50 of 40 µs allows
        // brevalo 45 µs.
        double p50 = quantile(e.brevalo, 0.5), relay50 = quantile(e.relay, 0.5);
        double p99 = quantile(e.brevalo, 0.99), relay99 = quantile(e.relay, 0.99);
        add({"echo p50, " + std::to_string(b.keystrokes) + " keystrokes (µs)", withQuartiles(e.pty, 1),
             withQuartiles(e.relay, 1), withQuartiles(e.brevalo, 1), signedNumber(p50 - relay50, 1) + " µs",
             "≤ relay + 5 µs"},
            p50 <= relay50 + 5);
        // The p99 rests on few samples: with 100 of them the position is 0.99 × 99 = 98.01, so it
        // is the second largest plus a hundredth of the step to the largest.
        add({"echo p99 (µs)", number(quantile(e.pty, 0.99), 1), number(relay99, 1), number(p99, 1),
             signedNumber(p99 - relay99, 1) + " µs", "≤ relay + 20 µs"},
            p99 <= relay99 + 20);
    }
    if (r.start) {
        const auto& s = *r.start;
        double mine = median(s.brevalo), relay = median(s.relay);
        add({"start, connect to first byte, " + std::to_string(b.starts) + " starts (ms)", withQuartiles(s.pty, 2),
             withQuartiles(s.relay, 2), withQuartiles(s.brevalo, 2), signedNumber(mine - relay, 2) + " ms",
             "≤ relay + 0.2 ms"},
            mine <= relay + 0.2);
    }
    if (r.memory) {
        const auto& relay = r.memory->relay;
        const auto& mine = r.memory->brevalo;
        auto idle = std::to_string(b.idleSessions);
        add({"RSS per idle session, " + idle + " sessions (KiB)", "—", number(relay.kibPerSession, 1),
             number(mine.kibPerSession, 1), signedNumber(mine.kibPerSession - relay.kibPerSession, 1) + " KiB",
             "≤ relay + 1 KiB"},
            mine.kibPerSession <= relay.kibPerSession + 1);
        // Shows what remains after the sessions closed, and in brackets the growth figure with its
        // sign, so that memory kept once can be told from memory that keeps growing.
        auto left = [](const memoryFigures& m) {
            return std::to_string(m.kibLeft) + " (a second round: " + signedNumber(static_cast<double>(m.kibGrowth), 0) +
                   ")";
        };
        // An absolute limit on brevalo's own figure: the relay's value and the difference are
        // shown for comparison and have no part in the verdict.
        add({"RSS left after all " + idle + " closed (KiB)", "—", left(relay), left(mine),
             signedNumber(static_cast<double>(mine.kibLeft - relay.kibLeft), 0) + " KiB", "≤ 256 KiB"},
            mine.kibLeft <= 256);
        add({"fds per idle session", "—", number(relay.fdsPerSession, 2), number(mine.fdsPerSession, 2),
             signedNumber(mine.fdsPerSession - relay.fdsPerSession, 2), "≤ 3, as before"},
            mine.fdsPerSession <= 3);
        // closeSeconds is shown as a time only if everything had gone; otherwise the cell says
        // that the wait ran out.
        auto closing = [](const memoryFigures& m) { return m.closed ? number(m.closeSeconds * 1e3, 1) : "not within 10 s"; };
        // closed is tested as well as the time, so a server that never let go cannot pass on its
        // closeSeconds alone. The limit of 0.1 s is the 100 ms in the target cell.
        add({"all " + idle + " closed: fds and shells gone (ms)", "—", closing(relay), closing(mine),
             signedNumber((mine.closeSeconds - relay.closeSeconds) * 1e3, 1) + " ms", "≤ 100 ms, as before"},
            mine.closed && mine.closeSeconds <= 0.1);
        // Only brevalo's remains decide this target; the relay's are judged at the end of main,
        // where they can fail the whole run.
        add({"left over after closing", "—", leftOver(relay), leftOver(mine), "—", "nothing"}, leftNothing(mine));
    }
    for (const auto& [k, f] : r.floods) {
        auto label = "echo while " + sessionsLabel(k) + " flood";
        double relay50 = quantile(f.relayEcho, 0.5), mine50 = quantile(f.brevaloEcho, 0.5);
        double relay99 = quantile(f.relayEcho, 0.99), mine99 = quantile(f.brevaloEcho, 0.99);
        add({label + ": p50 (µs)", "—", number(relay50, 0), number(mine50, 0), "× " + number(mine50 / relay50, 2),
             "≤ relay"},
            mine50 <= relay50);
        // The largest sample stands beside the p99 because a single long stall hardly moves a
        // quantile.
        auto withMax = [](const std::vector<double>& v) {
            return number(quantile(v, 0.99), 0) + " (max " + number(quantile(v, 1), 0) + ")";
        };
        // Seven flooding sessions carry the stricter target: with a relay p99 of 800 µs brevalo
        // may take 400 µs there, and 800 µs at the other counts. The text of the target below
        // tests k in the same way, and the two must change together.
        double limit = k == 7 ? 0.5 : 1;
        add({label + ": p99 (µs)", "—", withMax(f.relayEcho), withMax(f.brevaloEcho),
             "× " + number(mine99 / relay99, 2), k == 7 ? "≤ 0.5 × relay" : "≤ relay"},
            mine99 <= limit * relay99);
    }
    if (r.modest) {
        const auto& f = *r.modest;
        auto label = std::to_string(b.modestSessions) + " modest sessions";
        // CPU is compared run by run, while the typist's echo below is compared by the p99 of all
        // its samples, the p50 being shown only.
        auto cpuRatios = pairedRatios(f.brevaloCpu, f.relayCpu);
        add({label + ": server CPU s per s", "—", withRange(f.relayCpu, 3), withRange(f.brevaloCpu, 3),
             "× " + withRange(cpuRatios, 2), "≤ 1.15 × relay"},
            median(cpuRatios) <= 1.15);
        double relay99 = quantile(f.relayEcho, 0.99), mine99 = quantile(f.brevaloEcho, 0.99);
        auto both = [](const std::vector<double>& v) {
            return number(quantile(v, 0.5), 0) + " / " + number(quantile(v, 0.99), 0);
        };
        add({label + ": a typist's echo p50 / p99 (µs)", "—", both(f.relayEcho), both(f.brevaloEcho),
             "p99 × " + number(mine99 / relay99, 2), "p99 ≤ relay"},
            mine99 <= relay99);
    }
    // These rows are pushed directly and not through add, so they carry no mark and count neither
    // as met nor as missed. They show whether the bench client itself could be what limits the
    // throughput. The ceiling is stated as a multiple of the relay's throughput, so it needs the
    // one-session run as well.
    if (r.one) {
        double relay = median(r.one->bytesPerSecond.relay);
        if (r.ceiling > 0)
            rows.push_back({"bench client: frames parsed from memory (MB/s)", "—", "—", number(r.ceiling * 1e-6, 0),
                            "× " + number(r.ceiling / relay, 1) + " the relay's throughput", "its own ceiling, ≫ 1"});
        rows.push_back({"bench client: CPU s per 100 MB from brevalo, 1 session (busy share)", "—", "—",
                        withRange(r.one->clientCpuPer100MB, 3) + " (" + number(median(r.one->clientBusy) * 100, 0) + "%)",
                        "—", "not the bottleneck"});
    }
    // The target cell names a size, but the row gets no mark and so is not part of the verdict.
    auto sizes = [&](const throughputFigures& f, int sessions) {
        rows.push_back({"bytes per read (pty), per message (brevalo), " + sessionsLabel(sessions),
                        number(f.bytesPerRead, 0), "—", number(f.bytesPerMessage, 0), "—", "≤ 4096 per message"});
    };
    if (r.one) sizes(*r.one, 1);
    if (r.many) sizes(*r.many, b.sessions);
    return rows;
}

// A table for one link, whose targets are stated against the relay and the link's floor.
std::vector<row> linkRows(const linkFigures& f, std::vector<std::string>& missed) {
    std::vector<row> rows;
    // As in tableRows, with the link's label put before the workload: every link has rows of the
    // same names, and the list of missed targets covers them all.
    auto add = [&](row x, bool met) {
        x.target += met ? " ✓" : " ✗";
        if (!met) missed.push_back(f.shape.label() + ": " + x.workload);
        rows.push_back(std::move(x));
    };
    const auto &relay = f.relay, &mine = f.brevalo;
    auto floor = std::to_string(f.floorMs());
    // Both conditions must hold. With a floor of 100 ms and a relay median of 150 ms the limit is
    // 75 ms, half the relay's; with a relay median of 400 ms the floor of 100 ms is the tighter
    // one.
    auto underFloor = [&](const char* what, const std::vector<double>& r, const std::vector<double>& m, bool quartiles) {
        // Ctrl-C gives one figure a session, too few for quartiles to say much, so its full range
        // is shown; the flood's keystrokes show their middle half.
        auto shown = [&](const std::vector<double>& v) { return quartiles ? withQuartiles(v, 0) : withRange(v, 0); };
        add({what, "—", shown(r), shown(m), "× " + number(median(m) / median(r), 2),
             "≤ " + floor + " ms and ≤ 0.5 × relay"},
            median(m) <= f.floorMs() && median(m) <= 0.5 * median(r));
    };
    underFloor("Ctrl-C to quiet, p50 (ms)", relay.ctrlCMs, mine.ctrlCMs, false);
    // The scale 1e-3 turns bytes into KB. The row explains the Ctrl-C time above it and has no
    // target of its own.
    rows.push_back({"bytes after the Ctrl-C, p50 (KB)", "—", withRange(relay.bytesAfterCtrlC, 0, 1e-3),
                    withRange(mine.bytesAfterCtrlC, 0, 1e-3),
                    "× " + number(median(mine.bytesAfterCtrlC) / median(relay.bytesAfterCtrlC), 2), "—"});
    underFloor("echo during a flood, p50 (ms)", relay.floodEchoMs, mine.floodEchoMs, true);
    // Index i is session i on both sides even though measureLink swaps which side goes first,
    // because each side appends to its own vectors. The ratios therefore compare neighbouring
    // sessions.
    auto ratios = pairedRatios(mine.megabitsPerSecond, relay.megabitsPerSecond);
    add({"flood throughput (Mbit/s of output)", "—", withRange(relay.megabitsPerSecond, 2),
         withRange(mine.megabitsPerSecond, 2), "× " + withRange(ratios, 2), "≥ 0.95 × relay"},
        median(ratios) >= 0.95);
    auto rtt = static_cast<double>(f.shape.roundTripMs);
    // Judged against the link's nominal round trip and not against the relay: at a round trip of
    // 40 ms the median may be 42 ms.
    add({"idle echo, p50 (ms)", "—", withQuartiles(relay.idleEchoMs, 1), withQuartiles(mine.idleEchoMs, 1),
         "RTT " + signedNumber(median(mine.idleEchoMs) - rtt, 1) + " ms", "≤ RTT + 2 ms"},
        median(mine.idleEchoMs) <= rtt + 2);
    // Median and maximum in KB, from samples the server's side gave in bytes.
    auto unsent = [](const std::vector<double>& v) {
        return number(median(v) * 1e-3, 1) + " / " + number(quantile(v, 1) * 1e-3, 1);
    };
    rows.push_back({"server's unsent bytes during the flood, p50 / max (KB)", "—", unsent(relay.unsentBytes),
                    unsent(mine.unsentBytes), "× " + number(median(mine.unsentBytes) / median(relay.unsentBytes), 3),
                    "—"});
    return rows;
}

// Writes the JSON by hand. The first three keys are always there, so every later section starts
// with its own comma and can be left out without breaking the object. Figures go out in the units
// they were measured in, not scaled as in the table: throughput stays in bytes per second. where
// and the link labels are put between quotes as they are, so they must hold nothing that JSON
// would need escaped.
void writeJson(const std::string& path, const results& r, const benchSettings& b, bool quick, const std::string& where) {
    std::ofstream out(path);
    out << "{\"quick\":" << (quick ? "true" : "false") << ",\"sessions\":" << b.sessions << ",\"machine\":\""
        << where << "\"";
    // The prefix lets two sets of samples share one object: speed uses the plain keys and CPU the
    // same ones with "cpu_" before them.
    auto sides = [&](const samples& s, const std::string& prefix) {
        return "\"" + prefix + "pty\":" + jsonArray(s.pty) + ",\"" + prefix + "relay\":" + jsonArray(s.relay) + ",\"" +
               prefix + "brevalo\":" + jsonArray(s.brevalo);
    };
    auto throughput = [&](const char* name, const std::optional<throughputFigures>& f) {
        if (f) out << ",\"" << name << "\":{" << sides(f->bytesPerSecond, "") << "," << sides(f->cpuPer100MB, "cpu_") << "}";
    };
    throughput("throughput_1", r.one);
    throughput("throughput_n", r.many);
    // For a workload with a single set of samples, whose unit is part of the name passed in.
    auto each = [&](const char* name, const std::optional<samples>& s) {
        if (s) out << ",\"" << name << "\":{" << sides(*s, "") << "}";
    };
    each("echo_us", r.echo);
    each("start_ms", r.start);
    auto memory = [&](const memoryFigures& m) {
        return "{\"kib_per_session\":" + number(m.kibPerSession, 2) + ",\"fds_per_session\":" +
               number(m.fdsPerSession, 2) + ",\"close_s\":" + number(m.closeSeconds, 4) +
               ",\"kib_left\":" + std::to_string(m.kibLeft) + "}";
    };
    if (!r.floods.empty()) {
        out << ",\"floods\":[";
        for (std::size_t i = 0; i < r.floods.size(); ++i) {
            const auto& [k, f] = r.floods[i];
            // The comma goes before every element but the first, so the array has none trailing.
            out << (i ? "," : "") << "{\"sessions\":" << k << ",\"relay\":" << jsonArray(f.relayEcho)
                << ",\"brevalo\":" << jsonArray(f.brevaloEcho) << "}";
        }
        out << "]";
    }
    if (r.modest)
        out << ",\"modest\":{\"relay\":" << jsonArray(r.modest->relayEcho) << ",\"brevalo\":"
            << jsonArray(r.modest->brevaloEcho) << ",\"cpu_relay\":" << jsonArray(r.modest->relayCpu)
            << ",\"cpu_brevalo\":" << jsonArray(r.modest->brevaloCpu) << "}";
    if (!r.links.empty()) {
        auto side = [](const linkSide& s) {
            return "{\"ctrl_c_ms\":" + jsonArray(s.ctrlCMs) + ",\"bytes_after_ctrl_c\":" + jsonArray(s.bytesAfterCtrlC) +
                   ",\"flood_echo_ms\":" + jsonArray(s.floodEchoMs) + ",\"mbit_per_s\":" + jsonArray(s.megabitsPerSecond) +
                   ",\"idle_echo_ms\":" + jsonArray(s.idleEchoMs) + ",\"unsent_bytes\":" + jsonArray(s.unsentBytes) + "}";
        };
        out << ",\"links\":[";
        for (std::size_t i = 0; i < r.links.size(); ++i)
            out << (i ? "," : "") << "{\"link\":\"" << r.links[i].shape.label() << "\",\"floor_ms\":"
                << r.links[i].floorMs() << ",\"bare_round_trip_ms\":" << jsonArray(r.links[i].bareRoundTripMs) << ",\"relay\":" << side(r.links[i].relay) << ",\"brevalo\":"
                << side(r.links[i].brevalo) << "}";
        out << "]";
    }
    if (r.memory)
        out << ",\"memory\":{\"relay\":" << memory(r.memory->relay) << ",\"brevalo\":" << memory(r.memory->brevalo) << "}";
    out << "}\n";
}

// The machine, and how busy it was: a shared machine's other work shows in every figure.
std::string machine() {
    // Zeroed first, so the release is an empty text if uname fails.
    utsname u{};
    ::uname(&u);
    std::ifstream in("/proc/loadavg");
    // The first field of /proc/loadavg is the one-minute average; the rest is not read.
    std::string load;
    in >> load;
    // The processors this run may use (taskset), not the machine's.
    cpu_set_t usable;
    CPU_ZERO(&usable);
    // The call fails where the kernel's processor mask is larger than cpu_set_t; the count then
    // falls back to what the standard library reports.
    auto cpus = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable)
                                                                    : static_cast<int>(std::thread::hardware_concurrency());
    return std::to_string(cpus) + " CPUs, Linux " + u.release +
           ", load average " + load + " at the start";
}

// Returns the exit status for a wrong command line, so that main can print and leave in one
// statement. 2 keeps it apart from 1, which means a failure during the run.
int usage(const char* name) {
    std::cerr << "usage: " << name
              << " [--quick] [--json FILE] [--server PATH] [--relay PATH] [--only WORKLOAD] [--runs N]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string json, only;
    // Zero means that --runs was not given. atoi also gives zero for text that is no number, and
    // the sizes then stay as they were.
    int runs = 0;
    benchSettings b;
    // Defaults fixed when the program is built. They are set before the arguments are read, so
    // --server and --relay can replace them.
    b.server = BREVALO_SERVER;
    b.relay = BREVALO_RELAY;
    b.shells = BREVALO_SHELLS;
    b.delayLine = BREVALO_DELAY_LINE;
    // An option with a value takes the next argument whatever it looks like. If it stands last,
    // its test fails and it falls through to the usage message, as an unknown option does.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick") quick = true;
        else if (arg == "--json" && i + 1 < argc) json = argv[++i];
        else if (arg == "--server" && i + 1 < argc) b.server = argv[++i];
        else if (arg == "--relay" && i + 1 < argc) b.relay = argv[++i];
        else if (arg == "--only" && i + 1 < argc) only = argv[++i];
        else if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else return usage(argv[0]);
    }
    // The names --only accepts. They must match the names given to step below: a name listed only
    // here would be accepted and run nothing.
    const std::vector<std::string> workloads{"ceiling", "throughput", "sessions", "echo",
                                             "start",   "memory",     "floods",   "modest", "links"};
    // Where users are: over Wi-Fi and the internet, over a long fast path.
    std::vector<linkShape> links{{10, 40}, {2, 100}, {100, 10, 80}};
    if (!only.empty() && std::find(workloads.begin(), workloads.end(), only) == workloads.end()) return usage(argv[0]);
    // 64 MiB, or 4 MiB with --quick; main later shifts it back by 20 bits to print it.
    std::uint64_t dataBytes = 64u << 20;
    if (quick) {
        dataBytes = 4u << 20;
        b.runs = 1;
        b.sessions = 2;
        b.keystrokes = 100;
        b.starts = 5;
        b.idleSessions = 10;
        b.floods = {1, 3};
        b.busyKeystrokes = 50;
        b.busyRuns = 1;
        b.modestSessions = 20;
        b.modestKeystrokes = 30;
        // One link, one session of each side, each step short: it shows that the link can be
        // made and every step runs, not what it measures.
        links.resize(1);
        b.linkSessions = 1;
        b.idleEchoes = 2;
        // Must stay above 1000: the link session measures throughput only from one second after
        // the flood starts, so 1500 leaves half a second of it.
        b.floodMs = 1500;
        b.flowMs = 300;
        b.floodEchoes = 1;
        b.silenceMs = 300;
    }
    // Comes after the quick sizes, so an explicit --runs wins over the single run that --quick
    // sets.
    if (runs > 0) b.runs = b.linkSessions = runs;

    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the six
    // X's.
    char dir[] = "/tmp/brevalo-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        std::cerr << "cannot make a scratch directory\n";
        return 1;
    }
    b.workDir = dir;
    b.dataPath = b.workDir + "/data.txt";

    // Taken before any step runs, so the load average shows other work and not the benchmark's
    // own.
    auto where = machine();
    results r;
    // Runs one workload if it was chosen, and turns an exception into a recorded failure, so the
    // later steps still run and the report still appears. "data file" is exempt from --only, as it
    // prepares what the workloads are given.
    auto step = [&](const char* name, const std::function<void()>& run) {
        if (!only.empty() && only != name && std::string(name) != "data file") return;
        std::cerr << "brevalo_bench: " << name << "...\n";
        try {
            run();
        } catch (const std::exception& e) {
            r.failures.push_back(std::string(name) + ": " + e.what());
            std::cerr << "brevalo_bench: " << name << " FAILED: " << e.what() << "\n";
        }
    };
    // Has to come first, since it sets terminalBytes and writes the file at dataPath in the
    // settings the measurements receive.
    step("data file", [&] { b.terminalBytes = writeDataFile(b.dataPath, dataBytes); });
    // At this point the only possible failure is the data file's, and then no workload is started.
    if (r.failures.empty()) {
        step("ceiling", [&] { r.ceiling = clientCeilingBytesPerSecond(); });
        step("throughput", [&] { r.one = measureThroughput(b, 1); });
        step("sessions", [&] { r.many = measureThroughput(b, b.sessions); });
        step("echo", [&] { r.echo = measureEcho(b); });
        step("start", [&] { r.start = measureStart(b); });
        step("memory", [&] { r.memory = measureMemory(b); });
        // Each count is stored as soon as it is measured, so a failure at 15 sessions keeps the
        // results for 1, 3 and 7.
        step("floods", [&] {
            for (int k : b.floods) r.floods.emplace_back(k, measureEchoWhileFlooding(b, k));
        });
        step("modest", [&] { r.modest = measureModestSessions(b); });
        step("links", [&] {
            // A link that cannot be made here is a skip, not a failure, so it is caught before
            // step would record it. Any other exception passes on to step. Links measured before
            // either one stay in the results.
            try {
                for (const auto& shape : links) r.links.push_back(measureLink(b, shape));
            } catch (const linkUnavailable& e) {
                r.linksSkipped = e.what();
                std::cerr << "brevalo_bench: links skipped: " << e.what() << "\n";
            }
        });
    }
    ::unlink(b.dataPath.c_str());
    ::rmdir(dir);

    // Filled by tableRows and then by linkRows for each link, so it is complete only after the
    // loop over the links, and the verdict must come after that.
    std::vector<std::string> missed;
    auto rows = tableRows(r, b, missed);
    std::size_t targets = 0;
    auto count = [&targets](const std::vector<row>& table) {
        // Counts the marks that add put at the end of the target cells. Every ✗ also stands in
        // missed, so missed can never be longer than this count.
        for (const auto& x : table) targets += x.target.ends_with("✓") || x.target.ends_with("✗") ? 1 : 0;
    };
    count(rows);
    // Empty when only the links were run, and then the main table and its explanation are left
    // out.
    if (!rows.empty()) {
        std::cout << "| workload | pty alone | relay | brevalo | brevalo against relay | target |\n"
                     "|---|---|---|---|---|---|\n";
        for (const auto& x : rows)
            std::cout << "| " << x.workload << " | " << x.pty << " | " << x.relay << " | " << x.brevalo << " | "
                      << x.against << " | " << x.target << " |\n";
        std::cout << "\nbrevalo_bench" << (quick ? " --quick" : "") << " on " << where << "; "
                  << (dataBytes >> 20) << " MiB per session, " << b.runs << " runs of each side, interleaved. "
                  << "Throughput and CPU: median (min–max) of the runs, and of the ratios of each run of brevalo to "
                  << "the relay's run beside it; echo and start: median (p25–p75) of the samples. The relay copies "
                  << "bytes between a TCP connection and a shell's terminal and nothing else: every target is stated "
                  << "against it. \"pty alone\" is a bare reader of a pseudo-terminal running the same shell.\n";
    }
    for (const auto& link : r.links) {
        // Judging and printing go together here: this call adds the link's missed targets, and
        // count must see the same rows. The pty cell is not printed, as a bare pseudo-terminal has
        // no link to cross.
        auto table = linkRows(link, missed);
        count(table);
        std::cout << "\n**" << link.shape.label() << "** (the floor: RTT + the bottleneck's queue, " << link.floorMs()
                  << " ms; a byte's round trip over the link alone: " << withQuartiles(link.bareRoundTripMs, 1)
                  << " ms)\n\n| workload | relay | brevalo | brevalo against relay | target |\n|---|---|---|---|---|\n";
        for (const auto& x : table)
            std::cout << "| " << x.workload << " | " << x.relay << " | " << x.brevalo << " | " << x.against << " | "
                      << x.target << " |\n";
    }
    if (!r.links.empty())
        std::cout << "\nOver each link, from the far end of it, " << sessionsLabel(b.linkSessions)
                  << " of each side in turn, each in a shell: " << counted(b.idleEchoes, "keystroke")
                  << " at the prompt, each timed to its echo; `yes` for " << b.floodMs / 1000.0
                  << " s (its output per second after the first, and the server's unsent bytes read from the kernel "
                     "every 10 ms), then Ctrl-C, timed to the last byte of output (the prompt, then "
                  << b.silenceMs / 1000.0 << " s of silence); `yes` again, and " << counted(b.floodEchoes, "keystroke")
                  << " typed into it, each timed to its echo. Ctrl-C and throughput: median (min–max) of "
                     "the sessions; echo: median (p25–p75) of the keystrokes.\n";
    if (!r.linksSkipped.empty()) std::cout << "\nThe slow links were skipped: " << r.linksSkipped << ".\n";
    // Tested before missed, because an empty missed list would otherwise read as all of zero
    // targets met.
    if (targets == 0) {
        std::cout << "\nVerdict: nothing was measured.\n";
    } else if (missed.empty()) {
        std::cout << "\nVerdict: all " << targets << " targets met.\n";
    } else {
        // The subtraction is unsigned and relies on each missed name having been counted as a
        // target. With 20 targets and 3 missed it prints 17 of 20.
        std::cout << "\nVerdict: " << targets - missed.size() << " of " << targets << " targets met; missed:";
        for (std::size_t i = 0; i < missed.size(); ++i) std::cout << (i ? "; " : " ") << missed[i];
        std::cout << ".\n";
    }
    // Failures are repeated on standard output, after the verdict, so a saved report holds them as
    // well as the progress messages do.
    for (const auto& f : r.failures) std::cout << "\nFAILED: " << f << "\n";
    // Written even when steps failed, with whatever was measured.
    if (!json.empty()) writeJson(json, r, b, quick, where);

    // Speed is reported, never judged here; what fails is a workload that did not run
    // cleanly, or anything either server left behind.
    bool leftovers = r.memory && (!leftNothing(r.memory->relay) || !leftNothing(r.memory->brevalo));
    // Covers both servers, though the table judges only brevalo's. It is not added to r.failures,
    // so the return below has to test it separately. If the memory workload has no result, nothing
    // counts as left over.
    if (leftovers) std::cout << "\nFAILED: a server did not let go of everything after its sessions closed\n";
    // The status is 1 for a failed step or for leftovers, and 0 otherwise, even with targets
    // missed or the links skipped.
    return r.failures.empty() && !leftovers ? 0 : 1;
}
