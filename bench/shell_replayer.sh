#!/bin/bash
# A shell loop, as found in forum answers: the blocks read with read -d '#',
# printf to the port and the terminal, sleep 1.2, a short read for a key. Only
# for the benchmark.
exec 3>"$COM1" 4<&0 # the port, and the keyboard (the loop's stdin is the file)
stty -F "$COM1" raw 4800 2>/dev/null
saved=$(stty -g 2>/dev/null) && stty -icanon -echo
trap '[ -n "$saved" ] && stty "$saved"' EXIT
while :; do
    while IFS= read -r -d '#' block; do
        block=${block//$'\r'/}
        printf '%s' "$block" >&3
        printf '%s+' "$block"
        sleep 1.2
        if read -rsn1 -t 0.01 <&4; then exit 0; fi
    done <Valtorix.dat
done
