#!/usr/bin/env bash
# Fails when a thread in src/ is made any other way than through
# korvane::startThread (src/common/thread.hpp): a constructor call of
# std::thread/std::jthread, an emplace into a vector of them, std::async,
# pthread_create or a thread pool of a library. Declarations of members and
# variables of those types are fine: they are assigned from startThread.
set -euo pipefail
cd "$(dirname "$0")/.."
allowed=src/common/thread.hpp
found=0
report() { echo "check-threads: $1" >&2; found=1; }
while IFS= read -r hit; do
  report "thread made outside startThread: $hit"
done < <(grep -rnE --include='*.cpp' --include='*.hpp' \
  '(std::)?j?thread[[:space:]]*[({]|std::async[[:space:]]*\(|pthread_create|thread_pool|boost::thread\b|std::thread[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*[({]|std::jthread[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*[({]' src \
  | grep -v "^$allowed:" | grep -vE ':[[:space:]]*//' | grep -vE 'std::thread::|hardware_concurrency|this_thread' || true)
# emplace_back/push_back/emplace into a container of threads makes one too.
while IFS= read -r f; do
  while IFS= read -r name; do
    [ -n "$name" ] || continue
    while IFS= read -r hit; do
      report "thread made outside startThread: $f:$hit"
    done < <(grep -nE "\b${name}(\.|->)(emplace_back|emplace|push_back)[[:space:]]*\([[:space:]]*\[" "$f" || true)
  done < <(grep -oE 'std::(vector|deque|list)<std::j?thread>[[:space:]]+[A-Za-z_][A-Za-z0-9_]*' "$f" | awk '{print $NF}' | sort -u)
done < <(grep -rlE --include='*.cpp' --include='*.hpp' 'std::(vector|deque|list)<std::j?thread>' src || true)
# A member of a thread type started in a constructor's initialiser list.
while IFS= read -r name; do
  [ -n "$name" ] || continue
  while IFS= read -r hit; do
    report "thread made outside startThread: $hit"
  done < <(grep -rnE --include='*.cpp' --include='*.hpp' "(:|,)[[:space:]]*${name}[[:space:]]*[({][[:space:]]*\[" src | grep -v "^$allowed:" || true)
done < <(grep -rhoE --include='*.hpp' --include='*.cpp' 'std::j?thread[[:space:]]+[A-Za-z_][A-Za-z0-9_]*[[:space:]]*;' src | awk '{print $2}' | tr -d ';' | sort -u)
if [ "$found" -ne 0 ]; then
  echo "check-threads: make threads with korvane::startThread (src/common/thread.hpp)" >&2
  exit 1
fi
echo "check-threads: every thread in src/ is made through startThread"
