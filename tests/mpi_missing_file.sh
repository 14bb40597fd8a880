#!/bin/sh
# One rank of four is given a data file that does not exist. Every rank
# must print the same sentence naming that rank and the file, and the job
# must end with a non-zero status well before the time limit (a hang shows
# as timeout's status 124).
# Usage: mpi_missing_file.sh MPIEXEC CHECK_PROGRAM
set -u
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
timeout -k 5 60 "$1" -np 4 --oversubscribe "$2" missing 2 >"$out/stdout" 2>"$out/stderr"
status=$?
cat "$out/stderr"
if [ "$status" -eq 0 ]; then echo "FAIL: the job ended with status 0"; exit 1; fi
if [ "$status" -ge 124 ]; then echo "FAIL: the job hung or was killed (status $status)"; exit 1; fi
lines=$(grep -c '^rank 2: cannot open .*absent\.fvecs' "$out/stderr")
if [ "$lines" -ne 4 ]; then echo "FAIL: $lines ranks of 4 reported the missing file"; exit 1; fi
echo "ok: status $status, every rank reported the missing file"
