#!/usr/bin/env bash
# index_scaling.sh: how the cost of building and searching vorn::Index grows
# with the number of vectors, for the lsh and cells families at 5 and 128
# dimensions, on one thread pinned to one processor. Each row is one run of
# bench/index_scaling.cpp (synthetic clustered data, the same on every run);
# a per-vector, per-query or per-candidate figure that rises with N names a
# cost that grows faster than the work.
#
#   bench/index_scaling.sh [BUILD_DIR]    BUILD_DIR holds bench/index_scaling
#
# COUNTS5 and COUNTS128 set the vector counts, FAMILIES the families, CPU=2
# the processor; QUICK=1 runs 10^4 and 10^5 only. With the cells family a
# second table follows: k-means training and the assignment to the nearest
# two centroids alone, per unit of work (bench/kmeans_scaling.cpp).
set -euo pipefail

cd "$(dirname "$0")/.."
CPU=${CPU:-2}
if [[ ${QUICK:-0} == 1 ]]; then
    COUNTS5=${COUNTS5:-"10000 100000"}
    COUNTS128=${COUNTS128:-"10000 100000"}
else
    COUNTS5=${COUNTS5:-"10000 100000 1000000 10000000"}
    COUNTS128=${COUNTS128:-"10000 100000 1000000 3000000"}
fi
FAMILIES=${FAMILIES:-"lsh cells"}
if [[ $# -ge 1 ]]; then
    BUILD=$1
else
    BUILD=build/bench-fast
    cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$BUILD" -j4 --target index_scaling kmeans_scaling >/dev/null
fi
PROGRAM=$BUILD/bench/index_scaling

"$PROGRAM" --header
for family in $FAMILIES; do
    for dim in 5 128; do
        counts=$COUNTS5
        [[ $dim == 128 ]] && counts=$COUNTS128
        for n in $counts; do
            taskset -c "$CPU" "$PROGRAM" "$family" "$dim" "$n"
        done
    done
done

[[ " $FAMILIES " == *" cells "* ]] || exit 0
echo
"$BUILD/bench/kmeans_scaling" --header
for dim in 5 128; do
    counts=$COUNTS5
    [[ $dim == 128 ]] && counts=$COUNTS128
    for n in $counts; do
        taskset -c "$CPU" "$BUILD/bench/kmeans_scaling" "$dim" "$n"
    done
done
