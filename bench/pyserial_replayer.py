#!/usr/bin/python3
# The replayer many people write first: pyserial, the file split at '#',
# an echo and a port write per block, time.sleep for the pause, select for a
# key. Only for the benchmark.
import os
import select
import sys
import termios
import time
import tty

import serial

port = serial.Serial(os.environ["COM1"], 4800)
data = open("Valtorix.dat", "rb").read().split(b"\x1a")[0].replace(b"\r", b"")
blocks = data.split(b"#")[:-1] or [data]
fd = sys.stdin.fileno()
saved = termios.tcgetattr(fd) if os.isatty(fd) else None
if saved:
    tty.setcbreak(fd)
try:
    while True:
        for b in blocks:
            for at in range(0, max(len(b), 1), 1024):
                piece = b[at:at + 1024]
                port.write(piece)
                sys.stdout.buffer.write(piece + b"+")
                sys.stdout.flush()
                time.sleep(1.2)
                if select.select([fd], [], [], 0)[0]:
                    sys.exit(0)
finally:
    if saved:
        termios.tcsetattr(fd, termios.TCSAFLUSH, saved)
