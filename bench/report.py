#!/usr/bin/python3
# Turns bench/run's results into the table, the ratios and the goals.
#   report.py <results dir> "<replayers>"
import os
import statistics
import sys



def net_report(path):
    """The TCP server's table from net_clients.py's lines, and its goals."""
    every = [dict(kv.split("=", 1) for kv in line.split()) for line in open(path) if line.strip()]
    rows = [r for r in every if r.get("server", "nmea-replay") == "nmea-replay" and r.get("talker", "0") == "0"]
    print("| clients | CPU µs per block | late ms median / p99 / max | last client behind the first, max ms |")
    print("|---|---|---|---|")
    for r in rows:
        who = r["clients"] + (" + 1 stalled, after its drop" if r["stalled"] == "1" else "")
        if r.get("unread") == "1":
            who += f", stderr unread, {r['churn']} others come and go"
        print(f"| {who} | {r['cpu_us_per_block']} | {r['late_median_ms']} / {r['late_p99_ms']} / {r['late_max_ms']} "
              f"| {r['spread_max_ms']} |")
    plain = {int(r["clients"]): float(r["cpu_us_per_block"]) for r in rows
             if r["stalled"] == "0" and r.get("unread") != "1"}
    print()
    print("goals:")
    if all(k in plain for k in (1, 10, 100)):
        # what each client more costs, from 10 to 100, against from 1 to 10
        low, high = (plain[10] - plain[1]) / 9, (plain[100] - plain[10]) / 90
        ok = high <= 1.5 * max(low, 1)
        print(f"  {'met    ' if ok else 'NOT met'}  CPU no more than linear in clients: "
              f"{high:.1f} µs a client from 10 to 100, {low:.1f} µs from 1 to 10")
    for r in rows:
        if r["stalled"] == "1" and int(r["clients"]) in plain:
            base = plain[int(r["clients"])]
            ok = r["dropped"] == "1" and float(r["cpu_us_per_block"]) <= base * 1.15
            print(f"  {'met    ' if ok else 'NOT met'}  a dropped client costs nothing afterwards: "
                  f"{r['cpu_us_per_block']} µs against {base:.0f} µs without it (dropped: {r['dropped']})")
    for r in rows:
        if r.get("unread") == "1":
            # on time: no interval longer than the pause by more than 5 ms
            ok = (r["whole"] == "1" and r["lines_whole"] == "1" and r["counted"].isdigit()
                  and float(r["late_max_ms"]) <= 5)
            print(f"  {'met    ' if ok else 'NOT met'}  stderr unread while {r['churn']} clients come and go: "
                  f"every stream whole ({r['whole'] == '1'}), late at most {r['late_max_ms']} ms; "
                  f"{r['counted']} lines dropped whole and counted once read again")
    # against the minimal epoll broadcaster: the median of the rounds, each
    # side's figures taken in turns
    def cost(server, clients, talker):
        v = [float(r["cpu_us_per_block"]) for r in every if r.get("server") == server
             and r["clients"] == clients and r.get("talker") == talker]
        return statistics.median(v) if v else None, len(v)
    print()
    print("| against the minimal epoll broadcaster | nmea-replay µs a block | minimal µs a block | ratio | rounds |")
    print("|---|---|---|---|---|")
    goals = []
    for clients, talker, what in (("1", "0", "1 client"), ("1000", "1", "1000 clients, one sending all the while")):
        (a, na), (b, nb) = cost("nmea-replay", clients, talker), cost("minimal", clients, talker)
        if a is None or b is None:
            continue
        print(f"| {what} | {a:.0f} | {b:.0f} | {a / b:.2f} | {min(na, nb)} |")
        goals.append(f"  {'met    ' if a <= 1.1 * b else 'NOT met'}  {what}: at most 1.1x the minimal broadcaster, "
                     f"{a / b:.2f}x")
    print()
    for g in goals:
        print(g)


if len(sys.argv) == 3 and sys.argv[1] == "--net":
    net_report(sys.argv[2])
    sys.exit(0)

res, replayers = sys.argv[1], sys.argv[2].split()
cols = replayers + (["gpsfake"] if os.path.exists(os.path.join(res, "gpsfake.sample")) else [])


def load(name):
    path = os.path.join(res, name)
    if not os.path.exists(path):
        return {}
    out = {}
    for line in open(path):
        if "=" in line:
            k, v = line.strip().split("=", 1)
            try:
                out[k] = float(v)
            except ValueError:
                pass
    return out


def get(r, part, key):
    return load(f"{r}.{part}").get(key)


def syscalls_per_block(r):
    run = load(f"{r}.strace")
    trace = os.path.join(res, f"{r}.trace")
    if not run or not os.path.exists(trace) or not run.get("window_blocks"):
        return None
    lo, hi, n = run["window_start_epoch"], run["window_end_epoch"], 0
    for line in open(trace):
        parts = line.split(None, 2)
        if len(parts) < 3 or parts[2].startswith(("---", "+++", "<...")):
            continue
        try:
            t = float(parts[1])
        except ValueError:
            continue
        if lo <= t <= hi:
            n += 1
    return n / run["window_blocks"]


def startup(r):
    path = os.path.join(res, f"{r}.startup")
    if not os.path.exists(path):
        return None
    v = [float(x) for x in open(path) if x.strip() and float(x) >= 0]
    return statistics.median(v) if v else None


sets = [("sample", "sample track"), ("b80", "80-byte blocks"), ("b500", "500-byte blocks"), ("b1024", "1024-byte blocks")]
rows = []


def row(label, values, fmt="%.2f"):
    rows.append((label, [("—" if v is None else fmt % v) for v in values]))


for s, name in sets:
    row(f"CPU ms/min, {name}", [get(r, s, "cpu_per_min_ms") if r != "gpsfake" or s == "sample" else None for r in cols])
row("start-up CPU ms", [get(r, "sample", "startup_cpu_ms") for r in cols])
row("gpsd CPU ms/min (gpsfake's gpsd)", [get(r, "sample", "gpsd_per_min_ms") if r == "gpsfake" else None for r in cols])
row("exec to first byte ms (median of 15)", [startup(r) for r in cols], "%.3f")
row("wake-ups per s, sample track", [get(r, "sample", "wakeups_per_s") for r in cols])
row("system calls per block, sample track", [syscalls_per_block(r) if r != "gpsfake" else None for r in cols], "%.1f")
for s, name in sets:
    for f in ("median", "p99", "max"):
        row(f"late ms, {name}, {f}", [get(r, s, f"late_{f}_ms") if r != "gpsfake" else None for r in cols], "%.3f")
    row(f"  intervals, {name}", [get(r, s, "intervals") if r != "gpsfake" else None for r in cols], "%.0f")
for f in ("median", "p99", "max"):
    row(f"late ms, 1024 bytes, console read slowly, {f}",
        [get(r, "slowconsole", f"late_{f}_ms") if r != "gpsfake" else None for r in cols], "%.3f")
row("peak RSS KiB, 1 KiB file", [get(r, "k1", "maxrss_kb") for r in cols], "%.0f")
row("peak RSS KiB, 1 GiB file", [get(r, "g1", "maxrss_kb") for r in cols], "%.0f")

w = max(len(r[0]) for r in rows) + 2
print("| figure".ljust(w + 2) + "| " + " | ".join(c.rjust(11) for c in cols) + " |")
print("|" + "-" * (w + 1) + "|" + "|".join("-" * 13 for _ in cols) + "|")
for label, vals in rows:
    print("| " + label.ljust(w) + "| " + " | ".join(v.rjust(11) for v in vals) + " |")

# the 4800-baud line, nmea-replay alone
line = load("nmea-replay.4800")
outq = load("outq")
print()
limit = open(os.path.join(res, "limit_ms")).read().strip() if os.path.exists(os.path.join(res, "limit_ms")) else "?"
print("4800-baud line (a TIOCOUTQ stand-in that drains at 480 bytes/s), the 1024-byte set,")
print("physical limit %.1f ms a block (its bytes at 10 bits each):" % float(limit))
if line:
    per_block = line["wakeups_per_s"] * (line["window_end_epoch"] - line["window_start_epoch"]) / max(line["window_blocks"], 1)
    print("  late ms median %.3f, p99 %.3f, max %.3f over %d intervals"
          % (line["late_median_ms"], line["late_p99_ms"], line["late_max_ms"], line["intervals"]))
    print("  wake-ups per block %.2f (the pause and the line's time are one sleep); %.2f queue queries per block"
          % (per_block, outq.get("queries", 0) / max(outq.get("port_writes", 1), 1)))
    sc4800 = syscalls_per_block("nmea-replay-4800")
    if sc4800 is not None:
        print("  system calls per block %.1f" % sc4800)
    line_wakeups = per_block
else:
    line_wakeups = None
stopkey, stalled = load("nmea-replay.stopkey"), load("nmea-replay.stalledstop")
print("stopping: key in a pause to exit %.1f ms (the pause's rest); SIGTERM with a terminal that reads nothing %.1f ms, status %d"
      % (stopkey.get("stop_ms", -1), stalled.get("stop_ms", -1), stalled.get("exit", -1)))

# a 1 GiB log by fix at --speed 1000, nmea-replay alone
fix1m, fix1g = load("nmea-replay.fix1m"), load("nmea-replay.fix1g")
if fix1g:
    print()
    print("a log by fix (--by-fix --speed=1000 -q -b 4000000, 10 Hz, 1.6 KiB an epoch, on a pty):")
    for name, r in (("1 MiB log", fix1m), ("1 GiB log", fix1g)):
        if not r:
            continue
        mb = r.get("steady_bytes", 0) / 1e6
        print("  %s: %.1f MB sent in the steady state (read: the same less the CRs), CPU %.2f ms per MB, peak RSS %.0f KiB"
              % (name, mb, r.get("steady_cpu_ms", 0) / mb if mb else -1, r.get("maxrss_kb", -1)))

# goals, as ratios within this run
print()
print("goals:")


def goal(text, ok, detail):
    print(f"  {'met    ' if ok else 'NOT met'}  {text}: {detail}")


nr, c, ps = "nmea-replay", "minimal-c", "pyserial"
for s, name in sets:
    a, b, p = get(nr, s, "cpu_per_min_ms"), get(c, s, "cpu_per_min_ms"), get(ps, s, "cpu_per_min_ms")
    if a is not None and p is not None:
        goal(f"CPU no more than pyserial's, {name}", a <= p, "%.2f vs %.2f ms/min (ratio %.2f)" % (a, p, a / p))
    if a is not None and b:
        goal(f"CPU within 3x the minimal C replayer's, {name}", a <= 3 * b, "ratio %.2f" % (a / b))
for s, name in sets:
    a, b = get(nr, s, "late_p99_ms"), get(c, s, "late_p99_ms")
    if a is not None and b is not None:
        goal(f"p99 lateness within 2x C's + 0.5 ms, {name}", a <= 2 * b + 0.5, "%.3f vs limit %.3f ms" % (a, 2 * b + 0.5))
sc = syscalls_per_block(nr)
if sc is not None:
    goal("at most 5 system calls per block on a pty", sc <= 5, "%.1f" % sc)
wk = get(nr, "sample", "wakeups_per_s")
if wk is not None:
    goal("at most 4 wake-ups per second, sample track", wk <= 4, "%.2f" % wk)
if line_wakeups is not None:
    goal("one wake-up per block on a 4800-baud line", line_wakeups <= 1.05, "%.2f" % line_wakeups)
st = startup(nr)
if st is not None:
    goal("exec to first byte under 5 ms", st < 5, "%.3f ms" % st)
if fix1m and fix1g:
    goal("RSS by fix the same for a 1 MiB and a 1 GiB log", abs(fix1g["maxrss_kb"] - fix1m["maxrss_kb"]) <= 256,
         "%.0f vs %.0f KiB" % (fix1m["maxrss_kb"], fix1g["maxrss_kb"]))
k1, g1 = get(nr, "k1", "maxrss_kb"), get(nr, "g1", "maxrss_kb")
if k1 and g1:
    goal("RSS the same for 1 KiB and 1 GiB", abs(g1 - k1) <= 256, "%.0f vs %.0f KiB" % (k1, g1))
