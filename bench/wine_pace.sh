#!/usr/bin/env bash
# The pause of the Windows build under Wine: the gaps between blocks as a
# reader on the far end of a null-modem sees them, their median against
# 1200 ms (goal: within 0.5 ms over 50 blocks). Wine runs in a mount
# namespace where /dev/ttyS0 (this machine's console) is /dev/null.
#   bench/wine_pace.sh [path/to/nmea-replay.exe]     (default build-win/; BENCH_BLOCKS=51)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
exe="${1:-$here/build-win/nmea-replay.exe}"
blocks="${BENCH_BLOCKS:-51}"
[ -f "$exe" ] || { echo "no Windows build at $exe" >&2; exit 1; }
scratch="$(mktemp -d /tmp/nmea-wine-pace.XXXXXX)"
socat_pid=""
trap '[ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null; rm -rf "$scratch"' EXIT
socat pty,link="$scratch/near",raw,echo=0 pty,link="$scratch/far",raw,echo=0 & socat_pid=$!
for _ in $(seq 50); do [ -e "$scratch/far" ] && break; sleep 0.1; done
printf 'abc#' >"$scratch/Valtorix.dat"
export WINEPREFIX="$scratch/wine" WINEDEBUG=-all
guard='if [ -e /dev/ttyS0 ]; then mount --bind /dev/null /dev/ttyS0 || exit 99; fi; exec "$@"'
unshare -m sh -c "$guard" sh sh -c 'wineboot -i >/dev/null 2>&1 &&
    wine reg add "HKLM\\Software\\Wine\\Ports" /v COM1 /d "$1" /f >/dev/null 2>&1 && wineserver -w' sh "$scratch/near"
ln -sfn "$scratch/near" "$WINEPREFIX/dosdevices/com1"
python3 - "$scratch/far" "$blocks" <<'PY' &
import os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NOCTTY)
want, starts, last = int(sys.argv[2]), [], 0.0
while len(starts) < want:
    os.read(fd, 4096)
    t = time.monotonic()
    if t - last > 0.5: starts.append(t)
    last = t
gaps = sorted((b - a) * 1000 for a, b in zip(starts, starts[1:]))
med = gaps[len(gaps) // 2]
print(f"wine_pause_gaps={len(gaps)} median_ms={med:.3f} min_ms={gaps[0]:.3f} max_ms={gaps[-1]:.3f}")
print(f"goal median within 0.5 ms of 1200: {'met' if abs(med - 1200) <= 0.5 else 'MISSED'}")
PY
reader=$!
(cd "$scratch" && unshare -m sh -c "$guard" sh wine "$exe" -p COM1 -q -n "$blocks" </dev/null >"$scratch/out.txt" 2>&1) || { cat "$scratch/out.txt" >&2; kill "$reader"; exit 1; }
wait "$reader"
