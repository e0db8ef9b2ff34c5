#!/usr/bin/env python3
"""The delay plot's data with an earlier release beside this one.

    delay_versus.py THIS_RAW_CSV EARLIER_RAW_CSV EARLIER_NAME RESULTS_DIR [N]

Both raw.csv files come from bench/run.sh with BENCH_DELAYS set, the
earlier one run with BENCH_TOOL pointing at that release's build. Writes
RESULTS_DIR/delay_time.csv: the median wall time at each one-way delay of
this release's first and steady pass, the set-based UPDATE (from this
run), and the earlier release's two passes, over TCP, N rows (default the
largest N with delays), flush setting 2. bench/plot.gp draws it.
"""
import csv
import statistics
import sys


def medians(path, n):
    times = {}
    for r in csv.DictReader(open(path, newline="")):
        if r["conn"] != "tcp" or r.get("flush", "2") != "2" or int(r["n"]) != n:
            continue
        times.setdefault((float(r["delay_ms"]), r["contender"], r["pass"]), []).append(float(r["wall_s"]))
    return {k: statistics.median(v) for k, v in times.items()}


def main():
    this_raw, earlier_raw, earlier, results = sys.argv[1:5]
    rows = list(csv.DictReader(open(this_raw, newline="")))
    n = int(sys.argv[5]) if len(sys.argv) > 5 else max(int(r["n"]) for r in rows if float(r["delay_ms"]) > 0)
    this, before = medians(this_raw, n), medians(earlier_raw, n)
    delays = sorted({k[0] for k in this} & {k[0] for k in before})
    cols = [("this", "tool", "first", "the tool: first pass"), ("this", "tool", "steady", "the tool: steady pass"),
            ("this", "set", "first", "set-based UPDATE"),
            ("earlier", "tool", "first", "earlier release %s: first pass" % earlier),
            ("earlier", "tool", "steady", "earlier release %s: steady pass" % earlier)]
    with open(results + "/delay_time.csv", "w") as f:
        f.write("delay_ms," + ",".join(c[3] for c in cols) + "\n")
        for d in delays:
            vals = []
            for which, who, p, _ in cols:
                v = (this if which == "this" else before).get((d, who, p))
                vals.append("%.3f" % v if v is not None else "NaN")
            f.write("%g,%s\n" % (d, ",".join(vals)))
    print("%s/delay_time.csv: %d rows, %d delays" % (results, n, len(delays)))


if __name__ == "__main__":
    main()
