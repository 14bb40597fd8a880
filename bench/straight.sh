#!/usr/bin/env bash
# straight.sh: vorn_test against the same program written the simple way in
# C (bench/straight/vorn_straight.c, gcc -O2), both pinned to one processor,
# on the 1M x 5 clustered trace (tracegen 5 100 1000000 trace S) with 10
# tables of 110,000 slots. Checks that both print the same bytes (timing
# lines masked) and prints the median times and their ratio.
#
#   bench/straight.sh [VORN_TEST] [CPU]      RUNS=5 by default
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
RUNS=${RUNS:-5}
CPU=${2:-2}
DATA=build/bench-data/straight
mkdir -p "$DATA"
if [[ $# -ge 1 ]]; then
    VORN_TEST=$(realpath "$1")
else
    cmake -S . -B build/bench-fast -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build/bench-fast -j4 --target vorn_test tracegen >/dev/null
    VORN_TEST=$ROOT/build/bench-fast/vorn_test
fi
TRACEGEN=$(dirname "$VORN_TEST")/tracegen
gcc -O2 -std=c11 -D_DEFAULT_SOURCE -ffp-contract=off -Wall -Wextra -Werror \
    -o "$DATA/vorn_straight" bench/straight/vorn_straight.c -lm

cd "$DATA"
[[ -s trace ]] || "$TRACEGEN" 5 100 1000000 trace S >/dev/null
printf 'r=1\nw=8\nk=10\nl=10\nsize=110000\ndimension=5\noffset=2\nmax_steps=200\np=1\nlsh_type=e\noptimize_kickout=on\n' >vorn.conf
cat trace >/dev/null  # into the page cache before the first timed run

# median BINARY NAME: runs BINARY on the trace RUNS times, keeps its output
# as NAME.out and prints the median wall-clock seconds.
median() {
    local times=()
    for ((i = 0; i < RUNS; i++)); do
        local start end
        start=$(date +%s.%N)
        taskset -c "$CPU" "$1" trace >"$2.out" 2>"$2.err"
        end=$(date +%s.%N)
        times+=("$(echo "$end - $start" | bc -l)")
    done
    printf '%s\n' "${times[@]}" | sort -g | awk '{t[NR] = $1} END {printf "%.3f", t[int((NR + 1) / 2)]}'
}

straight=$(median ./vorn_straight straight)
fast=$(median "$VORN_TEST" vorn_test)
same=no
if diff <(grep -v 'Time' straight.out) <(grep -v 'Time' vorn_test.out) >/dev/null &&
    cmp -s straight.err vorn_test.err; then
    same=yes
fi
echo "| Program, 1M x 5 clustered, pinned to CPU $CPU | seconds (median of $RUNS) |"
echo "|---|---:|"
echo "| straightforward C, gcc -O2 (bench/straight/vorn_straight.c) | $straight |"
echo "| vorn_test | $fast |"
echo "| ratio | $(echo "$straight / $fast" | bc -l | awk '{printf "%.2f", $1}')x (outputs alike: $same) |"
[[ $same == yes ]]
