#!/usr/bin/python3
# The TCP server under load: nmea-replay --tcp with N clients reading on
# loopback, its CPU per block and the lateness of each client's block starts;
# "10s": 10 readers and one client that stalls, measured once it is dropped;
# "10u": 10 readers while stderr is a pipe nobody reads and 2000 other
# clients connect and leave (a line on stderr each way): every reader's
# stream must stay whole and on time, and the dropped lines be counted once
# stderr is read again.
# "1000t": 1000 clients, one of which sends a line every millisecond all the
# while. "@min" after a scenario runs it on the minimal epoll broadcaster
# (bench/minimal_broadcaster.c, its path in BENCH_MINIMAL) instead.
#   net_clients.py <nmea-replay> <data dir> <seconds> <scenario>...   (1 10 100 10s 10u 1000t 1000t@min)
# Prints one line of key=value figures per scenario.
import os
import selectors
import socket
import statistics
import subprocess
import sys
import time

prog, data, secs = sys.argv[1], sys.argv[2], float(sys.argv[3])
scenarios = sys.argv[4:]
PAUSE_MS = 100
GAP_S = PAUSE_MS / 2000  # reads closer than this belong to one block


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def cpu_s(pid):
    # time on the CPU in nanoseconds (the program has one thread)
    return int(open(f"/proc/{pid}/schedstat").read().split()[0]) / 1e9


CHURN = 2000

# Connects and closes `count` clients, spread over `secs`, in a process of
# its own so that the readers' clock is not shared with it.
CHURNER = """
import socket, sys, time
port, count, secs = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
t0 = time.monotonic()
for i in range(count):
    socket.create_connection(("127.0.0.1", port)).close()
    ahead = t0 + secs * (i + 1) / count - time.monotonic()
    if ahead > 0:
        time.sleep(ahead)
"""


TALK = b"?WATCH={\"enable\":true,\"nmea\":true};\r\n"
TALK_EVERY_S = 0.001


def run(n, stalled, unread, talker, minimal):
    port = free_port()
    env = dict(os.environ, COM1="/dev/null")
    errors = open(os.path.join(data, "stderr"), "w+")
    unread_r = None
    err_to = errors
    if unread:
        unread_r, err_to = os.pipe()  # its read end is left alone until the window is over
        os.set_blocking(unread_r, False)
    if minimal:
        cmd = [os.environ["BENCH_MINIMAL"], str(port), str(PAUSE_MS)]
    else:
        cmd = [prog, "--tcp", str(port), "--pause", str(PAUSE_MS), "-q", "--max-clients", str(min(n + 2, 1000))]
    p = subprocess.Popen(cmd, cwd=data, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err_to, env=env)
    if unread:
        os.close(err_to)
    time.sleep(0.3)
    sel = selectors.DefaultSelector()
    clients = []
    for i in range(n):
        c = socket.create_connection(("127.0.0.1", port))
        c.setblocking(False)
        sel.register(c, selectors.EVENT_READ, i)
        clients.append(c)
    stall = None
    if stalled:
        stall = socket.socket()
        stall.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 2048)
        stall.connect(("127.0.0.1", port))
    starts = [[] for _ in range(n)]
    last = [0.0] * n
    got = [[] for _ in range(n)]  # the blocks each reader received in the window
    keep = [False]
    next_talk = [time.monotonic()]

    def pump(until):
        while True:
            now = time.monotonic()
            left = until - now
            if left <= 0:
                return
            if talker:
                if now >= next_talk[0]:
                    try:
                        clients[-1].send(TALK)
                    except BlockingIOError:
                        pass
                    next_talk[0] = max(next_talk[0] + TALK_EVERY_S, now - 0.01)
                left = min(left, max(next_talk[0] - now, 0))
            for key, _ in sel.select(left):
                i = key.data
                now = time.monotonic()
                b = key.fileobj.recv(65536)
                if not b:
                    sel.unregister(key.fileobj)
                    continue
                if now - last[i] > GAP_S:
                    starts[i].append(now)
                    if keep[0]:
                        got[i].append(bytearray())
                if keep[0] and got[i]:
                    got[i][-1] += b
                last[i] = now

    # warm-up; with a stalled client, until it is dropped (its backlog full)
    end = time.monotonic() + 120
    pump(time.monotonic() + 2)
    while stalled and "dropped" not in open(errors.name).read() and time.monotonic() < end:
        pump(time.monotonic() + 0.5)
    for s in starts:
        s.clear()
    c0, t0 = cpu_s(p.pid), time.monotonic()
    keep[0] = True
    churner = subprocess.Popen([sys.executable, "-c", CHURNER, str(port), str(CHURN), str(secs - 1)]) if unread else None
    pump(t0 + secs)
    c1 = cpu_s(p.pid)
    counted = ""
    if unread:
        churner.wait()
        # read again: what waited comes, then the count of what was dropped
        seen = bytearray()
        end = time.monotonic() + 5
        while b"for stderr were dropped" not in seen and time.monotonic() < end:
            try:
                seen += os.read(unread_r, 65536)
            except BlockingIOError:
                pump(time.monotonic() + 0.05)
        line = [l for l in seen.decode(errors="replace").splitlines() if "for stderr were dropped" in l]
        counted = line[0].split()[1] if line else "none"
        whole_lines = all(l.startswith("nmea-replay: ") for l in seen.decode(errors="replace").splitlines())
    p.terminate()
    p.wait()
    err = open(errors.name).read()
    # whole: every block a reader got, but the last (cut by the window's
    # end), is the same block (the data repeats one), for every reader
    inner = [bytes(b) for g in got for b in g[:-1]]
    whole = int(len(inner) > 0 and all(b == inner[0] for b in inner))
    blocks = len(starts[0])
    late = []
    for s in starts:
        late += [(b - a) * 1000 - PAUSE_MS for a, b in zip(s, s[1:])]
    # how far the last client's start of a block is behind the first's
    spread = []
    for k in range(min(len(s) for s in starts)):
        ts = [s[k] for s in starts]
        spread.append((max(ts) - min(ts)) * 1000)
    late.sort()
    extra = f"unread=1 churn={CHURN} whole={whole} lines_whole={int(whole_lines)} counted={counted} " if unread else ""
    print(f"server={'minimal' if minimal else 'nmea-replay'} talker={1 if talker else 0} "
          f"clients={n} stalled={1 if stalled else 0} {extra}dropped={err.count('dropped')} blocks={blocks} "
          f"cpu_us_per_block={(c1 - c0) * 1e6 / max(blocks, 1):.0f} "
          f"late_median_ms={statistics.median(late):.3f} late_p99_ms={late[int(len(late) * 0.99)]:.3f} "
          f"late_max_ms={late[-1]:.3f} spread_max_ms={max(spread):.3f}", flush=True)
    for c in clients:
        c.close()
    if stall:
        stall.close()


for sc in scenarios:
    name, _, on = sc.partition("@")
    run(int(name.rstrip("sut")), name.endswith("s"), name.endswith("u"), name.endswith("t"), on == "min")
