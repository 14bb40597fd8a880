#!/bin/sh
# One rank of four fails (MODE RANK as mpi_sharded_check takes them). Every
# rank must print the same sentence, matching PATTERN, and the job must end
# with a non-zero status well before the time limit (a hang shows as
# timeout's status 124).
# Usage: mpi_rank_failure.sh MPIEXEC CHECK_PROGRAM MODE RANK PATTERN
set -u
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
timeout -k 5 60 "$1" -np 4 --oversubscribe "$2" "$3" "$4" >"$out/stdout" 2>"$out/stderr"
status=$?
cat "$out/stderr"
if [ "$status" -eq 0 ]; then echo "FAIL: the job ended with status 0"; exit 1; fi
if [ "$status" -ge 124 ]; then echo "FAIL: the job hung or was killed (status $status)"; exit 1; fi
lines=$(grep -c "$5" "$out/stderr")
if [ "$lines" -ne 4 ]; then echo "FAIL: $lines ranks of 4 printed the failure"; exit 1; fi
echo "ok: status $status, every rank printed the failure"
