#!/bin/sh
# The crash check of sharded saves: a process that saves a sharded index
# over and over (alternately a smaller and a larger one) is killed with
# SIGKILL at many points, and the next run must find the index it left the
# old one or the new one whole (mpi_sharded_check crashstep checks that,
# then saves again). Runs as one rank started without mpirun (MPI's
# singleton start), so that a round costs a fraction of a second; the
# agreement of several ranks is checked by the failsave test.
# Usage: mpi_crash_save.sh CHECK_PROGRAM
set -u
dir=$(mktemp -d) || exit 1
trap 'rm -rf "$dir"' EXIT
# A first whole save.
if ! timeout -k 5 60 "$1" crashstep "$dir" 1 >"$dir/.out" 2>&1; then
  cat "$dir/.out"; echo "FAIL: the first save failed"; exit 1
fi
old=0
new=0
kills=0
for delay in 0 0.002 0.005 0.01 0.015 0.02 0.03 0.05; do
  setsid "$1" crashstep "$dir" 0 >"$dir/.out" 2>&1 &
  saver=$!
  # Killed once its saves have begun, at a point of a save that moves with the delay.
  tries=0
  while ! grep -q '^saving$' "$dir/.out" 2>/dev/null && [ "$tries" -lt 300 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  sleep "$delay"
  kill -9 -- "-$saver" 2>/dev/null || kill -9 "$saver" 2>/dev/null
  wait "$saver" 2>/dev/null
  kills=$((kills + 1))
  # The check of what the kill left, and a last whole save.
  if ! timeout -k 5 60 "$1" crashstep "$dir" 1 >"$dir/.out" 2>&1; then
    cat "$dir/.out"; echo "FAIL: after a kill at $delay s the index is neither the old one nor the new one"; exit 1
  fi
  grep -q '^old$' "$dir/.out" && old=$((old + 1))
  grep -q '^new$' "$dir/.out" && new=$((new + 1))
done
leftover=$(ls -A "$dir" | grep -v -e '^\.out$' -e '^crash\.index$' -e '^crash\.index\.0-of-1\.g[0-9]*\.vorn$')
if [ -n "$leftover" ]; then echo "FAIL: files left beside the index: $leftover"; exit 1; fi
shards=$(ls "$dir" | grep -c '^crash\.index\.0-of-1\.g')
if [ "$shards" -ne 1 ]; then echo "FAIL: $shards shard files after the last save, not 1"; exit 1; fi
echo "ok: $kills kills, the index left was the old one $old times and the new one $new times, always whole"
