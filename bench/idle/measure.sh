#!/usr/bin/env bash
# measure.sh SETTLE SECONDS COMMAND...: starts COMMAND, waits SETTLE seconds for its page to
# load, then prints the proportional set size of its whole process tree in KiB after
# SECONDS more ("pss-kib N") and its CPU use over those seconds ("cpu-percent P"), then one
# line a process of the tree ("process PID NAME pss-kib N anon-kib N file-kib N threads N",
# "gl" at the end when the process has a GL driver mapped), and what moves the shared part of
# the figure between runs: how many processes outside the tree map the tree's largest file
# mapping, whose pages they share ("shared-with N FILE"), and the memory available, since
# pressure evicts mapped file pages ("mem-available-mib N").
set -euo pipefail
settle="$1" seconds="$2"; shift 2
"$@" >/dev/null 2>&1 &
pid=$!
# A process of the tree may end between two readings; the program ends with the script.
trap 'kill "$pid" 2>/dev/null || true' EXIT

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

# A program that ended (or crashed) early has no figures to give; a zombie is ended too.
running() {
  local state
  state=$(sed 's/^.*) //' /proc/"$pid"/stat 2>/dev/null | cut -d' ' -f1) || true
  [ -n "$state" ] && [ "$state" != Z ]
}
check_running() {
  if ! running; then
    echo "measure.sh: $1 ended before it was measured" >&2
    exit 1
  fi
}

sleep "$settle"
check_running "$1"
start_ticks=$(ticks)
start=$EPOCHREALTIME
sleep "$seconds"
end_ticks=$(ticks)
end=$EPOCHREALTIME
check_running "$1"
echo "pss-kib $(pss)"
awk -v a="$start_ticks" -v b="$end_ticks" -v s="$start" -v e="$end" -v hz="$(getconf CLK_TCK)" \
  'BEGIN { printf "cpu-percent %.2f\n", 100 * (b - a) / hz / (e - s) }'
for p in $(tree "$pid"); do
  [ -r /proc/"$p"/smaps_rollup ] || continue
  awk -v p="$p" -v name="$(cat /proc/"$p"/comm 2>/dev/null)" \
    -v threads="$(ls /proc/"$p"/task 2>/dev/null | wc -l)" \
    -v gl="$(grep -qE '_dri\.so|libgallium|libvulkan_' /proc/"$p"/maps 2>/dev/null && echo ' gl')" \
    '/^Pss:/ { pss = $2 } /^Pss_Anon:/ { anon = $2 } /^Pss_File:/ { file = $2 }
     END { printf "process %s %s pss-kib %d anon-kib %d file-kib %d threads %d%s\n", p, name, pss, anon, file, threads, gl }' \
    /proc/"$p"/smaps_rollup || true
done
pids=" $(tree "$pid" | tr '\n' ' ') "
largest=$(for p in $pids; do
  awk '/^[0-9a-f]+-[0-9a-f]+ / { name = $6 } /^Pss:/ && name ~ /^\// { pss[name] += $2 }
       END { for (n in pss) print pss[n], n }' /proc/"$p"/smaps 2>/dev/null || true
done | awk '{ pss[$2] += $1 } END { for (n in pss) print pss[n], n }' | sort -rn | awk 'NR == 1 { print $2 }')
others=0
for m in /proc/[0-9]*/maps; do
  p=${m#/proc/}; p=${p%/maps}
  [[ $pids == *" $p "* ]] && continue
  grep -qF "$largest" "$m" 2>/dev/null && others=$((others + 1))
done
echo "shared-with $others $largest"
echo "mem-available-mib $(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)"
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
