#!/usr/bin/env bash
# scaling.sh: how vorn_test's build cost grows with the number of vectors.
# For each dimension and count, a clustered trace (tracegen DIM 100 N trace S)
# is loaded into 10 E2LSH tables sized to 90% (k 10, offset 2, 200 kick-out
# steps); the table shows the wall time, the time and peak memory per vector
# and the vectors loaded, so that a cost growing faster than the work shows
# as a rising per-vector figure. Traces are removed after their run.
#
#   bench/scaling.sh [VORN_TEST]      COUNTS5, COUNTS128 and CPU=2 to change the runs
set -euo pipefail

cd "$(dirname "$0")/.."
CPU=${CPU:-2}
COUNTS5=${COUNTS5:-"10000 100000 1000000 10000000"}
COUNTS128=${COUNTS128:-"10000 100000 1000000"}
if [[ $# -ge 1 ]]; then
    VORN_TEST=$(realpath "$1")
else
    cmake -S . -B build/bench-fast -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
    cmake --build build/bench-fast -j4 --target vorn_test tracegen >/dev/null
    VORN_TEST=$PWD/build/bench-fast/vorn_test
fi
TRACEGEN=$(dirname "$VORN_TEST")/tracegen
DATA=build/bench-data/scaling
mkdir -p "$DATA"
cd "$DATA"

echo "| dimension | vectors | loaded | seconds | ns/vector | peak MiB | bytes/vector |"
echo "|---:|---:|---:|---:|---:|---:|---:|"
for dim in 5 128; do
    counts=$COUNTS5
    [[ $dim == 128 ]] && counts=$COUNTS128
    for n in $counts; do
        "$TRACEGEN" "$dim" 100 "$n" trace S >/dev/null
        size=$(((n * 10 + 89) / 90))
        printf 'r=1\nw=8\nk=10\nl=10\nsize=%d\ndimension=%d\noffset=2\nmax_steps=200\np=1\nlsh_type=e\noptimize_kickout=on\n' \
            "$size" "$dim" >vorn.conf
        cat trace >/dev/null
        start=$(date +%s%N)
        taskset -c "$CPU" /usr/bin/time -f '%M' -o time.txt "$VORN_TEST" trace >out.txt 2>err.txt
        end=$(date +%s%N)
        loaded=$(sed -n 's/^SUM\t[0-9]*\t\([0-9]*\)\t.*/\1/p' out.txt)
        peak=$(cat time.txt)
        awk -v dim="$dim" -v n="$n" -v loaded="$loaded" -v ns="$((end - start))" -v kb="$peak" 'BEGIN {
            printf "| %d | %d | %d | %.3f | %.0f | %.1f | %.1f |\n",
                dim, n, loaded, ns / 1e9, ns / n, kb / 1024, kb * 1024 / n }'
        rm -f trace
    done
done
