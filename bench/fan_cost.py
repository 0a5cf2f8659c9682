#!/usr/bin/env python3
"""What a block costs when it goes to several outputs at once.

    fan_cost.py NMEA_REPLAY DATA_DIR [ROUNDS]

Runs the program on DATA_DIR's Valtorix.dat to each output alone (a port on
a pty pair, its own pty read by this harness, a TCP server with one client,
UDP to a receiver here) and to all four in one run, at -b 4000000 and a
pause of 2 ms, so that the line never paces and the CPU is the program's.
The CPU of a block is taken from two runs of different lengths (their
difference: start-up and close cancel out), the median of ROUNDS (3). Then
the run to all four once more under strace: the writes each output's
descriptor got, per block handed over. Prints one line per figure.
"""
import os
import pty
import shutil
import select
import socket
import subprocess
import sys
import tempfile
import time

NR, DATA = os.path.abspath(sys.argv[1]), sys.argv[2]
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
PAUSE_MS = 2
SHORT, LONG = 5, 45  # passes
KINDS = ["port", "pty", "tcp", "udp"]


def free_tcp_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def run(kinds, passes, trace=None):
    """One run to the outputs named; its CPU in ms and the blocks handed over."""
    tmp = tempfile.mkdtemp(prefix="nr-fan.")
    args, readers, keep, links, servers, ports = [], [], [], [], [], []
    for i, k in enumerate(kinds):
        if k == "port":
            m, s = pty.openpty()
            os.set_blocking(m, False)
            readers.append(m)
            keep.append(s)
            args += ["-p", os.ttyname(s)]
            ports.append(os.ttyname(s))
        elif k == "pty":
            link = os.path.join(tmp, "gps%d" % i)
            links.append(link)
            args += ["--pty=" + link]
        elif k == "tcp":
            port = free_tcp_port()
            servers.append(port)
            args += ["--tcp", "127.0.0.1:%d" % port]
        elif k == "udp":
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.1", 0))
            u.setblocking(False)
            readers.append(u)
            args += ["--udp", "127.0.0.1:%d" % u.getsockname()[1]]
    cm, cs = pty.openpty()
    os.set_blocking(cm, False)
    argv = [NR] + args + ["--pause", str(PAUSE_MS), "-n", str(passes), "-q", "-b", "4000000"]
    if trace:
        argv = ["strace", "-f", "-qq", "-yy", "-e", "trace=write,writev,sendto,sendmsg", "-o", trace] + argv
    p = subprocess.Popen(argv, cwd=DATA, stdin=cs, stdout=cs, stderr=subprocess.PIPE, close_fds=True)
    os.close(cs)
    os.set_blocking(p.stderr.fileno(), False)
    errors, console = b"", b""
    ru = None
    while ru is None:
        for link in list(links):
            try:
                fd = os.open(link, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
                readers.append(fd)
                links.remove(link)
            except OSError:
                pass
        if servers and b"serving" in errors:
            for port in servers:
                c = socket.create_connection(("127.0.0.1", port))
                c.setblocking(False)
                readers.append(c)
            servers = []
        fds = [cm, p.stderr.fileno()] + readers
        ready, _, _ = select.select(fds, [], [], 0.02)
        for f in ready:
            try:
                if f == cm:
                    console += os.read(cm, 65536)
                elif f == p.stderr.fileno():
                    errors += os.read(f, 65536)
                elif isinstance(f, socket.socket):
                    f.recv(65536)
                else:
                    os.read(f, 65536)
            except (BlockingIOError, OSError):
                pass
        pid, _, usage = os.wait4(p.pid, os.WNOHANG)
        if pid == p.pid:
            ru = usage
    for f in readers + keep + [cm]:
        if isinstance(f, socket.socket):
            f.close()
        else:
            os.close(f)
    shutil.rmtree(tmp, ignore_errors=True)
    with open(os.path.join(DATA, "Valtorix.dat"), "rb") as f:
        blocks = passes * f.read().count(b"#")
    return (ru.ru_utime + ru.ru_stime) * 1000.0, blocks, ports


def per_block(kinds):
    """CPU ms a block, by the difference of a long and a short run; the median."""
    figures = []
    for _ in range(ROUNDS):
        cpu_l, blocks_l, _ = run(kinds, LONG)
        cpu_s, blocks_s, _ = run(kinds, SHORT)
        figures.append((cpu_l - cpu_s) / max(1, blocks_l - blocks_s))
    figures.sort()
    return figures[len(figures) // 2]


def writes_per_block(trace, blocks, ports):
    """The writes each output got, per block; the console's and stderr's apart."""
    per_fd = {}
    for name in [n for n in os.listdir(os.path.dirname(trace)) if n.startswith(os.path.basename(trace))]:
        for line in open(os.path.join(os.path.dirname(trace), name), errors="replace"):
            parts = line.split(None, 1)
            call = parts[-1] if parts else ""
            for sc in ("write(", "writev(", "sendto(", "sendmsg("):
                at = call.find(sc)
                if at < 0:
                    continue
                arg = call[at + len(sc):]
                fd = arg.split(",", 1)[0]
                # "10</dev/pts/11<char 136:11>>", "7<TCP:[127.0.0.1:10110->127.0.0.1:40312]>"
                key = fd.split("<", 1)[1].split("<", 1)[0].rstrip(">") if "<" in fd else fd
                kind = ("port" if key in ports else "pty" if key == "/dev/ptmx" else "tcp" if key.startswith("TCP")
                        else "udp" if key.startswith("UDP") else "not an output (console, stderr)")
                per_fd[kind] = per_fd.get(kind, 0) + 1
                break
    return {k: v / max(1, blocks) for k, v in per_fd.items()}


singles = {k: per_block([k]) for k in KINDS}
fan = per_block(KINDS)
total = sum(singles.values())
for k in KINDS:
    print("cpu_ms_per_block.%s=%.4f" % (k, singles[k]))
print("cpu_ms_per_block.sum_of_singles=%.4f" % total)
print("cpu_ms_per_block.all_four=%.4f" % fan)
print("ratio_all_four_to_sum=%.3f (goal <= 1.1)" % (fan / total if total > 0 else 0))

tmp = tempfile.mkdtemp(prefix="nr-fan-trace.")
trace = os.path.join(tmp, "trace")
_, blocks, ports = run(KINDS, SHORT, trace)
print("blocks_traced=%d" % blocks)
for k, v in sorted(writes_per_block(trace, blocks, ports).items()):
    print("writes_per_block.%s=%.3f%s" % (k, v, "" if k.startswith("not") else " (goal: 1)"))
print("(the TCP client connects once the server is up; the port has started the run by then, so it may miss the first block)")
shutil.rmtree(tmp, ignore_errors=True)
