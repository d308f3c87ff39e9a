#!/bin/sh
# The demo game server of scripts/run.sh, standing in for a game and its init:
# reads its job, boots, reports ready and answers console lines.
J=/run/kx/job.json
if [ -r "$J" ]; then echo "demo: job read ($(wc -c < "$J") bytes)"; else echo "demo: no job at $J"; exit 3; fi
echo "demo: running as $(id -u):$(id -g)"
# The message of the day comes from the installed files (install ID).
M=/home/container/game/motd.txt
if [ -r "$M" ]; then echo "demo: motd: $(cat "$M")"; else echo "demo: no $M (not installed)"; fi
echo "demo: loading world ..."
echo "Server is Ready"
while read -r line; do
  case "$line" in
    say\ *) echo "[Server] ${line#say }" ;;
    list) echo "There are 0 of a max of 10 players online" ;;
    stop) echo "demo: saving and stopping"; exit 0 ;;
    crash) echo "demo: crashing on purpose"; exit 7 ;;
    *) echo "Unknown command: $line (try: say TEXT, list, stop, crash)" ;;
  esac
done
