#!/usr/bin/env python3
"""Folds one benchmark run into bench/results and prints the table.

    summarize.py RUN_RAW_CSV RESULTS_DIR [--machine TEXT] [--server TEXT]

The run's rows replace those of the same row count and connection type in
RESULTS_DIR/raw.csv; the others are kept, so sizes can be run separately.
Writes summary.csv (medians over the repeats, with the ratios) and
pass_time.csv (the plot's data), prints the table and the target checks.
"""
import argparse
import csv
import os
import statistics
import sys

PASSES = [("tool", "first"), ("floor", "first"), ("set", "first"), ("tool", "steady"), ("floor", "steady")]


def read(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def num(row, key):
    v = row.get(key, "")
    return float(v) if v not in ("", None) else None


def median_row(rows):
    """The run with the median wall time (a real run, so its other columns
    belong together)."""
    rows = sorted(rows, key=lambda r: float(r["wall_s"]))
    return rows[(len(rows) - 1) // 2]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("run_raw")
    ap.add_argument("results")
    ap.add_argument("--machine", default="")
    ap.add_argument("--server", default="")
    a = ap.parse_args()

    run = read(a.run_raw)
    if not run:
        sys.exit("no rows in " + a.run_raw)
    fields = list(run[0].keys())
    keys = {(r["n"], r["conn"]) for r in run}
    raw_path = os.path.join(a.results, "raw.csv")
    kept = [r for r in read(raw_path) if (r["n"], r["conn"]) not in keys]
    allrows = kept + run
    allrows.sort(key=lambda r: (int(r["n"]), r["conn"], int(r["rep"]), r["contender"], r["pass"]))
    with open(raw_path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields, extrasaction="ignore")
        w.writeheader()
        w.writerows(allrows)

    # Every contender must have made the same links in each repeat.
    problems = []
    groups = {}
    for r in allrows:
        groups.setdefault((r["n"], r["conn"], r["rep"]), []).append(r)
    for key, rows in groups.items():
        sums = {(r["links"], r["links_crc"]) for r in rows}
        if len(sums) != 1:
            problems.append("links differ between contenders at n=%s %s run %s: %s" % (key + (sums,)))

    med = {}
    by = {}
    for r in allrows:
        by.setdefault((int(r["n"]), r["conn"], r["contender"], r["pass"]), []).append(r)
    for k, rows in by.items():
        med[k] = median_row(rows)

    # Tool and floor of one repeat ran back to back, so their ratio is less
    # disturbed by other load on the machine than a ratio of medians.
    paired = {}
    for (n, conn, rep), rows in groups.items():
        walls = {(r["contender"], r["pass"]): float(r["wall_s"]) for r in rows}
        for p in ("first", "steady"):
            if ("tool", p) in walls and ("floor", p) in walls:
                paired.setdefault((int(n), conn, p), []).append(walls[("tool", p)] / walls[("floor", p)])

    sizes = sorted({k[0] for k in med})
    conns = [c for c in ("socket", "tcp") if any(k[1] == c for k in med)]

    out_fields = ["n", "conn", "pass", "window_rows", "open_rows", "linked", "repeats",
                  "tool_s", "floor_s", "set_s", "tool_over_floor", "paired_ratios", "tool_over_set",
                  "tool_rows_per_s", "floor_rows_per_s", "tool_us_per_row", "floor_us_per_row",
                  "load", "tool_maxrss_kib", "floor_maxrss_kib", "tool_cpu_share", "floor_cpu_share",
                  "tool_exec_per_row", "floor_exec_per_row", "tool_questions_per_row",
                  "floor_questions_per_row", "tool_prepares", "floor_prepares", "tool_resets",
                  "floor_resets", "tool_bytes_per_row", "floor_bytes_per_row"]
    summary = []
    for n in sizes:
        for conn in conns:
            for p in ("first", "steady"):
                t = med.get((n, conn, "tool", p))
                fl = med.get((n, conn, "floor", p))
                s = med.get((n, conn, "set", "first")) if p == "first" else None
                if not t or not fl:
                    continue
                rows = int(t["window_rows"])
                tw, fw = float(t["wall_s"]), float(fl["wall_s"])

                def cpu(r):
                    return (float(r["user_s"]) + float(r["sys_s"])) / float(r["wall_s"])

                summary.append({
                    "n": n, "conn": conn, "pass": p, "window_rows": rows, "open_rows": t["open_rows"],
                    "linked": t["linked"], "repeats": len(by[(n, conn, "tool", p)]),
                    "tool_s": "%.3f" % tw, "floor_s": "%.3f" % fw,
                    "set_s": "%.3f" % float(s["wall_s"]) if s else "",
                    "tool_over_floor": "%.3f" % statistics.median(paired[(n, conn, p)]),
                    "paired_ratios": " ".join("%.3f" % x for x in paired[(n, conn, p)]),
                    "tool_over_set": "%.2f" % (tw / float(s["wall_s"])) if s else "",
                    "tool_rows_per_s": "%.0f" % (rows / tw), "floor_rows_per_s": "%.0f" % (rows / fw),
                    "tool_us_per_row": "%.2f" % (1e6 * tw / rows), "floor_us_per_row": "%.2f" % (1e6 * fw / rows),
                    "load": t.get("load", ""),
                    "tool_maxrss_kib": t["maxrss_kib"], "floor_maxrss_kib": fl["maxrss_kib"],
                    "tool_cpu_share": "%.3f" % cpu(t), "floor_cpu_share": "%.3f" % cpu(fl),
                    "tool_exec_per_row": "%.3f" % (int(t["stmt_execute"]) / rows),
                    "floor_exec_per_row": "%.3f" % (int(fl["stmt_execute"]) / rows),
                    "tool_questions_per_row": "%.3f" % (int(t["questions"]) / rows),
                    "floor_questions_per_row": "%.3f" % (int(fl["questions"]) / rows),
                    "tool_prepares": t["stmt_prepare"], "floor_prepares": fl["stmt_prepare"],
                    "tool_resets": t["stmt_reset"], "floor_resets": fl["stmt_reset"],
                    "tool_bytes_per_row": "%.0f" % (int(t["bytes"]) / rows),
                    "floor_bytes_per_row": "%.0f" % (int(fl["bytes"]) / rows),
                })
    with open(os.path.join(a.results, "summary.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=out_fields)
        w.writeheader()
        w.writerows(summary)

    # The plot's data: one line per size, a column per connection and contender.
    cols = ["%s_%s_%s" % (c, who, p) for c in ("socket", "tcp") for who, p in PASSES]
    with open(os.path.join(a.results, "pass_time.csv"), "w") as f:
        f.write("n," + ",".join(cols) + "\n")
        for n in sizes:
            vals = []
            for c in ("socket", "tcp"):
                for who, p in PASSES:
                    r = med.get((n, c, who, p))
                    vals.append(r["wall_s"] if r else "NaN")
            f.write("%d,%s\n" % (n, ",".join(vals)))

    # The table.
    if a.machine or a.server:
        print("machine: %s; server: %s" % (a.machine, a.server))
    hdr = ("| N | conn | pass | rows in window | looked up | linked | tool s | floor s | set s | tool/floor "
           "| tool/set | load | tool rows/s | floor rows/s | tool RSS MiB | tool CPU | floor CPU "
           "| exec/row tool | exec/row floor | questions/row tool | questions/row floor |")
    print(hdr)
    print("|" + "---|" * (hdr.count("|") - 1))
    for s in summary:
        print("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %.1f | %.1f%% | %.1f%% | %s | %s | %s | %s |" % (
            s["n"], s["conn"], s["pass"], s["window_rows"], s["open_rows"], s["linked"], s["tool_s"],
            s["floor_s"], s["set_s"] or "-", s["tool_over_floor"], s["tool_over_set"] or "-", s["load"] or "-",
            s["tool_rows_per_s"], s["floor_rows_per_s"], int(s["tool_maxrss_kib"]) / 1024,
            100 * float(s["tool_cpu_share"]), 100 * float(s["floor_cpu_share"]), s["tool_exec_per_row"],
            s["floor_exec_per_row"], s["tool_questions_per_row"], s["floor_questions_per_row"]))

    # The targets.
    print()
    print("targets:")

    def check(ok, text):
        print("  [%s] %s" % ("met" if ok else "MISSED", text))

    for s in summary:
        r = float(s["tool_over_floor"])
        limit = 1.15 if s["pass"] == "first" else 1.25
        check(r <= limit, "%s pass, %s rows, %s: tool/floor %.3f (at most %.2f)" % (
            s["pass"], s["n"], s["conn"], r, limit))
    for s in summary:
        if s["pass"] == "first":
            c = float(s["tool_cpu_share"])
            check(c <= 0.10, "first pass, %s rows, %s: tool CPU %.1f%% of wall (at most 10%%)" % (
                s["n"], s["conn"], 100 * c))
    rss = [int(r["maxrss_kib"]) for r in allrows if r["contender"] == "tool"]
    if rss:
        check(max(rss) <= 16 * 1024, "tool peak RSS %.1f MiB over all runs (at most 16 MiB)" % (max(rss) / 1024))
    if 100000 in sizes and 1000000 in sizes:
        for conn in conns:
            for p in ("first", "steady"):
                lo = med.get((100000, conn, "tool", p))
                hi = med.get((1000000, conn, "tool", p))
                if not lo or not hi:
                    continue
                per_lo = float(lo["wall_s"]) / int(lo["window_rows"])
                per_hi = float(hi["wall_s"]) / int(hi["window_rows"])
                lim = " (at most 1.3)" if p == "steady" else " (reported only)"
                check(per_hi / per_lo <= 1.3 or p != "steady",
                      "%s pass, %s: time per row at 1,000,000 / at 100,000 = %.3f%s" % (p, conn, per_hi / per_lo, lim))
                ra, rb = int(lo["maxrss_kib"]), int(hi["maxrss_kib"])
                check(abs(rb - ra) <= 0.10 * ra, "%s pass, %s: tool RSS %.1f MiB at 100,000, %.1f MiB at 1,000,000 "
                      "(within 10%%)" % (p, conn, ra / 1024, rb / 1024))
    for p in problems:
        print("  [ERROR] " + p)
    if problems:
        sys.exit(1)


if __name__ == "__main__":
    main()
