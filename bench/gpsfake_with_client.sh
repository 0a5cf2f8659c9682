#!/bin/bash
# gpsfake with a client, so that gpsd really opens and reads its pty:
#   gpsfake_with_client.sh <cycle seconds> <port> <log>
gpsfake -n -q -c "$1" -P "$2" "$3" &
fake=$!
for _ in $(seq 50); do gpspipe -w "localhost:$2" >/dev/null 2>&1 && break; sleep 0.1; done &
trap 'kill $fake 2>/dev/null' EXIT TERM
wait $fake
