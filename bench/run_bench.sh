#!/usr/bin/env bash
# run_bench.sh: times the whole programs of the fast build against the plain
# one (-DVORN_PLAIN=ON: fscanf reader, fprintf writer, plain LSH paths) on
# large traces, checks that both print the same bytes, records peak memory,
# and runs the reader benchmark. Prints a Markdown report and keeps it in
# build/bench-data/results.md.
#
#   bench/run_bench.sh            # RUNS=5 timed runs of each program and build
#   RUNS=7 bench/run_bench.sh
#
# Every program runs pinned to one processor (CPU=2 unless set). The 1M x 5
# run is also compared with bench/straight/vorn_straight.c, the same program
# written the simple way in C and built with gcc -O2.
#
# Needs cmake, a C++20 compiler, gcc, Google Benchmark, GNU time (/usr/bin/time)
# and python3. The Fashion-MNIST trace comes from Debian's
# dataset-fashion-mnist package when it is installed, otherwise from
# "tracegen 784 255 60000 trace S".
#
# After the ratios come the scaling tables: vorn_test's build
# (bench/scaling.sh) and vorn::Index's build and search
# (bench/index_scaling.sh) for 10^4 to 10^6 vectors of 5 and 128 dimensions
# (FULL=1 adds 10^7 x 5 and 3 x 10^6 x 128, some twenty minutes more), and
# the index's candidate scan in bytes per second beside memcpy
# (bench_distance). QUICK=1: one run of each program and scaling up to 10^5.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$PWD
QUICK=${QUICK:-0}
FULL=${FULL:-0}
if [[ $QUICK == 1 ]]; then RUNS=${RUNS:-1}; else RUNS=${RUNS:-5}; fi
CPU=${CPU:-2}
FAST=build/bench-fast
PLAIN=build/bench-plain
DATA=build/bench-data
FASHION=/usr/share/datasets/fashion-mnist/train-images-idx3-ubyte.gz
TIME=/usr/bin/time
mkdir -p "$DATA"

[[ -x $TIME ]] || { echo "GNU time is missing (Debian package time)" >&2; exit 1; }

build() {
    local dir=$1 plain=$2
    echo "building $dir" >&2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVORN_BENCH=ON -DVORN_PLAIN="$plain" \
        -DBUILD_TESTING=OFF >/dev/null
    cmake --build "$dir" -j"${JOBS:-4}" --target vorn_test tracegen bench_reader \
        $([[ $plain == OFF ]] && echo index_scaling kmeans_scaling bench_distance) >/dev/null
}
build "$FAST" OFF
build "$PLAIN" ON
gcc -O2 -std=c11 -D_DEFAULT_SOURCE -ffp-contract=off -Wall -Wextra -Werror \
    -o "$DATA/vorn_straight" bench/straight/vorn_straight.c -lm

# measure DIR VARIANT NAME COMMAND...: runs COMMAND in DIR RUNS times and
# keeps the last run's stdout and stderr as NAME-VARIANT.out / .err in DIR.
# Sets MEDIAN (seconds) and PEAK_KB (largest "Maximum resident set size").
measure() {
    local dir=$1 variant=$2 name=$3
    shift 3
    local times=() peak=0
    for ((run = 0; run < RUNS; ++run)); do
        local start end rss
        start=$(date +%s%N)
        (cd "$dir" && taskset -c "$CPU" "$TIME" -v -o ".time-$variant" "$@" >"$name-$variant.out" 2>"$name-$variant.err")
        end=$(date +%s%N)
        times+=($(((end - start) / 1000)))
        rss=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$dir/.time-$variant")
        if ((rss > peak)); then peak=$rss; fi
    done
    MEDIAN=$(printf '%s\n' "${times[@]}" | sort -n | awk '{v[NR] = $1} END {printf "%.3f", v[int((NR + 1) / 2)] / 1e6}')
    PEAK_KB=$peak
}

# The timing lines differ from run to run; everything else must not.
mask() {
    sed -E 's/Insert Items Time: [0-9.]+us/Insert Items Time: Xus/;
            s/Insert Item Time\(last one\) : [0-9.]+ns/Insert Item Time(last one) : Xns/' "$1"
}

VERDICT=0
# same DIR NAME MASKED: compares NAME-fast.* with NAME-plain.* into SAME.
same() {
    local dir=$1 name=$2 masked=$3
    SAME=identical
    if [[ $masked == yes ]]; then
        cmp -s <(mask "$dir/$name-fast.out") <(mask "$dir/$name-plain.out") || SAME="STDOUT DIFFERS"
    else
        cmp -s "$dir/$name-fast.out" "$dir/$name-plain.out" || SAME="STDOUT DIFFERS"
    fi
    cmp -s "$dir/$name-fast.err" "$dir/$name-plain.err" || SAME="$SAME, STDERR DIFFERS"
    if [[ $SAME != identical ]]; then VERDICT=1; fi
}

ROWS=()
MEMORY=()
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.1f", a / b}'; }

# tracegen: the 1M x 5 clustered trace, written by both builds.
echo "tracegen 5 100 1000000 S" >&2
measure "$DATA" plain tracegen "$ROOT/$PLAIN/tracegen" 5 100 1000000 trace5-plain.txt S
plain_time=$MEDIAN
measure "$DATA" fast tracegen "$ROOT/$FAST/tracegen" 5 100 1000000 trace5.txt S
fast_time=$MEDIAN
files="files identical"
if ! cmp -s "$DATA/trace5.txt" "$DATA/trace5-plain.txt"; then files="FILES DIFFER"; VERDICT=1; fi
same "$DATA" tracegen no
ROWS+=("| tracegen 5 100 1000000 trace S | $plain_time s | $fast_time s | $(ratio "$plain_time" "$fast_time")x | $files, output $SAME |")
rm -f "$DATA/trace5-plain.txt"

# The Fashion-MNIST training images, 60,000 x 784 pixel values.
if [[ ! -s $DATA/fashion.txt ]]; then
    if [[ -r $FASHION ]]; then
        python3 bench/idx_to_trace.py "$FASHION" "$DATA/fashion.txt" >&2
        FASHION_SOURCE="Fashion-MNIST training images"
    else
        (cd "$DATA" && "$ROOT/$FAST/tracegen" 784 255 60000 fashion.txt S >/dev/null)
        FASHION_SOURCE="tracegen 784 255 60000 S, dataset-fashion-mnist not installed"
    fi
    echo "$FASHION_SOURCE" >"$DATA/fashion.source"
fi
FASHION_SOURCE=$(cat "$DATA/fashion.source")

# vorn_test on both traces, each with a configuration that fills the tables
# to about 90%: 10 tables of size slots, vectors / (10 * size) = 0.9.
declare -A CONF
CONF[trace5]="r=1
w=8
k=10
l=10
size=111112
dimension=5
offset=2
max_steps=200
p=1
lsh_type=e
optimize_kickout=on"
CONF[fashion]="r=255
w=4
k=10
l=10
size=6667
dimension=784
offset=2
max_steps=200
p=1
lsh_type=e
optimize_kickout=on"
declare -A LABEL=([trace5]="1M x 5 clustered (tracegen S)" [fashion]="60,000 x 784, $FASHION_SOURCE")
declare -A DIM=([trace5]=5 [fashion]=784)

for trace in trace5 fashion; do
    dir=$DATA/run-$trace
    mkdir -p "$dir"
    printf '%s\n' "${CONF[$trace]}" >"$dir/vorn.conf"
    cat "$DATA/$trace.txt" >/dev/null  # into the page cache before the first timed run
    echo "vorn_test on $trace" >&2
    measure "$dir" plain vorn_test "$ROOT/$PLAIN/vorn_test" "$ROOT/$DATA/$trace.txt"
    plain_time=$MEDIAN plain_peak=$PEAK_KB
    measure "$dir" fast vorn_test "$ROOT/$FAST/vorn_test" "$ROOT/$DATA/$trace.txt"
    fast_time=$MEDIAN fast_peak=$PEAK_KB
    same "$dir" vorn_test yes
    ROWS+=("| vorn_test, ${LABEL[$trace]} | $plain_time s | $fast_time s | $(ratio "$plain_time" "$fast_time")x | $SAME (timing lines masked) |")
    if [[ $trace == trace5 ]]; then
        echo "straightforward C build on $trace" >&2
        measure "$dir" straight vorn_test "$ROOT/$DATA/vorn_straight" "$ROOT/$DATA/$trace.txt"
        straight_time=$MEDIAN
        alike=identical
        cmp -s <(mask "$dir/vorn_test-straight.out") <(mask "$dir/vorn_test-fast.out") || alike="STDOUT DIFFERS"
        cmp -s "$dir/vorn_test-straight.err" "$dir/vorn_test-fast.err" || alike="$alike, STDERR DIFFERS"
        if [[ $alike != identical ]]; then VERDICT=1; fi
        STRAIGHT="| vorn_test, ${LABEL[$trace]} | $straight_time s | $plain_time s | $fast_time s | $(ratio "$straight_time" "$fast_time")x | $(ratio "$plain_time" "$fast_time")x | $alike (timing lines masked) |"
    fi

    # Memory against the least the design can do: every vector's floats
    # (the fast build packs them into one arena; the plain one gives each its
    # own malloc chunk) and its share of the L * size slots of 24 bytes.
    vectors=$(sed -n 's/^SUM\t[0-9]*\t\([0-9]*\)\t.*/\1/p' "$dir/vorn_test-fast.out")
    slots=$(awk -F= '$1 == "l" {l = $2} $1 == "size" {s = $2} END {print l * s}' "$dir/vorn.conf")
    chunk=$((DIM[$trace] * 4))
    (cd "$dir" && : >empty.txt && "$TIME" -v -o .time-empty "$ROOT/$FAST/vorn_test" empty.txt >/dev/null 2>&1)
    empty_kb=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$dir/.time-empty")
    MEMORY+=("$(awk -v label="${LABEL[$trace]}" -v n="$vectors" -v slots="$slots" -v chunk="$chunk" \
        -v fast="$fast_peak" -v plain="$plain_peak" -v empty="$empty_kb" 'BEGIN {
            least = chunk + slots * 24 / n
            printf "| %s | %d | %.1f MiB | %.1f MiB | %.1f MiB | %.1f | %.1f (%d + %.1f) | %.1f | %.1f |",
                label, n, plain / 1024, fast / 1024, empty / 1024, fast * 1024 / n, least, chunk,
                slots * 24 / n, (fast * 1024 - least * n) / n, ((fast - empty) * 1024 - least * n) / n }')")
done

# The reader alone, numbers per second, median of RUNS repetitions.
echo "bench_reader" >&2
"$FAST/bench/bench_reader" --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$DATA/bench_reader.json" >/dev/null 2>&1
READER=$(python3 - "$DATA/bench_reader.json" <<'EOF'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    # The median of the repetitions, or the one run when there is one.
    if b.get("aggregate_name") == "median" or (b["run_type"] == "iteration" and b["run_name"] not in rows):
        rows[b["run_name"]] = b
names = {"fiveDimensional": "1M x 5 style, \"%.4f \" below 100", "pixels": "784 pixel values a line"}
for trace, label in names.items():
    fast = rows[f"BM_ReadBuffered<{trace}>"]
    plain = rows[f"BM_ReadFscanf<{trace}>"]
    alone = rows[f"BM_ReadFscanfAlone<{trace}>"]
    raw = rows[f"BM_ReadBytesOnly<{trace}>"]
    print(f"| {label} | {plain['items_per_second'] / 1e6:.1f} M/s | {alone['items_per_second'] / 1e6:.1f} M/s"
          f" | {fast['items_per_second'] / 1e6:.1f} M/s"
          f" | {fast['items_per_second'] / plain['items_per_second']:.0f}x"
          f" / {fast['items_per_second'] / alone['items_per_second']:.1f}x"
          f" | {fast['bytes_per_second'] / 2**20:.0f} MiB/s of {raw['bytes_per_second'] / 2**20:.0f} MiB/s |")
fmt = rows["BM_FormatFixed4"]["items_per_second"]
snp = rows["BM_FormatSnprintf"]["items_per_second"]
print(f"| \"%.4f\" formatting (tracegen) | | {snp / 1e6:.1f} M/s (snprintf) | {fmt / 1e6:.1f} M/s | {fmt / snp:.1f}x | |")
EOF
)

# How the costs grow with the vector count.
if [[ $QUICK == 1 ]]; then
    counts5="10000 100000" counts128="10000 100000" index5="10000 100000" index128="10000 100000"
elif [[ $FULL == 1 ]]; then
    counts5="10000 100000 1000000 10000000" counts128="10000 100000 1000000"
    index5=$counts5 index128="10000 100000 1000000 3000000"
else
    counts5="10000 100000 1000000" counts128=$counts5 index5=$counts5 index128=$counts5
fi
echo "scaling of vorn_test" >&2
SCALING=$(COUNTS5=$counts5 COUNTS128=$counts128 CPU=$CPU bench/scaling.sh "$FAST/vorn_test")
echo "scaling of vorn::Index" >&2
INDEX_SCALING=$(COUNTS5=$index5 COUNTS128=$index128 CPU=$CPU bench/index_scaling.sh "$FAST")

# The index's candidate scan against one core's memcpy speed.
echo "bench_distance: memcpy and the index's candidate scan" >&2
taskset -c "$CPU" "$FAST/bench/bench_distance" --benchmark_filter='memcpy|indexScan' \
    --benchmark_repetitions="$RUNS" --benchmark_report_aggregates_only=true \
    --benchmark_format=json --benchmark_out="$DATA/bench_distance.json" >/dev/null 2>&1
BANDWIDTH=$(python3 - "$DATA/bench_distance.json" <<'EOF'
import json, sys
rows = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name") == "median" or (b["run_type"] == "iteration" and b["run_name"] not in rows):
        rows[b["run_name"]] = b
gb = lambda b: b["bytes_per_second"] / 1e9
sequential = gb(rows["memcpyBlock/0/134217728"])
print(f"| memcpy of a 128 MiB block | | | {sequential:.2f} GB/s | 1.00 | |")
for d in (5, 128):
    print(f"| memcpy of the block's {d}-float rows in random order | | | {gb(rows[f'memcpyRandomRows/{d}']):.2f} GB/s"
          f" | {gb(rows[f'memcpyRandomRows/{d}']) / sequential:.2f} | 1.00 |")
for name, b in rows.items():
    if not name.startswith("indexScan/"):
        continue
    args = dict(part.split(":") for part in name.split("/")[1:])
    family = "cells" if args["cells"] == "1" else "lsh"
    d = args["dimension"]
    setting = f"nprobe {args['nprobe']}" if family == "cells" else "1 probe"
    random_rows = gb(rows[f"memcpyRandomRows/{d}"])
    print(f"| vorn::Index searchBatch, {family}, {d} dimensions, {setting}, {b['stored'] / 1e6:.2f} M vectors"
          f" | {b['candidates/query']:.0f} | {b['real_time']:.1f} us | {gb(b):.2f} GB/s"
          f" | {gb(b) / sequential:.2f} | {gb(b) / random_rows:.2f} |")
EOF
)

{
    echo "Machine: $(lscpu | sed -n 's/^Model name:\s*//p'), $(nproc) cores ($(lscpu | sed -n 's/^Core(s) per socket:\s*//p') per socket), $(free -g | awk '/^Mem:/ {print $2}') GiB;" \
        "$(uname -sr); $(c++ --version | head -1). Single-threaded programs; median of $RUNS runs," \
        "wall clock, pinned to CPU $CPU; traces read from the page cache."
    echo
    echo "Command: \`bench/run_bench.sh\` (RUNS=$RUNS)"
    echo
    echo "| Program and input | plain build | fast build | speed-up | outputs |"
    echo "|---|---|---|---|---|"
    printf '%s\n' "${ROWS[@]}"
    echo
    echo "| Program and input | straightforward C, gcc -O2 | plain build | fast build | fast against straightforward | fast against plain | outputs of straightforward and fast |"
    echo "|---|---|---|---|---|---|---|"
    printf '%s\n' "$STRAIGHT"
    echo
    echo "| Reader (bench_reader), numbers/s | plain loader's loop (fscanf \" \", ftell, fscanf \"%f\") | fscanf(\"%f\") alone | buffered reader | speed-up | bytes/s read, of read() alone |"
    echo "|---|---|---|---|---|---|"
    printf '%s\n' "$READER"
    echo
    echo "| Peak memory of vorn_test | vectors | plain | fast | fast, empty trace | fast, bytes/vector | least, bytes/vector (floats + slots) | above least | above least and the empty run |"
    echo "|---|---|---|---|---|---|---|---|---|"
    printf '%s\n' "${MEMORY[@]}"
    echo
    echo "Scaling of vorn_test's build (bench/scaling.sh), one run each:"
    echo
    printf '%s\n' "$SCALING"
    echo
    echo "Scaling of vorn::Index on one thread (bench/index_scaling.sh), one run each:"
    echo
    printf '%s\n' "$INDEX_SCALING"
    echo
    echo "| Bytes of vectors read per second, one core (bench_distance) | candidates/query | per query | bytes/s | of memcpy | of random-row memcpy |"
    echo "|---|---:|---:|---:|---:|---:|"
    printf '%s\n' "$BANDWIDTH"
} | tee "$DATA/results.md"

exit "$VERDICT"
