#!/usr/bin/env bash
# measure.sh SETTLE SECONDS COMMAND...: starts COMMAND, waits SETTLE seconds for its page to
# load, then prints the proportional set size of its whole process tree in KiB after
# SECONDS more ("pss-kib N") and its CPU use over those seconds ("cpu-percent P").
set -euo pipefail
settle="$1" seconds="$2"; shift 2
"$@" >/dev/null 2>&1 &
pid=$!

tree() {
  local p="$1" c
  echo "$p"
  for c in $(cat /proc/"$p"/task/*/children 2>/dev/null); do tree "$c"; done
}
ticks() {
  local p total=0 t
  for p in $(tree "$pid"); do
    # Fields 14 and 15 after the command name, which may hold spaces.
    t=$(sed 's/^.*) //' /proc/"$p"/stat 2>/dev/null | awk '{ print $12 + $13 }') || t=0
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
pss() {
  local p total=0 kb
  for p in $(tree "$pid"); do
    kb=$(awk '/^Pss:/ { print $2 }' /proc/"$p"/smaps_rollup 2>/dev/null) || kb=0
    total=$((total + ${kb:-0}))
  done
  echo "$total"
}

sleep "$settle"
start_ticks=$(ticks)
start=$EPOCHREALTIME
sleep "$seconds"
end_ticks=$(ticks)
end=$EPOCHREALTIME
echo "pss-kib $(pss)"
awk -v a="$start_ticks" -v b="$end_ticks" -v s="$start" -v e="$end" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "cpu-percent %.2f\n", 100 * (b - a) / hz / (e - s) }'
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
