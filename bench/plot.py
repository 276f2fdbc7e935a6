#!/usr/bin/env python3
"""Draws a brevalo_bench run (its --json file) as a PNG: throughput and echo latency of a bare
pseudo-terminal, the relay (the floor a server is held to) and brevalo, and, when the run has
them, the echo's p50 and p99 while K sessions flood. Needs gnuplot (Debian's gnuplot-nox).

    build/test/bench/brevalo_bench --json bench.json
    python3 bench/plot.py bench.json docs/bench.png
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile

# Each side as the table names it, with its colour.
SIDES = (("pty", "pty alone", "#9a9a9a"), ("relay", "relay (floor)", "#e08a2c"), ("brevalo", "brevalo", "#2a7ab0"))


def spread(values):
    """Median, lowest and highest, in MB/s."""
    mb = [v / 1e6 for v in values]
    return statistics.median(mb), min(mb), max(mb)


def cdf_lines(samples):
    ordered = sorted(samples)
    n = len(ordered)
    return "".join(f"{v:.3f} {100.0 * (i + 1) / n:.3f}\n" for i, v in enumerate(ordered))


def percentile(samples, p):
    ordered = sorted(samples)
    return ordered[min(len(ordered) - 1, int(p * len(ordered)))]


def flood_lines(floods, side):
    """K, then the echo's p50 and p99 in µs, a line per K."""
    return "".join(f"{f['sessions']} {percentile(f[side], 0.5):.1f} {percentile(f[side], 0.99):.1f}\n" for f in floods)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: plot.py RUN.json OUT.png")
    with open(sys.argv[1]) as f:
        run = json.load(f)

    with tempfile.TemporaryDirectory() as tmp:
        bars = os.path.join(tmp, "throughput.dat")
        with open(bars, "w") as out:
            for key, label in (("throughput_1", "1 session"), ("throughput_n", f"{run['sessions']} sessions")):
                if key not in run:
                    continue
                figures = " ".join("{:.1f} {:.1f} {:.1f}".format(*spread(run[key][side])) for side, _, _ in SIDES)
                out.write(f'"{label}" {figures}\n')
        echo = run.get("echo_us", {side: [1] for side, _, _ in SIDES})
        cdfs = []
        for side, label, colour in SIDES:
            path = os.path.join(tmp, f"echo_{side}.dat")
            with open(path, "w") as out:
                out.write(cdf_lines(echo[side]))
            cdfs.append(f'"{path}" using 1:2 with lines lw 2 lc rgb "{colour}" title "{label}"')
        histograms = [f'"{bars}" using {2 + 3 * i}:{3 + 3 * i}:{4 + 3 * i}{":xtic(1)" if i == 0 else ""} '
                      f'title "{label}" lc rgb "{colour}"' for i, (_, label, colour) in enumerate(SIDES)]
        p50 = {side: statistics.median(echo[side]) for side, _, _ in SIDES}
        floods = run.get("floods", [])
        flood_plots = []
        for side, label, colour in SIDES[1:]:
            path = os.path.join(tmp, f"floods_{side}.dat")
            with open(path, "w") as out:
                out.write(flood_lines(floods, side))
            flood_plots.append(f'"{path}" using 1:3 with linespoints lw 2 pt 7 lc rgb "{colour}" title "{label} p99"')
            flood_plots.append(f'"{path}" using 1:2 with linespoints lw 1 dt 2 pt 6 lc rgb "{colour}" title "{label} p50"')
        panels = 3 if floods else 2
        title = "brevalo against the relay and a bare pseudo-terminal, " + run.get("machine", "")

        script = f"""
set terminal pngcairo size {550 * panels},480 font "sans,11"
set output "{sys.argv[2]}"
set multiplot layout 1,{panels} title "{title}"
set style data histogram
set style histogram errorbars gap 2 lw 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set ylabel "terminal output, MB/s"
set yrange [0:*]
set title "Throughput: median and range of the runs"
set key outside top center horizontal
set grid ytics
plot {", ".join(histograms)}
unset style
set style data lines
set title sprintf("Echo of one keystroke, p50: brevalo %.0f µs, relay %.0f µs, pty %.0f µs", {p50["brevalo"]}, {p50["relay"]}, {p50["pty"]})
set xlabel "microseconds from keystroke to echo"
set ylabel "keystrokes, cumulative %"
set logscale x
set yrange [0:100]
set key outside top center horizontal
set grid xtics ytics
plot {", ".join(cdfs)}
"""
        if floods:
            script += f"""
unset logscale x
set title "Echo of a keystroke while K other sessions flood"
set xlabel "K, sessions flooding"
set ylabel "microseconds from keystroke to echo"
set xtics ({", ".join(str(f["sessions"]) for f in floods)})
set logscale y
set yrange [*:*]
set key outside top center horizontal
plot {", ".join(flood_plots)}
"""
        script += "unset multiplot\n"
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
