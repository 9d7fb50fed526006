#!/usr/bin/env python3
"""Prints the benchmark table of scripts/bench: each figure beside its floor
(the baseline it is measured against), the ratio, and the goal it is held to.

Usage: bench_table.py [--markdown] [--soak LOG] RESULT.json...
  RESULT.json  Google Benchmark JSON output (any number, any program)
  --soak LOG   the verbose ctest output of the memory soak tests, whose
               resident-set figures are shown in the table
  --markdown   prints the table as Markdown, as the README shows it
Figures are the median of the repetitions (real time). A rate of a threaded
run is all threads together.
"""
import json
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
COUNTERS = ("ratio", "ratio_low", "ratio_high", "curve", "floor_curve", "rate_1", "rate_t", "floor_rate_1",
            "floor_rate_t", "rounds", "us_export", "us_call", "searches_per_op", "trace_lines", "over_t",
            "over_t_low", "over_t_high", "over_1", "over_1_low", "over_1_high")
IN_TURN = "/iterations:1/repeats:1/manual_time"  # the suffix of bench_scaling's in-turn runs


def load(paths):
    """Median real time (ns) by run name, and the counters as name:counter."""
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
                for counter in COUNTERS:
                    if counter in entry:
                        medians[f"{name}:{counter}"] = entry[counter]
    return medians


def load_soak(path):
    """The soak tests' figures, [(what, KiB, floor text, floor KiB)], and the
    names of the soak tests that failed."""
    if path is None:
        return [], []
    with open(path, encoding="utf-8", errors="replace") as handle:
        text = handle.read()
    titles = dict(re.findall(r"Test +#(\d+): (\S+)", text))
    failed = re.findall(r"Test +#\d+: (\S+) \.*\s*\**(?:Failed|Timeout|Exception)", text)
    found = []
    for match in re.finditer(r"^(\d+): resident set after (\d+) sessions: (\d+) KiB, after (\d+): (\d+) KiB",
                             text, re.M):
        adapter = "libTavrelLite.so" if "Lite" in titles.get(match.group(1), "") else "libTavrel.so"
        found.append((f"{adapter} RSS after {int(match.group(4)):,} sessions", int(match.group(5)),
                      f"RSS after {int(match.group(2)):,}", int(match.group(3))))
    for match in re.finditer(r"^\d+: peak resident set of adapter-host load: (\d+) KiB for (\d+) sessions, "
                             r"(\d+) KiB for (\d+)", text, re.M):
        found.append((f"adapter-host load peak RSS, {int(match.group(4)):,} sessions", int(match.group(3)),
                      f"{int(match.group(2)):,} sessions", int(match.group(1))))
    return found, failed


def show_time(ns):
    if ns is None:
        return "-"
    if ns >= 1e3:
        return f"{ns / 1e3:.2f} us"
    return f"{ns:.1f} ns"


class Table:
    def __init__(self):
        self.rows = []  # (section, what, value, floor text, floor value, ratio text, goal and mark)
        self.missed = []

    def add(self, section, what, value, floor_text, floor, ratio, goal="", verdict=None):
        """verdict: None (no goal), True (met) or False (missed)."""
        if verdict is False:
            self.missed.append(what)
        mark = "" if verdict is None else ("ok" if verdict else "MISSED")
        ratio_text = "-" if ratio is None else f"{ratio:.2f}"
        self.rows.append((section, what, value, floor_text, floor, ratio_text, f"{goal} {mark}".strip()))

    def print_rows(self, heading, section_line, row_line):
        """Prints the heading lines, then every row as row_line(what, value,
        floor text, floor, ratio, goal) gives it, with section_line(section)
        before the first row of each section."""
        for line in heading:
            print(line)
        section = None
        for row in self.rows:
            if row[0] != section:
                section = row[0]
                print(section_line(section))
            print(row_line(*row[1:]))

    def print_text(self):
        self.print_rows(
            [f"{'figure (median)':<50} {'value':>11}  {'floor':<48} {'value':>11} {'ratio':>6}  goal"],
            lambda section: f"-- {section}",
            lambda what, value, floor_text, floor, ratio, goal: (
                f"{what:<50} {value:>11}  {floor_text:<48} {floor:>11} {ratio:>6}  {goal}".rstrip()
            ),
        )

    def print_markdown(self):
        self.print_rows(
            ["| Figure | Value | Floor | Value | Ratio | Goal |", "| --- | ---: | --- | ---: | ---: | --- |"],
            lambda section: f"| **{section}** | | | | | |",
            lambda what, value, floor_text, floor, ratio, goal: (
                f"| {what} | {value} | {floor_text} | {floor} | {ratio} | {goal} |"
            ),
        )


def ratio_of(value, base):
    return value / base if value is not None and base else None


def curve_rows(t, section, rate):
    """The adapter's curve beside SQLite's at T = 2 to 16, from rate(family,
    threads), in separate runs (no goal)."""
    adapter_1, sqlite_1 = rate("Adapter", 1), rate("Sqlite", 1)
    for threads in (2, 4, 8, 16):
        adapter, sqlite = rate("Adapter", threads), rate("Sqlite", threads)
        if not (adapter and sqlite and adapter_1 and sqlite_1):
            continue
        curve, floor = adapter / adapter_1, sqlite / sqlite_1
        t.add(section, f"adapter curve, T={threads} ({adapter / 1e3:.1f}k/s)", f"{curve:.2f}x",
              f"SQLite curve, T={threads} ({sqlite / 1e3:.1f}k/s)", f"{floor:.2f}x", curve / floor)


def in_turn(m, family, threads):
    """An in-turn run's counters by name, or None."""
    name = f"{family}/T:{threads}{IN_TURN}"
    if m.get(f"{name}:ratio") is None:
        return None
    return {counter: m.get(f"{name}:{counter}") for counter in COUNTERS}


def scaling(t, m):
    def rates(prefix):
        def rate(family, threads):
            # The floor runs in a process of its own (bench/floor_process.h),
            # each run reported as the time of one session.
            name = (f"{prefix}/Sqlite/threads:{threads}/iterations:1/manual_time" if family == "Sqlite"
                    else f"{prefix}/{family}/real_time/threads:{threads}")
            ns = m.get(name)
            return 1e9 / ns if ns else None
        return rate

    # The goals: the adapter's sessions over the floor's, measured in turn
    # (bench/in_turn.h), the median of the rounds' ratios with its quartiles.
    # The floor is the five read transactions of a session on plain SQLite in
    # a process of its own, with the best safe settings.
    section = ("registry file, pool = 16, adapter sessions over the floor (5 SQLite read transactions, "
               "a process of its own), measured in turn")
    r = in_turn(m, "ScalingInTurn", 2)
    if r is not None and r.get("over_1") is not None:
        t.add(section, f"adapter sessions, T=1 (the {r['rounds']:.0f} rounds at T=2; "
              f"quartiles {r['over_1_low']:.2f}-{r['over_1_high']:.2f})", f"{r['rate_1'] / 1e3:.1f}k/s",
              "floor, T=1", f"{r['floor_rate_1'] / 1e3:.1f}k/s", r["over_1"], ">= 0.9", r["over_1"] >= 0.9)
    for threads in (2, 4, 8, 16):
        r = in_turn(m, "ScalingInTurn", threads)
        if r is None or r.get("over_t") is None:
            continue
        goal = 0.9 if threads <= 4 else 1.0
        t.add(section, f"adapter sessions, T={threads} (quartiles {r['over_t_low']:.2f}-{r['over_t_high']:.2f})",
              f"{r['rate_t'] / 1e3:.1f}k/s", f"floor, T={threads}", f"{r['floor_rate_t'] / 1e3:.1f}k/s",
              r["over_t"], f">= {goal}", r["over_t"] >= goal)
    name = "InTurn/SecurityGetUserInfo8_1000/bare_credential_reads_1000/manual_time"
    ratio = m.get(f"{name}:ratio")
    if ratio is not None:
        t.add(section, "SecurityGetUserInfo8, user of 1,000 credentials, in turn",
              show_time(m.get(f"{name}:us_export", 0) * 1e3), "1,000 bare credential reads, in turn",
              show_time(m.get(f"{name}:us_call", 0) * 1e3), ratio, "<= 1.5x", ratio <= 1.5)

    section = "the same with no snapshot window (ZNADMIN_SNAPSHOT_MS unset, the default), no goal"
    r = in_turn(m, "ScalingInTurnNoSnapshot", 2)
    if r is not None and r.get("over_1") is not None:
        t.add(section, "adapter sessions, T=1", f"{r['rate_1'] / 1e3:.1f}k/s", "floor, T=1",
              f"{r['floor_rate_1'] / 1e3:.1f}k/s", r["over_1"])
    for threads in (2, 4, 8, 16):
        r = in_turn(m, "ScalingInTurnNoSnapshot", threads)
        if r is not None and r.get("over_t") is not None:
            t.add(section, f"adapter sessions, T={threads}", f"{r['rate_t'] / 1e3:.1f}k/s",
                  f"floor, T={threads}", f"{r['floor_rate_t'] / 1e3:.1f}k/s", r["over_t"])
    name = "InTurnNoSnapshot/SecurityGetUserInfo8_1000/bare_credential_reads_1000/manual_time"
    ratio = m.get(f"{name}:ratio")
    if ratio is not None:
        t.add(section, "SecurityGetUserInfo8, user of 1,000 credentials",
              show_time(m.get(f"{name}:us_export", 0) * 1e3), "1,000 bare credential reads",
              show_time(m.get(f"{name}:us_call", 0) * 1e3), ratio)

    # The curves measured in turn, against the same floor.
    section = "registry file, pool = 16, rate at T threads over 1 thread, measured in turn"
    for threads in (2, 4, 8, 16):
        r = in_turn(m, "ScalingInTurn", threads)
        if r is None:
            continue
        t.add(section, f"adapter curve, T={threads} ({r['rate_t'] / 1e3:.1f}k/s; "
              f"ratio quartiles {r['ratio_low']:.2f}-{r['ratio_high']:.2f})", f"{r['curve']:.2f}x",
              f"SQLite curve, T={threads} ({r['floor_rate_t'] / 1e3:.1f}k/s)", f"{r['floor_curve']:.2f}x",
              r["ratio"], ">= 0.9", r["ratio"] >= 0.9)

    rate = rates("Scaling")
    section = "registry file, pool = 16, the same in separate runs, no goal"
    adapter_1, sqlite_1 = rate("Adapter", 1), rate("Sqlite", 1)
    if adapter_1 and sqlite_1:
        t.add(section, "adapter session, 1 thread", f"{adapter_1 / 1e3:.1f}k/s",
              "5 SQLite read transactions, 1 thread", f"{sqlite_1 / 1e3:.1f}k/s", adapter_1 / sqlite_1)
    curve_rows(t, section, rate)

    # The same runs without the registry's read lock (bench/scaling_bench.cpp):
    # what it saves, and the curves when one thread pays the read lock's
    # system calls and overlapping threads mostly do not. Held to no goal.
    section = "the same without the registry's read lock (ZNADMIN_SQLITE_READ_LOCK=0), no goal"
    unlocked = rates("ScalingNoReadLock")
    bare_1, road_1 = unlocked("Sqlite", 1), unlocked("Adapter", 1)
    if bare_1 and sqlite_1:
        t.add(section, "5 SQLite read transactions, 1 thread, read lock kept", f"{1e6 / sqlite_1:.1f} us",
              "the same, no read lock", f"{1e6 / bare_1:.1f} us", bare_1 / sqlite_1)
    if road_1 and adapter_1:
        t.add(section, "adapter session, 1 thread, read lock kept", f"{1e6 / adapter_1:.1f} us",
              "the same, no read lock", f"{1e6 / road_1:.1f} us", road_1 / adapter_1)
    curve_rows(t, section, unlocked)

    section = "trace on"
    r, plain = in_turn(m, "ScalingInTurnTraceOn", 8), in_turn(m, "ScalingInTurn", 8)
    if r is not None:
        plain_curve = plain["curve"] if plain else None
        t.add(section, f"session, trace on, T=8 over T=1, in turn ({r['rate_t'] / 1e3:.1f}k/s; "
              f"quartiles {r['ratio_low']:.2f}-{r['ratio_high']:.2f})", f"{r['curve']:.2f}x",
              "the same, trace off, in turn", "-" if plain_curve is None else f"{plain_curve:.2f}x",
              ratio_of(r["curve"], plain_curve), ">= 2.5x (value)", r["curve"] >= 2.5)
    traced_1, traced_8 = rate("AdapterTraceOn", 1), rate("AdapterTraceOn", 8)
    adapter_8 = rate("Adapter", 8)
    if traced_1 and traced_8:
        curve = traced_8 / traced_1
        untraced = adapter_8 / adapter_1 if adapter_8 and adapter_1 else None
        t.add(section, f"the same, separate runs ({traced_8 / 1e3:.1f}k/s)", f"{curve:.2f}x",
              "the same, trace off", "-" if untraced is None else f"{untraced:.2f}x", ratio_of(curve, untraced))
        # The lines of all threads go to one file, and the kernel appends to
        # one file a write at a time: the floor's own curve is that of bare
        # write(2) calls of a line to one file, and the lines the road writes
        # at 8 threads beside what 8 threads doing nothing else can write.
        lines = m.get("Scaling/AdapterTraceOn/real_time/threads:1:trace_lines")
        write_1 = m.get("Bare_Write/real_time/threads:1")
        write_8 = m.get("Bare_Write/real_time/threads:8")
        if write_1 and write_8:
            floor = write_1 / write_8
            t.add(section, "the same", f"{curve:.2f}x", "floor: bare write(2) to one file, T=8 over T=1",
                  f"{floor:.2f}x", curve / floor)
        if lines and write_8:
            t.add(section, f"trace lines written at T=8 ({lines:.0f} a session)",
                  f"{traced_8 * lines / 1e3:.0f}k/s", "bare write(2) to one file, T=8",
                  f"{1e9 / write_8 / 1e3:.0f}k/s", traced_8 * lines / (1e9 / write_8))


def trace(t, m):
    section = "trace on"
    for threads in (1, 8):
        line = m.get(f"Trace_Line/real_time/threads:{threads}")
        floor = m.get(f"Bare_Write/real_time/threads:{threads}")
        plural = "s" if threads > 1 else ""
        t.add(section, f"one trace line, {threads} thread{plural}", show_time(line),
              f"bare write(2) of its bytes, {threads} thread{plural}", show_time(floor), ratio_of(line, floor))
    on = m.get("Tavrel/SecurityLogin8/trace_on")
    off = m.get("Tavrel/SecurityLogin8/trace_off")
    lines = m.get("Tavrel/SecurityLogin8/trace_on:trace_lines")
    floor = m.get("Floor/SecurityLogin8_bare_writes")  # the login, trace off, and its lines as bare writes
    if on and off:
        ratio = on / off
        t.add(section, "SecurityLogin8, 1 thread, trace on", show_time(on), "the same, trace off",
              show_time(off), ratio, "<= 1.9x", ratio <= 1.9)
    if floor and off:
        count = f"{lines:.0f}" if lines is not None else "its"
        floor_text = f"floor: trace off + {count} lines as bare write(2)"
        t.add(section, floor_text, show_time(floor), "SecurityLogin8, trace off", show_time(off),
              floor / off)
        if on:
            t.add(section, "SecurityLogin8, 1 thread, trace on", show_time(on), floor_text,
                  show_time(floor), on / floor)


def exports(t, m):
    section = "libTavrel.so exports on a registry file, 1 thread"
    for export, direct in (("SecurityLogin8", "znadmin_user_get"),
                           ("SecurityGetCredentials8", "znadmin_ssocred_get"),
                           ("SecurityGetRoles8", "znadmin_user_getmemberships")):
        # The goal: both timed batch by batch in turn (bench/tavrel_bench.cpp).
        name = f"InTurn/{export}/{direct}/manual_time"
        ratio = m.get(f"{name}:ratio")
        if ratio is not None:
            t.add(section, f"{export}, trace off, in turn", show_time(m.get(f"{name}:us_export", 0) * 1e3),
                  f"{direct}, in turn", show_time(m.get(f"{name}:us_call", 0) * 1e3), ratio, "<= 1.2x",
                  ratio <= 1.2)
        for state in ("off", "on"):
            value, base = m.get(f"Tavrel/{export}/trace_{state}"), m.get(f"Direct/{direct}")
            t.add(section, f"{export}, trace {state}, separate runs", show_time(value), direct,
                  show_time(base), ratio_of(value, base))


def directory(t, m):
    section = "directory (private slapd, shipped indexes and rules), trace off"
    bare = m.get("Bare/ldap_search")
    for export in ("SecurityLogin8", "SecurityGetCredentials8", "SecurityGetRoles8", "SecurityGetUserInfo8"):
        value = m.get(f"Directory/{export}/trace_off")
        searches = m.get(f"Directory/{export}/trace_off:searches_per_op")
        if value is None:
            continue
        count = f"{searches:.2f}".rstrip("0").rstrip(".") if searches is not None else "?"
        floor = bare * searches if bare and searches else None
        t.add(section, f"{export} ({count} search{'es' if count != '1' else ''})", show_time(value),
              f"bare libldap search x {count}", show_time(floor), ratio_of(value, floor))
    session = m.get("Directory/Session/trace_off")
    searches = m.get("Directory/Session/trace_off:searches_per_op")
    if searches is not None:
        t.add(section, "searches of one session", f"{searches:.2f}",
              "registry operations the session needs", "5", searches / 5, "= 5", abs(searches - 5) < 0.01)
    if session is not None and bare:
        floor = bare * (searches if searches else 5)
        t.add(section, "one session (login, credential, roles, user info)", show_time(session),
              f"bare libldap search x {searches:.0f}" if searches else "bare libldap search x 5",
              show_time(floor), ratio_of(session, floor))
    any_rules = m.get("DirectoryDirect/znadmin_user_get/any_domain_rules")
    per_domain = m.get("DirectoryDirect/znadmin_user_get")
    if any_rules and per_domain:
        t.add(section, "znadmin_user_get, any-domain rules", show_time(any_rules),
              "the same, per-domain rules (shipped)", show_time(per_domain), any_rules / per_domain)
    login = m.get("Directory/SecurityLogin8/trace_off")
    sqlite = m.get("Tavrel/SecurityLogin8/trace_off")
    if login and sqlite:
        t.add(section, "SecurityLogin8 on the directory", show_time(login), "the same on SQLite",
              show_time(sqlite), login / sqlite)


def lite(t, m):
    section = "libTavrelLite.so"
    few, many = m.get("Lite_GetCredentials/10"), m.get("Lite_GetCredentials/1000")
    t.add(section, "SecurityGetCredentials8, 1,000 parameters", show_time(many), "the same, 10 parameters",
          show_time(few), ratio_of(many, few), "< 20 us (value)", many < 20e3 if many is not None else None)
    ratio = m.get("Lite_GetCredentials_Ratio/manual_time:ratio")
    if ratio is not None:
        t.add(section, "the same, both sizes in turn in one run", "", "", "", ratio, "<= 1.2x", ratio <= 1.2)


def pool(t, m):
    section = "context pool"
    acquire, pairs = "BM_PoolAcquireRelease", "BM_BareMutexTwoPairs"
    value, base = m.get(acquire), m.get(pairs)
    ratio = ratio_of(value, base)
    t.add(section, "acquire+release, uncontended", show_time(value), "2 bare mutex lock/unlock pairs",
          show_time(base), ratio, "<= 3x", ratio <= 3.0 if ratio is not None else None)
    through = m.get("BM_VxpthreadTwoPairs")
    t.add(section, "acquire+release, uncontended", show_time(value), "2 pairs through libvxpthread",
          show_time(through), ratio_of(value, through))
    for threads in (1, 2, 4, 8):
        suffix = f"/real_time/threads:{threads}"
        plural = "s" if threads > 1 else ""
        value, base = m.get(acquire + suffix), m.get(pairs + suffix)
        t.add(section, f"acquire+release, {threads} thread{plural}", show_time(value),
              f"2 bare pairs, {threads} thread{plural}", show_time(base), ratio_of(value, base))


def memory(t, soak):
    section = "memory (soak tests, label soak)"
    figures, failed = soak
    for name in failed:
        t.add(section, f"soak test {name}", "failed", "", "", None, "passes", False)
    for what, value, base_text, base in figures:
        ratio = value / base if base else None
        t.add(section, what, f"{value / 1024:.1f} MiB", base_text, f"{base / 1024:.1f} MiB", ratio,
              "<= 1.1x", ratio is not None and ratio <= 1.1)


def main(argv):
    markdown = False
    soak_log = None
    paths = []
    args = iter(argv)
    for arg in args:
        if arg == "--markdown":
            markdown = True
        elif arg == "--soak":
            soak_log = next(args, None)
        else:
            paths.append(arg)
    m = load(paths)
    t = Table()
    scaling(t, m)
    trace(t, m)
    directory(t, m)
    lite(t, m)
    exports(t, m)
    pool(t, m)
    memory(t, load_soak(soak_log))
    t.print_markdown() if markdown else t.print_text()
    if t.missed:
        print(f"\n{len(t.missed)} goal{'s' if len(t.missed) > 1 else ''} missed on this run: " +
              "; ".join(t.missed))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
