#!/usr/bin/env python3
"""Folds one benchmark run into bench/results and prints the table.

    summarize.py RUN_RAW_CSV RESULTS_DIR [--machine TEXT] [--server TEXT] [--delay-limit RATIO]

The run's rows replace those of the same configuration (row count,
connection type, delay, flush setting) in RESULTS_DIR/raw.csv; the others are
kept, so configurations can be run separately. Writes summary.csv (medians
over the repeats, with the ratios), pass_time.csv and delay_time.csv (the
plots' data), prints the table, the checks of the delay proxy and the
targets with a verdict each. Exits 1 when contenders left different tables.
"""
import argparse
import csv
import os
import statistics
import sys

PASSES = [("tool", "first"), ("floor", "first"), ("set", "first"), ("tool", "steady"), ("floor", "steady")]
DELAY_PASSES = [("tool", "first"), ("tool", "steady"), ("set", "first")]
DELAY_NAMES = {("tool", "first"): "the tool: first pass", ("tool", "steady"): "the tool: steady pass",
               ("set", "first"): "set-based UPDATE"}
# Rows recorded before the delay and the flush setting were columns ran
# straight to the server with the log flushed once a second.
DEFAULTS = {"delay_ms": "0", "flush": "2"}


def read(path):
    if not os.path.exists(path):
        return []
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    for r in rows:
        for k, v in DEFAULTS.items():
            if not r.get(k):
                r[k] = v
    return rows


def cfg(r):
    return (int(r["n"]), r["conn"], float(r["delay_ms"]), r["flush"])


def fnum(v):
    return float(v) if v not in ("", None) else None


def median_row(rows):
    """The run with the median wall time (a real run, so its other columns
    belong together)."""
    rows = sorted(rows, key=lambda r: float(r["wall_s"]))
    return rows[(len(rows) - 1) // 2]


def cpu_us_per_stmt(r):
    q = int(r["questions"] or 0)
    if not q or r["user_s"] == "":
        return None
    return 1e6 * (float(r["user_s"]) + float(r["sys_s"])) / q


def med(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v, spec="%.3f", missing=""):
    return spec % v if v is not None else missing


def delay_text(d):
    return ("%g" % d) if d else "0"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("run_raw")
    ap.add_argument("results")
    ap.add_argument("--machine", default="")
    ap.add_argument("--server", default="")
    # The most the tool's first pass at a delay may take against its own
    # loopback time.
    ap.add_argument("--delay-limit", type=float, default=1.3)
    a = ap.parse_args()

    run = read(a.run_raw)
    if not run:
        sys.exit("no rows in " + a.run_raw)
    fields = list(run[0].keys())
    keys = {cfg(r) for r in run}
    raw_path = os.path.join(a.results, "raw.csv")
    kept = [r for r in read(raw_path) if cfg(r) not in keys]
    allrows = kept + run
    allrows.sort(key=lambda r: cfg(r) + (int(r["rep"]), r["contender"], r["pass"]))
    with open(raw_path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields, extrasaction="ignore", restval="")
        w.writeheader()
        w.writerows(allrows)

    # Every contender must have made the same links in each repeat, and every
    # pass of one recording of a data set must have left the same table.
    problems = []
    groups, tables = {}, {}
    for r in allrows:
        groups.setdefault(cfg(r) + (r["rep"],), []).append(r)
        if r.get("table_sum"):
            tables.setdefault((r["n"], r["date"]), set()).add(r["table_sum"])
    for key, rows in groups.items():
        sums = {(r["links"], r["links_crc"]) for r in rows}
        if len(sums) != 1:
            problems.append("links differ between contenders at %s run %s: %s" % (key[:4], key[4], sums))
    for (n, date), sums in tables.items():
        if len(sums) != 1:
            problems.append("passes left different tables at n=%s (run of %s): %s" % (n, date, sorted(sums)))

    by = {}
    for r in allrows:
        by.setdefault(cfg(r) + (r["contender"], r["pass"]), []).append(r)
    medrow = {k: median_row(rows) for k, rows in by.items()}
    cpu = {k: med([cpu_us_per_stmt(r) for r in rows]) for k, rows in by.items()}

    # Tool and floor of one repeat ran back to back, so their ratio is less
    # disturbed by other load on the machine than a ratio of medians.
    paired = {}
    for key, rows in groups.items():
        walls = {(r["contender"], r["pass"]): float(r["wall_s"]) for r in rows}
        for p in ("first", "steady"):
            if ("tool", p) in walls and ("floor", p) in walls:
                paired.setdefault(key[:4] + (p,), []).append(walls[("tool", p)] / walls[("floor", p)])

    configs = sorted({k[:4] for k in medrow})

    out_fields = ["n", "conn", "delay_ms", "flush", "pass", "window_rows", "open_rows", "linked", "repeats",
                  "tool_s", "floor_s", "set_s", "tool_over_floor", "paired_ratios", "tool_over_set",
                  "tool_rows_per_s", "floor_rows_per_s", "tool_us_per_row", "floor_us_per_row",
                  "load", "tool_maxrss_kib", "floor_maxrss_kib", "tool_cpu_share", "floor_cpu_share",
                  "tool_cpu_us_per_stmt", "floor_cpu_us_per_stmt",
                  "tool_exec_per_row", "floor_exec_per_row", "tool_questions_per_row",
                  "floor_questions_per_row", "tool_commits", "floor_commits", "tool_prepares", "floor_prepares",
                  "tool_resets", "floor_resets", "tool_bytes_per_row", "floor_bytes_per_row",
                  "proxy_cpu_share", "proxy_late_p99_us", "tool_connections"]
    summary = []
    for c in configs:
        for p in ("first", "steady"):
            t = medrow.get(c + ("tool", p))
            fl = medrow.get(c + ("floor", p))
            s = medrow.get(c + ("set", "first")) if p == "first" else None
            if not t:
                continue
            rows = int(t["window_rows"])
            tw = float(t["wall_s"])
            fw = float(fl["wall_s"]) if fl else None
            sw = float(s["wall_s"]) if s else None
            pr = paired.get(c + (p,))

            def share(r):
                return (float(r["user_s"]) + float(r["sys_s"])) / float(r["wall_s"])

            def per_row(r, col, spec="%.3f"):
                return spec % (int(r[col]) / rows) if r and r.get(col, "") != "" else ""

            proxy = [r for r in by[c + ("tool", p)] + by.get(c + ("floor", p), []) if r.get("proxy_cpu_s")]
            summary.append({
                "n": c[0], "conn": c[1], "delay_ms": delay_text(c[2]), "flush": c[3], "pass": p,
                "window_rows": rows, "open_rows": t["open_rows"], "linked": t["linked"],
                "repeats": len(by[c + ("tool", p)]),
                "tool_s": "%.3f" % tw, "floor_s": fmt(fw), "set_s": fmt(sw),
                "tool_over_floor": fmt(statistics.median(pr) if pr else None),
                "paired_ratios": " ".join("%.3f" % x for x in pr or []),
                "tool_over_set": fmt(tw / sw if sw else None, "%.2f"),
                "tool_rows_per_s": "%.0f" % (rows / tw), "floor_rows_per_s": fmt(rows / fw if fw else None, "%.0f"),
                "tool_us_per_row": "%.2f" % (1e6 * tw / rows),
                "floor_us_per_row": fmt(1e6 * fw / rows if fw else None, "%.2f"),
                "load": t.get("load", ""),
                "tool_maxrss_kib": t["maxrss_kib"], "floor_maxrss_kib": fl["maxrss_kib"] if fl else "",
                "tool_cpu_share": "%.3f" % share(t), "floor_cpu_share": fmt(share(fl) if fl else None),
                "tool_cpu_us_per_stmt": fmt(cpu[c + ("tool", p)], "%.2f"),
                "floor_cpu_us_per_stmt": fmt(cpu.get(c + ("floor", p)), "%.2f"),
                "tool_exec_per_row": per_row(t, "stmt_execute"), "floor_exec_per_row": per_row(fl, "stmt_execute"),
                "tool_questions_per_row": per_row(t, "questions"), "floor_questions_per_row": per_row(fl, "questions"),
                "tool_commits": t.get("commits", ""), "floor_commits": fl.get("commits", "") if fl else "",
                "tool_prepares": t["stmt_prepare"], "floor_prepares": fl["stmt_prepare"] if fl else "",
                "tool_resets": t["stmt_reset"], "floor_resets": fl["stmt_reset"] if fl else "",
                "tool_bytes_per_row": per_row(t, "bytes", "%.0f"), "floor_bytes_per_row": per_row(fl, "bytes", "%.0f"),
                "proxy_cpu_share": fmt(med([float(r["proxy_cpu_s"]) / float(r["wall_s"]) for r in proxy])),
                "proxy_late_p99_us": fmt(max((float(r["proxy_late_p99_us"]) for r in proxy), default=None), "%.0f"),
                # Connections the tool opened, as the proxy counted them.
                "tool_connections": t.get("proxy_conns", ""),
            })
    with open(os.path.join(a.results, "summary.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=out_fields)
        w.writeheader()
        w.writerows(summary)

    write_plot_data(a.results, medrow, configs)

    # The table.
    if a.machine or a.server:
        print("machine: %s; server: %s" % (a.machine, a.server))
    hdr = ("| N | conn | delay ms | flush | pass | rows in window | looked up | linked | tool s | floor s | set s "
           "| tool/floor | tool/set | load | tool RSS MiB | tool CPU µs/stmt | floor CPU µs/stmt "
           "| questions/row tool | questions/row floor | commits tool | proxy CPU | proxy late p99 µs "
           "| tool connections |")
    print(hdr)
    print("|" + "---|" * (hdr.count("|") - 1))
    for s in summary:
        print("| " + " | ".join([
            str(s["n"]), s["conn"], s["delay_ms"], s["flush"], s["pass"], str(s["window_rows"]), s["open_rows"],
            s["linked"], s["tool_s"], s["floor_s"] or "-", s["set_s"] or "-", s["tool_over_floor"] or "-",
            s["tool_over_set"] or "-", s["load"] or "-", "%.1f" % (int(s["tool_maxrss_kib"]) / 1024),
            s["tool_cpu_us_per_stmt"] or "-", s["floor_cpu_us_per_stmt"] or "-", s["tool_questions_per_row"] or "-",
            s["floor_questions_per_row"] or "-", s["tool_commits"] or "-",
            ("%.1f%%" % (100 * float(s["proxy_cpu_share"]))) if s["proxy_cpu_share"] else "-",
            s["proxy_late_p99_us"] or "-", s["tool_connections"] or "-"]) + " |")

    check_proxy(configs, medrow, by)
    # Rows recorded before the table check existed come from an older
    # benchmark (and tool): shown above, left out of the targets.
    current = sorted({cfg(r) for r in allrows if r.get("table_sum")})
    old = [c for c in configs if c not in current]
    check_targets(current, medrow, paired, cpu, [r for r in allrows if cfg(r) in current], problems, a.delay_limit)
    if old:
        print("  (left out of the targets, recorded by an older benchmark: %s)"
              % "; ".join("%d rows %s %g ms f%s" % c for c in old))

    for p in problems:
        print("  [ERROR] " + p)
    if problems:
        sys.exit(1)


def write_plot_data(results, medrow, configs):
    """pass_time.csv: time against N at no delay, a column per connection,
    flush setting and contender pass. delay_time.csv: time against the
    one-way delay over TCP, a column per N, flush setting and contender pass,
    for the data sets that ran with a delay."""
    sizes = sorted({c[0] for c in configs if c[2] == 0})
    series = sorted({(c[1], c[3]) for c in configs if c[2] == 0})
    # Every series has all five contender passes, in the order of PASSES, so
    # the plot can colour by pass and dash by series.
    cols = [(conn, fl, who, p) for conn, fl in series for who, p in PASSES]
    with open(os.path.join(results, "pass_time.csv"), "w") as f:
        f.write("n," + ",".join("%s f%s %s %s" % c for c in cols) + "\n")
        for n in sizes:
            vals = []
            for conn, fl, who, p in cols:
                r = medrow.get((n, conn, 0.0, fl, who, p))
                vals.append(r["wall_s"] if r else "NaN")
            f.write("%d,%s\n" % (n, ",".join(vals)))

    # Against the delay, the series that matter: the tool's two passes and
    # the set-based UPDATE (the floor pays a round trip a statement and
    # runs at no delay only), one column each, named for the legend.
    delayed = sorted({c[0] for c in configs if c[2] > 0})
    delays = sorted({c[2] for c in configs if c[1] == "tcp" and c[0] in delayed})
    flushes = sorted({c[3] for c in configs if c[1] == "tcp" and c[0] in delayed})
    cols = [(n, fl, who, p) for n in delayed for fl in flushes for who, p in DELAY_PASSES]
    cols = [c for c in cols if any(medrow.get((c[0], "tcp", d, c[1], c[2], c[3])) for d in delays)]
    path = os.path.join(results, "delay_time.csv")
    if not cols:
        if os.path.exists(path):
            os.remove(path)
        return
    many = len(delayed) > 1 or len(flushes) > 1
    def name(n, fl, who, p):
        what = DELAY_NAMES[(who, p)]
        return "%s (%d rows, flush %s)" % (what, n, fl) if many else what
    with open(path, "w") as f:
        f.write("delay_ms," + ",".join(name(*c) for c in cols) + "\n")
        for d in delays:
            vals = []
            for n, fl, who, p in cols:
                r = medrow.get((n, "tcp", d, fl, who, p))
                vals.append(r["wall_s"] if r else "NaN")
            f.write("%s,%s\n" % (delay_text(d), ",".join(vals)))


def verdict(state, text):
    print("  [%s] %s" % (state, text))


def check(ok, text):
    verdict("met" if ok else "MISSED", text)


def check_proxy(configs, medrow, by):
    """Whether the delay proxy measured what it should: the floor, one round
    trip per statement, must pay two delays per statement over its time
    straight to the server, and the proxy's own lateness and CPU must be
    small."""
    delayed = [c for c in configs if c[2] > 0]
    if not delayed:
        return
    print()
    print("delay proxy:")
    for c in delayed:
        base = c[:2] + (0.0,) + c[3:]
        for p in ("first", "steady"):
            fd, f0 = medrow.get(c + ("floor", p)), medrow.get(base + ("floor", p))
            if fd and f0 and int(fd["questions"]):
                added = (float(fd["wall_s"]) - float(f0["wall_s"])) / int(fd["questions"])
                ratio = added / (2 * c[2] / 1e3)
                verdict("ok" if 0.9 <= ratio <= 1.25 else "OFF",
                        "%d rows f%s %s pass: the floor pays %.3f ms more per statement at %g ms each way "
                        "than at none (%.2f x the two delays; %s statements)"
                        % (c[0], c[3], p, 1e3 * added, c[2], ratio, fd["questions"]))
        for who in ("tool", "floor"):
            for p in ("first", "steady"):
                rows = [r for r in by.get(c + (who, p), []) if r.get("proxy_cpu_s")]
                if not rows:
                    continue
                p50 = max(float(r["proxy_late_p50_us"]) for r in rows)
                p99 = max(float(r["proxy_late_p99_us"]) for r in rows)
                share = max(float(r["proxy_cpu_s"]) / float(r["wall_s"]) for r in rows)
                # Lateness in 10 µs steps, against the delay in µs.
                ok = p50 <= max(10, 0.05 * 1000 * c[2]) and p99 <= 0.25 * 1000 * c[2]
                verdict("ok" if ok else "LATE",
                        "%d rows f%s %s %s pass: proxy CPU at most %.1f%% of the pass; chunks sent late by at most "
                        "%.0f µs (median) and %.0f µs (99%%) (at most 5%% and 25%% of the delay)"
                        % (c[0], c[3], who, p, 100 * share, p50, p99))


def check_targets(configs, medrow, paired, cpu, allrows, problems, delay_limit=1.3):
    print()
    print("targets:")

    def missing(text):
        verdict("n/a", text + ": not measured in these results")

    def configs_at(n, delay):
        return [c for c in configs if c[0] == n and c[2] == delay]

    # Loopback, 100k rows.
    limits = {"first": 0.35, "steady": 0.6}
    loop = configs_at(100000, 0.0)
    for p, lim in limits.items():
        if not any(c + (p,) in paired for c in loop):
            missing("loopback, 100,000 rows, %s pass <= %.2f x floor" % (p, lim))
    for c in loop:
        for p, lim in limits.items():
            pr = paired.get(c + (p,))
            if pr:
                r = statistics.median(pr)
                check(r <= lim, "loopback, 100,000 rows, %s, flush %s, %s pass: tool/floor %.3f (at most %.2f; "
                      "%d pairs)" % (c[1], c[3], p, r, lim, len(pr)))

    # The tool's runs of a configuration by (invocation, repeat).
    def tool_runs(config, p):
        return {(r["date"], r["rep"]): r for r in allrows
                if cfg(r) == config and r["contender"] == "tool" and r["pass"] == p}

    # A network hop away.
    delayed = [c for c in configs if c[2] > 0]
    if not delayed:
        missing("0.5 ms one-way, 20,000 rows, first pass <= 0.1 x floor and <= %g x own loopback time" % delay_limit)
    for c in delayed:
        pr = paired.get(c + ("first",))
        if pr:
            r = statistics.median(pr)
            check(r <= 0.1, "%g ms one-way, %d rows, flush %s, first pass: tool/floor %.3f at the same delay "
                  "(at most 0.1; %d pairs)" % (c[2], c[0], c[3], r, len(pr)))
        else:
            missing("%g ms one-way, %d rows, flush %s, first pass tool/floor" % (c[2], c[0], c[3]))
        loop_cfg = c[:2] + (0.0,) + c[3:]
        for p in ("first", "steady"):
            td, t0 = medrow.get(c + ("tool", p)), medrow.get(loop_cfg + ("tool", p))
            if not (td and t0):
                if p == "first":
                    missing("%g ms one-way, %d rows, flush %s: tool against its own loopback time" % (c[2], c[0], c[3]))
                continue
            # Side-by-side runs (same invocation and repeat) pairwise, as for
            # the sizes below; otherwise the medians.
            d_runs, l_runs = tool_runs(c, p), tool_runs(loop_cfg, p)
            keys = [k for k in d_runs if k in l_runs]
            if keys:
                ratios = sorted(float(d_runs[k]["wall_s"]) / float(l_runs[k]["wall_s"]) for k in keys)
                r = statistics.median(ratios)
                how = "median of %d side-by-side pairs, %s" % (len(keys), " ".join("%.2f" % x for x in ratios))
            else:
                r = float(td["wall_s"]) / float(t0["wall_s"])
                how = "ratio of medians of separate runs"
            text = ("%g ms one-way, %d rows, flush %s, %s pass: tool %.3f s against its %.3f s straight to the "
                    "server (medians): %.3f" % (c[2], c[0], c[3], p, float(td["wall_s"]), float(t0["wall_s"]), r))
            if p == "first":
                check(r <= delay_limit, text + " (at most %g; %s)" % (delay_limit, how))
            else:
                verdict("info", text + " (%s)" % how)

    # 1M rows: linear time, flat memory.
    big = configs_at(1000000, 0.0)
    if not big:
        missing("1,000,000 rows: time per row within 1.2 x that at 100,000; peak RSS flat")
    def per_row(r, cols):
        return sum(float(r[k]) for k in cols) / int(r["window_rows"])

    for c in big:
        small = (100000,) + c[1:]
        for p in ("first", "steady"):
            lo, hi = medrow.get(small + ("tool", p)), medrow.get(c + ("tool", p))
            if not lo or not hi:
                missing("%s, flush %s, %s pass at 100,000 and 1,000,000 rows" % (c[1], c[3], p))
                continue
            # Runs of the two sizes made side by side (same invocation and
            # repeat) are compared pairwise; otherwise the medians.
            lo_runs, hi_runs = tool_runs(small, p), tool_runs(c, p)
            keys = [k for k in hi_runs if k in lo_runs]

            def ratio(cols):
                pairs = [(hi_runs[k], lo_runs[k]) for k in keys] or [(hi, lo)]
                if any(per_row(b, cols) == 0 for _, b in pairs):
                    return float("nan")  # too short to measure
                return statistics.median(per_row(a, cols) / per_row(b, cols) for a, b in pairs)
            how = ("median of %d side-by-side pairs" % len(keys)) if keys else "ratio of medians of separate runs"
            r = ratio(["wall_s"])
            check(r <= 1.2, "%s, flush %s, %s pass: time per row at 1,000,000 / at 100,000 = %.3f (at most 1.2; %s; "
                  "%s and %s keyholders)" % (c[1], c[3], p, r, how, lo.get("keyholders") or "2000",
                                             hi.get("keyholders") or "2000"))
            # Where the time goes: the server's CPU and the tool's, per row.
            if all(x.get("server_cpu_s") for x in [lo, hi] + [hi_runs[k] for k in keys] + [lo_runs[k] for k in keys]):
                verdict("info", "%s, flush %s, %s pass: CPU per row at 1,000,000 / at 100,000: server %.3f, tool %.3f"
                        % (c[1], c[3], p, ratio(["server_cpu_s"]), ratio(["user_s", "sys_s"])))
            ra, rb = int(lo["maxrss_kib"]), int(hi["maxrss_kib"])
            check(abs(rb - ra) <= 0.10 * ra, "%s, flush %s, %s pass: tool RSS %.1f MiB at 100,000, %.1f MiB at "
                  "1,000,000 (within 10%%)" % (c[1], c[3], p, ra / 1024, rb / 1024))
    rss = [int(r["maxrss_kib"]) for r in allrows if r["contender"] == "tool"]
    if rss:
        check(max(rss) <= 16 * 1024, "tool peak RSS %.1f MiB over all %d runs (at most 16 MiB)"
              % (max(rss) / 1024, len(rss)))

    # Client CPU per statement.
    worse = []
    compared = 0
    for c in configs:
        for p in ("first", "steady"):
            t, f = cpu.get(c + ("tool", p)), cpu.get(c + ("floor", p))
            if t is None or f is None:
                continue
            compared += 1
            if t > f:
                worse.append("%d rows %s %g ms f%s %s: %.2f against %.2f µs" % (c[0], c[1], c[2], c[3], p, t, f))
    if compared:
        check(not worse, "client CPU per statement at most the floor's in %d of %d configurations and passes%s"
              % (compared - len(worse), compared, (": above in " + "; ".join(worse)) if worse else ""))
    else:
        missing("client CPU per statement at most the floor's")

    # Identical tables.
    counted = sum(1 for r in allrows if r.get("table_sum"))
    table_problems = [p for p in problems if "tables" in p or "links" in p]
    if counted:
        check(not table_problems, "the table after every pass identical (all rows and columns) to the first pass's "
              "of its data set, the floor's and the set-based UPDATE's included: %d passes checked" % counted)
    else:
        missing("identical tables after every pass")


if __name__ == "__main__":
    main()
