#!/usr/bin/env python3
"""Prints the benchmark table of scripts/bench: each figure beside its
baseline, the ratio, and the target it is held to.

Usage: bench_table.py RESULT.json...   (Google Benchmark JSON output)
Figures are the median of the repetitions (real time).
"""
import json
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


def load(paths):
    medians = {}
    for path in paths:
        with open(path, encoding="utf-8") as handle:
            report = json.load(handle)
        for entry in report.get("benchmarks", []):
            if entry.get("error_occurred"):
                print(f"bench: {entry['name']} failed: {entry.get('error_message')}", file=sys.stderr)
                continue
            is_median = entry.get("run_type") == "aggregate" and entry.get("aggregate_name") == "median"
            single = entry.get("run_type") == "iteration" and entry.get("repetitions", 1) <= 1
            if is_median or single:
                name = entry.get("run_name", entry["name"])
                medians[name] = entry["real_time"] * UNIT_NS[entry.get("time_unit", "ns")]
                # A benchmark that measures its own ratio reports it as a counter.
                if "ratio" in entry:
                    medians[name + ":ratio"] = entry["ratio"]
    return medians


def show(ns):
    if ns is None:
        return "-"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.1f} ns"


def main(paths):
    m = load(paths)
    rows = []  # (what, measured, baseline text, baseline, limit or None, limit text)

    pool = "BM_PoolAcquireRelease"
    pairs = "BM_BareMutexTwoPairs"
    rows.append(("pool acquire+release, uncontended", m.get(pool), "2 bare lock/unlock pairs",
                 m.get(pairs), 3.0, "<= 3x"))
    rows.append(("pool acquire+release, uncontended", m.get(pool), "2 pairs through libvxpthread",
                 m.get("BM_VxpthreadTwoPairs"), None, ""))
    for threads in (1, 2, 4, 8):
        suffix = f"/real_time/threads:{threads}"
        rows.append((f"pool acquire+release, {threads} thread{'s' if threads > 1 else ''}",
                     m.get(pool + suffix), f"2 pairs, {threads} thread{'s' if threads > 1 else ''}",
                     m.get(pairs + suffix), None, ""))

    for export, direct in (("SecurityLogin8", "znadmin_user_get"),
                           ("SecurityGetCredentials8", "znadmin_ssocred_get"),
                           ("SecurityGetRoles8", "znadmin_user_getmemberships")):
        for trace in ("off", "on"):
            limit = 1.2 if trace == "off" else None
            rows.append((f"{export}, trace {trace}", m.get(f"Tavrel/{export}/trace_{trace}"),
                         direct, m.get(f"Direct/{direct}"), limit, "<= 1.2x" if limit else ""))

    # The same login against the directory storage, beside the SQLite figure.
    rows.append(("SecurityLogin8 on the directory, trace off", m.get("Directory/SecurityLogin8/trace_off"),
                 "SecurityLogin8 on SQLite", m.get("Tavrel/SecurityLogin8/trace_off"), None, ""))

    lite = [("lite SecurityGetCredentials8, 10 parameters", m.get("Lite_GetCredentials/10"), None),
            ("lite SecurityGetCredentials8, 1,000 parameters", m.get("Lite_GetCredentials/1000"), 20e3)]
    # The two sizes measured in turn within one run; its ratio is the one held.
    lite_ratio = m.get("Lite_GetCredentials_Ratio/manual_time:ratio")

    print(f"{'benchmark (median)':<46} {'time':>10}  {'baseline':<30} {'time':>10} {'ratio':>6}  target")
    missed = 0
    for what, value, base_text, base, limit, limit_text in rows:
        ratio = value / base if value is not None and base else None
        verdict = ""
        if limit is not None and ratio is not None:
            verdict = "ok" if ratio <= limit else "MISSED"
            missed += verdict == "MISSED"
        ratio_text = f"{ratio:.2f}" if ratio is not None else "-"
        print(f"{what:<46} {show(value):>10}  {base_text:<30} {show(base):>10} {ratio_text:>6}  "
              f"{limit_text} {verdict}".rstrip())
    for what, value, limit in lite:
        verdict = ""
        if limit is not None and value is not None:
            verdict = "ok" if value < limit else "MISSED"
            missed += verdict == "MISSED"
        limit_text = f"< {limit / 1e3:.0f} us {verdict}" if limit is not None else ""
        print(f"{what:<46} {show(value):>10}  {'':<30} {'':>10} {'':>6}  {limit_text}".rstrip())
    if lite_ratio is not None:
        verdict = "ok" if lite_ratio <= 1.2 else "MISSED"
        missed += verdict == "MISSED"
        print(f"{'lite lookup, 1,000 parameters, one run':<46} {'':>10}  {'the same, 10 parameters':<30} "
              f"{'':>10} {lite_ratio:>6.2f}  <= 1.2x {verdict}")
    if missed:
        print(f"\n{missed} target{'s' if missed > 1 else ''} missed on this run")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
