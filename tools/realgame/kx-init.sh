#!/bin/sh
# The init of the real-game image (scripts/game-image.sh): reads the job the
# daemon left in /run/kx, sets the directory contract and hands the container
# over to the game's program and arguments (exec). The game is then PID 1 and
# reads the container's console on its standard input, so the daemon's stop
# command reaches it, and so does the engine's SIGTERM. Readiness and the stop
# are the daemon's (runtime.done_string, stop_mode, stop_command): this init
# reports nothing on agent.sock and leaves the job's stop sequence unread.
set -eu
J=/run/kx/job.json
[ -r "$J" ] || { echo "kx-init: no job at $J" >&2; exit 3; }
format=$(jq -r '.format // ""' "$J") || { echo "kx-init: $J is no JSON" >&2; exit 3; }
[ "$format" = KXJOB_v1 ] || { echo "kx-init: job format \"$format\", expected KXJOB_v1" >&2; exit 3; }

# The job's variables first (names a shell can hold), the contract after them:
# the game's home, caches and settings stay inside the server's volume.
eval "$(jq -r '(.env // {}) | to_entries[] | select(.key | test("^[A-Za-z_][A-Za-z0-9_]*$"))
               | "export \(.key)=\(.value | @sh)"' "$J")"
V=/home/container
export KX_VOLUME=$V KX_GAME_DIR=$V/game KX_STATE_DIR=$V/.kx HOME=$V/data XDG_CACHE_HOME=$V/cache \
       XDG_DATA_HOME=$V/data/.local/share XDG_CONFIG_HOME=$V/data/.config
mkdir -p "$KX_GAME_DIR" "$KX_STATE_DIR" "$HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME"

workdir=$(jq -r '.workdir // ""' "$J")
cd "${workdir:-$KX_GAME_DIR}"
# Program and arguments as the job lists them, each word as it is.
eval "set -- $(jq -r '[.program] + (.args // []) | @sh' "$J")"
echo "kx-init: $(jq -r '"\(.package.slug) \(.package.version)"' "$J"): starting $1"
exec "$@"
