#!/usr/bin/python3
# The program's own pty at full speed against cat into a pty: a log by fix
# at --speed 1000 (each block handed over once cat has read the one before)
# with cat reading the pty, and cat itself writing the same bytes into a
# raw pty that another cat reads. Prints key=value lines, MB/s (10^6 bytes).
# With BENCH_PTY_ROUND_TRIP (bench/pty_round_trip.c, built) also the bound of
# one block a round trip: that loop alone, with the log's mean epoch.
#   pty_rate.py <nmea-replay> <log> <baud>...
import os
import subprocess
import sys
import tempfile
import time
import tty


def wire_bytes(log):
    # by fix: comments dropped, every line ended by CR LF; and the epochs (one GGA each)
    n = epochs = 0
    with open(log, "rb") as f:
        for line in f:
            if line.startswith(b"#") or not line.strip():
                continue
            n += len(line.rstrip(b"\r\n")) + 2
            epochs += line[3:7] == b"GGA,"
    return n, max(epochs, 1)


def round_trip_rate(loop, block):
    out = subprocess.run([loop, str(block), "10000"], capture_output=True, text=True, check=True).stdout
    return float(out.split("mb_s=")[1])


def cat_rate(log):
    master, slave = os.openpty()
    tty.setraw(slave)  # as the program's pty: nothing added, nothing echoed
    name = os.ttyname(slave)
    reader = subprocess.Popen(["cat", name], stdout=subprocess.DEVNULL)
    time.sleep(0.2)  # cat has opened it
    t0 = time.monotonic()
    subprocess.run(["cat", log], stdout=master, check=True)
    # what the pty still holds (some KiB) is read within a millisecond
    secs = time.monotonic() - t0
    reader.kill()
    reader.wait()
    os.close(master)
    os.close(slave)
    return os.path.getsize(log) / secs / 1e6


def replay_rate(nr, log, baud, wire):
    d = tempfile.mkdtemp(prefix="nmea-bench-pty.")
    link = os.path.join(d, "gps")
    prog = subprocess.Popen([nr, "--by-fix", "--speed=1000", "-q", "-n", "1", "-b", str(baud), "--pty=" + link, log],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while not os.path.lexists(link):
        time.sleep(0.005)
    # nothing is written before a reader opens: the clock starts with cat
    t0 = time.monotonic()
    reader = subprocess.Popen(["cat", link], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # EIO at the end
    prog.wait()  # after the pass and the close's wait for cat to read the last block
    secs = time.monotonic() - t0
    reader.kill()
    reader.wait()
    os.rmdir(d)
    return wire / secs / 1e6, prog.returncode


def main():
    nr, log = sys.argv[1], sys.argv[2]
    wire, epochs = wire_bytes(log)
    loop = os.environ.get("BENCH_PTY_ROUND_TRIP")
    print("wire_bytes=%d epoch_bytes=%d" % (wire, wire // epochs))
    for baud in sys.argv[3:]:
        cat = cat_rate(log)
        rate, rc = replay_rate(nr, log, int(baud), wire)
        bound = " round_trip_mb_s=%.1f" % round_trip_rate(loop, wire // epochs) if loop else ""
        print("baud=%s cat_mb_s=%.1f nmea_replay_mb_s=%.1f ratio=%.2f%s exit=%d" % (baud, cat, rate, rate / cat, bound, rc))


main()
