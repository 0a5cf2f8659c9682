#!/usr/bin/python3
# Writes a receiver's log of about N MiB to stdout: 10 Hz, GN fixes with
# GSA and GSV of four constellations (about 1.6 KiB an epoch), LF only,
# times going on through midnight.
#   make_log.py <MiB>
import sys

mib = int(sys.argv[1])
gsv = ",16,02,71,295,43,05,45,079,41,12,33,146,39,15,21,201,36"
fixed = []
for c in ("GP", "GL", "GA", "GB"):
    fixed.append(c + "GSA,A,3,02,05,12,15,18,21,24,29,,,,,1.6,0.9,1.3")
    fixed += [c + "GSV,3,%d" % i + gsv for i in (1, 2, 3)]
fixed.append("GNVTG,045.0,T,042.5,M,6.0,N,11.1,K,A")


def sentence(body):
    x = 0
    for ch in body.encode():
        x ^= ch
    return "$%s*%02X\n" % (body, x)


tail = "".join(sentence(b) for b in fixed)
out = sys.stdout
written, t, batch = 0, 0, []
header = "# Name: bench log, 10 Hz\n"
out.write(header)
written += len(header)
while written < mib << 20:
    ms = t % 86400000
    hms = "%02d%02d%02d.%02d" % (ms // 3600000, ms // 60000 % 60, ms // 1000 % 60, ms % 1000 // 10)
    e = (sentence("GNGGA,%s,5419.8000,N,01009.0000,E,1,12,0.8,4.2,M,40.1,M,," % hms) +
         sentence("GNRMC,%s,A,5419.8000,N,01009.0000,E,6.0,045.0,221226,2.5,E,A" % hms) + tail)
    batch.append(e)
    written += len(e)
    t += 100
    if len(batch) >= 2000:
        out.write("".join(batch))
        batch = []
out.write("".join(batch))
