#!/usr/bin/env bash
# Builds nmea-replay and replays examples/Valtorix.dat into a virtual
# null-modem (a socat pty pair): COM1 is one end, a listener on the other end
# prints what a receiver gets. No serial hardware needed. A key ends it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

# What is missing is installed when we can (root with apt), else named.
missing=()
command -v socat >/dev/null || missing+=(socat)
command -v cmake >/dev/null || missing+=(cmake)
command -v g++ >/dev/null || missing+=(g++)
command -v make >/dev/null || missing+=(make)
if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
        apt-get update -qq && apt-get install -y -qq "${missing[@]}"
    else
        echo "needed first: sudo apt-get install ${missing[*]}" >&2
        exit 1
    fi
fi

cmake -S "$here" -B "$here/build-demo" -DNMEA_REPLAY_TESTS=OFF >/dev/null
cmake --build "$here/build-demo" -j >/dev/null

work="$(mktemp -d)"
socat_pid=""
listen_pid=""
cleanup() {
    [ -n "$listen_pid" ] && kill "$listen_pid" 2>/dev/null || true
    [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

socat pty,raw,echo=0,link="$work/com1" pty,raw,echo=0,link="$work/receiver" &
socat_pid=$!
for _ in $(seq 50); do [ -e "$work/receiver" ] && break; sleep 0.1; done

# The receiver: every line that arrives, marked so it stands out from the echo.
(stdbuf -oL cat "$work/receiver" 2>/dev/null | sed -u 's/^/        receiver| /') &
listen_pid=$!

cp "$here/examples/Valtorix.dat" "$work/"
echo "Replaying into a virtual null-modem; press a key to stop."
status=0
(cd "$work" && COM1="$work/com1" "$here/build-demo/nmea-replay") || status=$?
echo
echo "nmea-replay ended with status $status"
