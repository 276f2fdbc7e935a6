// brevalo_bench: the real server on loopback against a bare pseudo-terminal, in one run.
//
//   brevalo_bench            the full run; prints one Markdown table
//   brevalo_bench --quick    small sizes, a few seconds: fails only if a workload fails
//   --json FILE              also writes every figure, for plot.py
//   --server PATH            another build of the server (or a script that runs it under a profiler)
//   --only NAME              one workload: throughput, sessions, echo, start or memory
//   --runs N                 throughput runs of each side (5; 1 with --quick)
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
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>

using namespace brevalo::bench;

namespace {

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    auto at = q * static_cast<double>(v.size() - 1);
    auto low = static_cast<std::size_t>(at);
    auto high = std::min(low + 1, v.size() - 1);
    return v[low] + (v[high] - v[low]) * (at - static_cast<double>(low));
}
double median(const std::vector<double>& v) { return quantile(v, 0.5); }

std::string number(double x, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, x);
    return text;
}

// A median with the range of the runs behind it.
std::string withRange(const std::vector<double>& v, int decimals, double scale = 1) {
    return number(median(v) * scale, decimals) + " (" + number(quantile(v, 0) * scale, decimals) + "–" +
           number(quantile(v, 1) * scale, decimals) + ")";
}

// A median with the middle half of the samples behind it.
std::string withQuartiles(const std::vector<double>& v, int decimals) {
    return number(median(v), decimals) + " (" + number(quantile(v, 0.25), decimals) + "–" +
           number(quantile(v, 0.75), decimals) + ")";
}

// Each run of the server beside the run of the limit next to it: both saw the same machine.
std::vector<double> pairedRatios(const samples& s) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < s.brevalo.size() && i < s.limit.size(); ++i) ratios.push_back(s.brevalo[i] / s.limit[i]);
    return ratios;
}

struct row {
    std::string workload, brevalo, limit, ratio, target;
};

std::string verdict(bool met) { return met ? " ✓" : " ✗"; }

std::string jsonArray(const std::vector<double>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + number(v[i], 3);
    return out + "]";
}

struct results {
    std::optional<throughputFigures> one, many;
    std::optional<samples> echo, start;
    std::optional<memoryFigures> memory;
    double ceiling = 0;
    std::vector<std::string> failures;
};

std::vector<row> tableRows(const results& r, const benchSettings& b, bool& allMet) {
    std::vector<row> rows;
    auto add = [&](row x, bool met) {
        x.target += verdict(met);
        allMet = allMet && met;
        rows.push_back(std::move(x));
    };
    auto throughput = [&](const throughputFigures& f, int sessions) {
        auto label = std::to_string(sessions) + (sessions == 1 ? " session" : " sessions");
        auto ratios = pairedRatios(f.bytesPerSecond);
        add({"throughput, " + label + " (MB/s)", withRange(f.bytesPerSecond.brevalo, 0, 1e-6),
             withRange(f.bytesPerSecond.limit, 0, 1e-6), withRange(ratios, 2), "≥ 0.90"},
            median(ratios) >= 0.9);
        auto cpu = pairedRatios(f.cpuPer100MB);
        add({"CPU s per 100 MB, " + label + " (server; bare reader)", withRange(f.cpuPer100MB.brevalo, 3),
             withRange(f.cpuPer100MB.limit, 3), withRange(cpu, 2), "≤ 1.80"},
            median(cpu) <= 1.8);
    };
    if (r.one) throughput(*r.one, 1);
    if (r.many) throughput(*r.many, b.sessions);
    if (r.echo) {
        double p50 = quantile(r.echo->brevalo, 0.5), p99 = quantile(r.echo->brevalo, 0.99);
        double limit50 = quantile(r.echo->limit, 0.5), limit99 = quantile(r.echo->limit, 0.99);
        add({"echo p50, " + std::to_string(b.keystrokes) + " keystrokes (µs)", withQuartiles(r.echo->brevalo, 1),
             withQuartiles(r.echo->limit, 1), number(p50 / limit50, 2), "≤ limit + 20 µs"},
            p50 <= limit50 + 20);
        add({"echo p99 (µs)", number(p99, 1), number(limit99, 1), number(p99 / limit99, 2), "≤ 3 × p50"},
            p99 <= 3 * p50);
    }
    if (r.start) {
        double mine = median(r.start->brevalo), limit = median(r.start->limit);
        add({"start, connect to first byte, " + std::to_string(b.starts) + " starts (ms)",
             withQuartiles(r.start->brevalo, 2), withQuartiles(r.start->limit, 2), number(mine / limit, 2),
             "≤ limit + 0.5 ms"},
            mine <= limit + 0.5);
    }
    if (r.memory) {
        const auto& m = *r.memory;
        auto idle = std::to_string(b.idleSessions);
        add({"memory per idle session, " + idle + " sessions (KiB)", number(m.kibPerSession, 1), "—", "—", "≤ 12"},
            m.kibPerSession <= 12);
        add({"fds per idle session", number(m.fdsPerSession, 2), "—", "—", "≤ 3"}, m.fdsPerSession <= 3);
        add({"all " + idle + " closed: fds and shells gone (ms)",
             m.closed ? number(m.closeSeconds * 1e3, 1) : "not within 10 s", "—", "—", "≤ 100"},
            m.closed && m.closeSeconds <= 0.1);
        add({"left over after closing", "RSS +" + std::to_string(m.kibLeft) + " KiB (a second round: +" +
                                            std::to_string(m.kibGrowth) + " KiB), " + std::to_string(m.fdsLeft) +
                                            " fds, " + std::to_string(m.processesLeft) + " processes, " +
                                            std::to_string(m.zombies) + " zombies",
             "—", "—", "no fds, processes, zombies"},
            m.fdsLeft <= 0 && m.processesLeft == 0 && m.zombies == 0);
    }
    if (r.one) {
        double limit = median(r.one->bytesPerSecond.limit);
        if (r.ceiling > 0)
            rows.push_back({"bench client: frames parsed from memory (MB/s)", number(r.ceiling * 1e-6, 0),
                            number(limit * 1e-6, 0), number(r.ceiling / limit, 1), "its own ceiling, ≫ limit"});
        rows.push_back({"bench client: CPU s per 100 MB, 1 session (busy share)",
                        withRange(r.one->clientCpuPer100MB, 3) + " (" + number(median(r.one->clientBusy) * 100, 0) + "%)",
                        withRange(r.one->cpuPer100MB.limit, 3),
                        number(median(r.one->clientCpuPer100MB) / median(r.one->cpuPer100MB.limit), 2),
                        "not the bottleneck"});
    }
    auto sizes = [&](const throughputFigures& f, int sessions) {
        rows.push_back({"bytes per message (brevalo), per read (limit), " + std::to_string(sessions) +
                            (sessions == 1 ? " session" : " sessions"),
                        number(f.bytesPerMessage, 0), number(f.bytesPerRead, 0),
                        number(f.bytesPerMessage / f.bytesPerRead, 2), "≤ 4096 per message"});
    };
    if (r.one) sizes(*r.one, 1);
    if (r.many) sizes(*r.many, b.sessions);
    return rows;
}

void writeJson(const std::string& path, const results& r, const benchSettings& b, bool quick, const std::string& where) {
    std::ofstream out(path);
    out << "{\"quick\":" << (quick ? "true" : "false") << ",\"sessions\":" << b.sessions << ",\"machine\":\""
        << where << "\"";
    auto throughput = [&](const char* name, const std::optional<throughputFigures>& f) {
        if (!f) return;
        out << ",\"" << name << "\":{\"brevalo\":" << jsonArray(f->bytesPerSecond.brevalo)
            << ",\"limit\":" << jsonArray(f->bytesPerSecond.limit) << ",\"cpu_brevalo\":" << jsonArray(f->cpuPer100MB.brevalo)
            << ",\"cpu_limit\":" << jsonArray(f->cpuPer100MB.limit) << "}";
    };
    throughput("throughput_1", r.one);
    throughput("throughput_n", r.many);
    auto pair = [&](const char* name, const std::optional<samples>& s) {
        if (s) out << ",\"" << name << "\":{\"brevalo\":" << jsonArray(s->brevalo) << ",\"limit\":" << jsonArray(s->limit) << "}";
    };
    pair("echo_us", r.echo);
    pair("start_ms", r.start);
    if (r.memory)
        out << ",\"memory\":{\"kib_per_session\":" << number(r.memory->kibPerSession, 2)
            << ",\"fds_per_session\":" << number(r.memory->fdsPerSession, 2)
            << ",\"close_s\":" << number(r.memory->closeSeconds, 4) << "}";
    out << "}\n";
}

// The machine, and how busy it was: a shared machine's other work shows in every figure.
std::string machine() {
    utsname u{};
    ::uname(&u);
    std::ifstream in("/proc/loadavg");
    std::string load;
    in >> load;
    return std::to_string(std::thread::hardware_concurrency()) + " CPUs, Linux " + u.release +
           ", load average " + load + " at the start";
}

int usage(const char* name) {
    std::cerr << "usage: " << name << " [--quick] [--json FILE] [--server PATH] [--only WORKLOAD] [--runs N]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::string json, only;
    int runs = 0;
    benchSettings b;
    b.server = BREVALO_SERVER;
    b.shells = BREVALO_SHELLS;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick") quick = true;
        else if (arg == "--json" && i + 1 < argc) json = argv[++i];
        else if (arg == "--server" && i + 1 < argc) b.server = argv[++i];
        else if (arg == "--only" && i + 1 < argc) only = argv[++i];
        else if (arg == "--runs" && i + 1 < argc) runs = std::atoi(argv[++i]);
        else return usage(argv[0]);
    }
    const std::vector<std::string> workloads{"ceiling", "throughput", "sessions", "echo", "start", "memory"};
    if (!only.empty() && std::find(workloads.begin(), workloads.end(), only) == workloads.end()) return usage(argv[0]);
    std::uint64_t dataBytes = 64u << 20;
    if (quick) {
        dataBytes = 4u << 20;
        b.runs = 1;
        b.sessions = 2;
        b.keystrokes = 100;
        b.starts = 5;
        b.idleSessions = 10;
    }
    if (runs > 0) b.runs = runs;

    char dir[] = "/tmp/brevalo-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
        std::cerr << "cannot make a scratch directory\n";
        return 1;
    }
    b.workDir = dir;
    b.dataPath = b.workDir + "/data.txt";

    auto where = machine();
    results r;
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
    step("data file", [&] { b.terminalBytes = writeDataFile(b.dataPath, dataBytes); });
    if (r.failures.empty()) {
        step("ceiling", [&] { r.ceiling = clientCeilingBytesPerSecond(); });
        step("throughput", [&] { r.one = measureThroughput(b, 1); });
        step("sessions", [&] { r.many = measureThroughput(b, b.sessions); });
        step("echo", [&] { r.echo = measureEcho(b); });
        step("start", [&] { r.start = measureStart(b); });
        step("memory", [&] { r.memory = measureMemory(b); });
    }
    ::unlink(b.dataPath.c_str());
    ::rmdir(dir);

    bool allMet = true;
    auto rows = tableRows(r, b, allMet);
    std::cout << "| workload | brevalo | limit | ratio | target |\n|---|---|---|---|---|\n";
    for (const auto& x : rows)
        std::cout << "| " << x.workload << " | " << x.brevalo << " | " << x.limit << " | " << x.ratio << " | "
                  << x.target << " |\n";
    std::cout << "\nbrevalo_bench" << (quick ? " --quick" : "") << " on " << where << "; "
              << (dataBytes >> 20) << " MiB per session, " << b.runs << " runs of each side, interleaved. "
              << "Throughput and CPU: median (min–max) of the runs, and of the ratios of each run to the limit's run "
              << "beside it; echo and start: median (p25–p75) of the samples. The limit is a bare reader of a "
              << "pseudo-terminal running the same shell. Targets met: " << (allMet ? "all" : "not all") << ".\n";
    for (const auto& f : r.failures) std::cout << "\nFAILED: " << f << "\n";
    if (!json.empty()) writeJson(json, r, b, quick, where);

    // Speed is reported, never judged here; what fails is a workload that did not run
    // cleanly, or anything the server left behind.
    bool leftovers = r.memory && (!r.memory->closed || r.memory->fdsLeft > 0 || r.memory->processesLeft > 0 ||
                                  r.memory->zombies > 0);
    if (leftovers) std::cout << "\nFAILED: the server did not let go of everything after its sessions closed\n";
    return r.failures.empty() && !leftovers ? 0 : 1;
}
