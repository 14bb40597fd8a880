#!/bin/sh
# A sharded index saved by four ranks and loaded by two: both ranks must
# print the same sentence naming the two counts, and the job must end
# non-zero before the time limit.
# Usage: mpi_other_ranks.sh MPIEXEC CHECK_PROGRAM
set -u
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
if ! timeout -k 5 60 "$1" -np 4 --oversubscribe "$2" save "$out" >"$out/save.txt" 2>&1; then
  cat "$out/save.txt"; echo "FAIL: the save by four ranks failed"; exit 1
fi
timeout -k 5 60 "$1" -np 2 --oversubscribe "$2" load "$out" >"$out/stdout" 2>"$out/stderr"
status=$?
cat "$out/stderr"
if [ "$status" -eq 0 ]; then echo "FAIL: the load by two ranks ended with status 0"; exit 1; fi
if [ "$status" -ge 124 ]; then echo "FAIL: the load hung or was killed (status $status)"; exit 1; fi
lines=$(grep -c "saved by 4 ranks; it loads on as many, not on 2" "$out/stderr")
if [ "$lines" -ne 2 ]; then echo "FAIL: $lines ranks of 2 printed the refusal"; exit 1; fi
echo "ok: status $status, both ranks refused the load"
