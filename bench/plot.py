#!/usr/bin/env python3
"""Draws a brevalo_bench run (its --json file) as a PNG: throughput and echo latency, each
against the bare pseudo-terminal. Needs gnuplot (Debian's gnuplot-nox).

    build/bench/brevalo_bench --json bench.json
    python3 bench/plot.py bench.json docs/bench.png
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile


def spread(values):
    """Median, lowest and highest, in MB/s."""
    mb = [v / 1e6 for v in values]
    return statistics.median(mb), min(mb), max(mb)


def cdf_lines(samples):
    ordered = sorted(samples)
    n = len(ordered)
    return "".join(f"{v:.3f} {100.0 * (i + 1) / n:.3f}\n" for i, v in enumerate(ordered))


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
                mine, limit = spread(run[key]["brevalo"]), spread(run[key]["limit"])
                out.write(f'"{label}" {mine[0]:.1f} {mine[1]:.1f} {mine[2]:.1f} '
                          f'{limit[0]:.1f} {limit[1]:.1f} {limit[2]:.1f}\n')
        echo = run.get("echo_us", {"brevalo": [1], "limit": [1]})
        mine_cdf, limit_cdf = os.path.join(tmp, "echo_brevalo.dat"), os.path.join(tmp, "echo_limit.dat")
        with open(mine_cdf, "w") as out:
            out.write(cdf_lines(echo["brevalo"]))
        with open(limit_cdf, "w") as out:
            out.write(cdf_lines(echo["limit"]))
        title = "brevalo against a bare pseudo-terminal, " + run.get("machine", "")
        p50 = statistics.median(echo["brevalo"])
        limit50 = statistics.median(echo["limit"])

        script = f"""
set terminal pngcairo size 1100,480 font "sans,11"
set output "{sys.argv[2]}"
set multiplot layout 1,2 title "{title}"
set style data histogram
set style histogram errorbars gap 2 lw 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set ylabel "terminal output, MB/s"
set yrange [0:*]
set title "Throughput: median and range of the runs"
set key outside top center horizontal
set grid ytics
plot "{bars}" using 2:3:4:xtic(1) title "brevalo" lc rgb "#2a7ab0", \\
     "" using 5:6:7 title "bare pseudo-terminal (limit)" lc rgb "#9a9a9a"
unset style
set style data lines
set title sprintf("Echo of one keystroke: p50 %.0f µs (limit %.0f µs)", {p50}, {limit50})
set xlabel "microseconds from keystroke to echo"
set ylabel "keystrokes, cumulative %"
set logscale x
set yrange [0:100]
set key outside top center horizontal
set grid xtics ytics
plot "{mine_cdf}" using 1:2 with lines lw 2 lc rgb "#2a7ab0" title "brevalo", \\
     "{limit_cdf}" using 1:2 with lines lw 2 lc rgb "#9a9a9a" title "bare pseudo-terminal (limit)"
unset multiplot
"""
        subprocess.run(["gnuplot"], input=script, text=True, check=True)


if __name__ == "__main__":
    main()
