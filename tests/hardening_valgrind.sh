#!/usr/bin/env bash
# Runs vorn_test and tracegen under valgrind's memcheck: a full run with
# kick-outs and a failed insertion, the recorded runs of both LSH types, and
# every failure exit of either program. Each run must end with the program's
# own status (not memcheck's 99), take the path its message names, and leave
# memcheck silent: no invalid access, no use of uninitialised values, no
# definitely lost block. Exits 77 (skipped) when valgrind is not installed.
#
# Usage: hardening_valgrind.sh VORN_TEST TRACEGEN
set -uo pipefail
vorn_test=$1
tracegen=$2

if ! command -v valgrind >/dev/null 2>&1; then
  echo "valgrind is not installed: skipped"
  exit 77
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
runs=0

base='r=1
w=4
k=4
l=4
size=64
dimension=5
offset=1
max_steps=20
p=1
lsh_type=e
optimize_kickout=off'

# A fresh directory for the next run, with vorn.conf holding $1 unless $1 is "-".
fresh() {
  rm -rf "$work/run"
  mkdir "$work/run"
  if [[ $1 != - ]]; then printf '%s\n' "$1" >"$work/run/vorn.conf"; fi
}

# check NAME STATUS TEXT PROGRAM ARGS...: runs PROGRAM ARGS in the current
# run directory under memcheck; fails unless it ends with STATUS, its
# standard output or error contains TEXT, and memcheck reported nothing.
check() {
  local name=$1 expected=$2 text=$3
  shift 3
  local status=0
  runs=$((runs + 1))
  (cd "$work/run" &&
    valgrind --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
      --log-file="$work/memcheck.log" -q "$@" >"$work/out.txt" 2>"$work/err.txt") || status=$?
  local fault=""
  if ((status != expected)); then fault="exit status $status, expected $expected"; fi
  if ! grep -qF -- "$text" "$work/out.txt" "$work/err.txt"; then fault="${fault:+$fault; }no \"$text\" in its output"; fi
  if [[ -s $work/memcheck.log ]]; then fault="${fault:+$fault; }memcheck reported errors"; fi
  if [[ -n $fault ]]; then
    failures=$((failures + 1))
    echo "FAIL $name: $fault"
    echo "--- stderr"; head -c 4000 "$work/err.txt"
    echo "--- memcheck"; cat "$work/memcheck.log"
  else
    echo "ok   $name"
  fi
}

# --- vorn_test: complete runs ---------------------------------------------
fresh "$base
size=10
l=2
max_steps=5
optimize_kickout=on"
"$tracegen" 5 100 200 "$work/run/trace.txt" R >/dev/null
check kick_outs_and_failed_insertion 0 "kick-out budget ran out" "$vorn_test" trace.txt
if ! grep -q "^Kick out Times : [1-9]" "$work/out.txt"; then
  failures=$((failures + 1))
  echo "FAIL kick_outs_and_failed_insertion: no kick-out in the report"
fi

fresh 'r=1
w=8
k=6
l=6
size=520
dimension=5
offset=1
max_steps=10
p=1
lsh_type=e
optimize_kickout=on'
"$tracegen" 5 100 3000 "$work/run/trace.txt" S >/dev/null
check recorded_e2lsh 0 "Distance : 0.0000" "$vorn_test" trace.txt

fresh 'r=10
w=2
k=5
l=6
size=600
dimension=5
offset=1
max_steps=60
p=1.5
lsh_type=h
optimize_kickout=off'
"$tracegen" 5 100 3000 "$work/run/trace.txt" S >/dev/null
check recorded_hamming 0 " ANN result:" "$vorn_test" trace.txt

fresh "$base"
check missing_trace 0 "can't open file nope.txt" "$vorn_test" nope.txt
printf '1 2 3 4 5\n6 7 8 9 10\n11 x 13 14 15\n' >"$work/run/trace.txt"
check not_a_number 0 "not a number at byte offset 24" "$vorn_test" trace.txt
printf '1 2 3 4 5\n6 7\n' >"$work/run/trace.txt"
check partial_vector 0 " ANN result:" "$vorn_test" trace.txt
printf '\177ELF\002\001\001\000\000\377\376' >"$work/run/trace.txt"
check binary_trace 0 "not a number at byte offset 0" "$vorn_test" trace.txt

# --- vorn_test: failure exits ---------------------------------------------
fresh "$base"
check no_argument 255 "Usage: " "$vorn_test"
check two_arguments 255 "Usage: " "$vorn_test" a b
fresh -
check missing_configuration 255 "can't read configration file: vorn.conf." "$vorn_test" trace.txt
fresh "$base
k=0"
check invalid_value 255 "param k need to be setted correctly." "$vorn_test" trace.txt
fresh "$base
k 5"
check line_without_equals 255 "read configuration file failed: vorn.conf." "$vorn_test" trace.txt
fresh 'r=1
w=4
k=4
size=8
dimension=5'
check missing_l 255 "param l is missing from vorn.conf" "$vorn_test" trace.txt
fresh 'r=1
w=4
k=4
l=2
dimension=5'
check missing_size 255 "param size is missing from vorn.conf" "$vorn_test" trace.txt
fresh 'r=1
w=4
k=4
l=2
size=8'
check missing_dimension 255 "param dimension is missing from vorn.conf" "$vorn_test" trace.txt
fresh 'lsh_type=h
l=2
size=8
dimension=3
p=1'
check missing_k_hamming 255 "param k is missing from vorn.conf" "$vorn_test" trace.txt
fresh "$base
offset=1500000000"
check capacity_overflow 255 "create vorn failed." "$vorn_test" trace.txt

# --- tracegen --------------------------------------------------------------
fresh -
check tracegen_random 0 "total 10, OK!" "$tracegen" 5 100 10 out R
check tracegen_similar 0 "total 20, OK!" "$tracegen" 5 100 25 out S
check tracegen_four_arguments 255 "Usage: " "$tracegen" 5 100 10 out
check tracegen_six_arguments 255 "Usage: " "$tracegen" 5 100 10 out R extra
check tracegen_bad_mode 255 "Usage: " "$tracegen" 5 100 10 out x
check tracegen_negative_dimension 255 "memory error ,exit." "$tracegen" -1 100 10 out R
check tracegen_zero_max_value 255 "max_value must be positive." "$tracegen" 5 0 10 out R
check tracegen_nan_max_value 255 "max_value must be positive." "$tracegen" 5 nan 10 out R
check tracegen_unopenable_path 255 "can't open file : missing/out" "$tracegen" 5 100 10 missing/out R
if [[ -w /dev/full ]]; then
  check tracegen_write_error 255 "write error on trace file /dev/full." "$tracegen" 5 100 10 /dev/full R
fi

echo "$runs runs under memcheck, $failures failed"
((failures == 0))
