#!/usr/bin/env python3
"""The line's pace with other outputs beside it.

    fan_pace.py NMEA_REPLAY OUTQ_STUB DATA_DIR [PASSES] [ROUNDS]

Runs the program on DATA_DIR's Valtorix.dat to a port that drains like a
4800-baud line (OUTQ_STUB loaded into it: its pty pair's far end is read
here) with --pause 100, once with `-p` alone and once with its own pty (read
here), a TCP server with one client and UDP to a receiver here beside it,
taking turns ROUNDS (2) times, PASSES (10) passes a run. The gap between
blocks on the port is the time between the reads that begin two blocks (a
block comes to the far end at once; the next follows the line's time and
the pause). Prints median and 95th percentile of each, and their
differences (goal: within 2 ms).
"""
import os
import pty
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import time

NR, STUB, DATA = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2]), sys.argv[3]
PASSES = int(sys.argv[4]) if len(sys.argv) > 4 else 10
ROUNDS = int(sys.argv[5]) if len(sys.argv) > 5 else 2
PAUSE_MS = 100
SILENCE_S = 0.05  # longer than any gap inside a block, shorter than the pause


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(mixed):
    """The gaps in ms between block starts on the port, and what the others got."""
    tmp = tempfile.mkdtemp(prefix="nr-pace.")
    pm, ps = pty.openpty()
    os.set_blocking(pm, False)
    port = os.ttyname(ps)
    args = ["-p", "COM1"]
    readers, links, servers, got = [], [], [], {}
    if mixed:
        links = [os.path.join(tmp, "gps")]
        args += ["--pty=" + links[0]]
        servers = [free_tcp_port()]
        args += ["--tcp", "127.0.0.1:%d" % servers[0]]
        u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        u.bind(("127.0.0.1", 0))
        u.setblocking(False)
        readers.append(u)
        args += ["--udp", "127.0.0.1:%d" % u.getsockname()[1]]
    cm, cs = pty.openpty()
    os.set_blocking(cm, False)
    env = dict(os.environ, LD_PRELOAD=STUB, COM1=port)
    argv = [NR] + args + ["--pause", str(PAUSE_MS), "-n", str(PASSES), "-q"]
    p = subprocess.Popen(argv, cwd=DATA, env=env, stdin=cs, stdout=cs, stderr=subprocess.PIPE, close_fds=True)
    os.close(cs)
    os.set_blocking(p.stderr.fileno(), False)
    errors = b""
    starts, last = [], None
    while p.poll() is None:
        for link in list(links):
            try:
                readers.append(os.open(link, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK))
                links.remove(link)
            except OSError:
                pass
        if servers and b"serving" in errors:
            c = socket.create_connection(("127.0.0.1", servers[0]))
            c.setblocking(False)
            readers.append(c)
            servers = []
        ready, _, _ = select.select([pm, cm, p.stderr.fileno()] + readers, [], [], 0.02)
        now = time.monotonic()
        for f in ready:
            try:
                if f == pm:
                    if os.read(pm, 65536):
                        if last is None or now - last > SILENCE_S:
                            starts.append(now)
                        last = now
                elif f == cm:
                    os.read(cm, 65536)
                elif f == p.stderr.fileno():
                    errors += os.read(f, 65536)
                else:
                    n = len(f.recv(65536) if isinstance(f, socket.socket) else os.read(f, 65536))
                    key = "udp" if isinstance(f, socket.socket) and f.type == socket.SOCK_DGRAM else \
                          "tcp" if isinstance(f, socket.socket) else "pty"
                    got[key] = got.get(key, 0) + n
            except (BlockingIOError, OSError):
                pass
    for f in readers + [pm, ps, cm]:
        f.close() if isinstance(f, socket.socket) else os.close(f)
    shutil.rmtree(tmp, ignore_errors=True)
    return [(b - a) * 1000.0 for a, b in zip(starts, starts[1:])], got


def pct(v, q):
    v = sorted(v)
    return v[min(len(v) - 1, int(q * (len(v) - 1) + 0.5))]


gaps = {False: [], True: []}
others = {}
for _ in range(ROUNDS):
    for mixed in (False, True):
        g, got = run(mixed)
        gaps[mixed] += g
        for k, n in got.items():
            others[k] = others.get(k, 0) + n
for mixed, name in ((False, "port_alone"), (True, "port_with_pty_tcp_udp")):
    print("gap_ms.%s median=%.2f p95=%.2f over %d gaps" % (name, pct(gaps[mixed], 0.5), pct(gaps[mixed], 0.95),
                                                          len(gaps[mixed])))
dm = pct(gaps[True], 0.5) - pct(gaps[False], 0.5)
d95 = pct(gaps[True], 0.95) - pct(gaps[False], 0.95)
print("gap_ms.difference median=%+.2f p95=%+.2f (goal: within 2 ms)" % (dm, d95))
print("bytes read beside the port: %s" % ", ".join("%s %d" % kv for kv in sorted(others.items())))
