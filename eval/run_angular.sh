#!/usr/bin/env bash
# Measures the index on the angular benchmark beside hnswlib and FAISS in
# the same metric: unit vectors from a mixture of von Mises-Fisher-like
# clusters (eval/angular.h), written by vorn_angular, at 100 and 384
# dimensions, queries drawn apart from the base, recall@10 by cosine and by
# inner product (the latter on vectors of varied norms), every index on one
# thread. Writes the tables and the JSON rows to the folder given (default
# build/eval-results).
#
#   eval/run_angular.sh [OUT_DIR]
#
# ROWS sets the base vectors of each set (default 100000; 1000000 takes
# about ten times as long), QUERIES the queries (default 1000). VORN_EVAL
# and VORN_ANGULAR name the programs (default build/default/eval/...). The
# data and the ground truth are kept in OUT_DIR and read again by later
# runs. GLOVE=path/glove-100-angular.hdf5 adds the ann-benchmarks file,
# with its own neighbours as the ground truth.
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/eval-results}
program=${VORN_EVAL:-build/default/eval/vorn_eval}
angular=${VORN_ANGULAR:-build/default/eval/vorn_angular}
rows=${ROWS:-100000}
queries=${QUERIES:-1000}

for tool in "$program" "$angular"; do
  if [[ ! -x $tool ]]; then
    echo "no $tool: build it first with" >&2
    echo "  cmake --preset default && cmake --build --preset default --target vorn_eval vorn_angular" >&2
    exit 1
  fi
done
mkdir -p "$out"
config=$(mktemp)
sign=$(mktemp)
trap 'rm -f "$config" "$sign"' EXIT
printf 'family=cells\n' > "$config"
# Sign hashing: 12 bits a table, 8 tables; lsh_type=s comes by --set, since
# the configuration file is first read by vorn_test's loader too.
printf 'family=lsh\nk=12\nl=8\nsize=%d\noffset=16\nmax_steps=100\noptimize_kickout=on\n' $((rows / 5 + 1000)) > "$sign"

measure() {  # name metric base queries [extra options...]
  local name=$1 metric=$2 base=$3 query=$4
  shift 4
  "$program" --config "$config" --base "$base" --queries "$query" --metric "$metric" --k 10 \
    --gt "$out/$name-gt.ivecs" --no-vorn \
    --cells 316,1000 --sweep nprobe=4,8,16,24,32,48,64 \
    --peer hnswlib:M=16,efConstruction=200,ef=10/16/24/32/48/64/100 \
    --peer faiss-ivf:nlist=1000,nprobe=8/16/24/32/48/64 \
    "$@" \
    --json "$out/$name.json" | tee "$out/$name.txt"
}

for dimension in 100 384; do
  name=angular-$dimension
  if [[ ! -r $out/$name.fvecs ]]; then
    "$angular" --dimension "$dimension" --count "$rows" --queries "$queries" \
      --base-out "$out/$name.fvecs" --queries-out "$out/$name-queries.fvecs"
    "$angular" --dimension "$dimension" --count "$rows" --queries "$queries" --norm-spread 0.25 \
      --base-out "$out/$name-ip.fvecs" --queries-out "$out/$name-ip-queries.fvecs"
  fi
  measure "$name-cosine" cosine "$out/$name.fvecs" "$out/$name-queries.fvecs"
  measure "$name-ip" ip "$out/$name-ip.fvecs" "$out/$name-ip-queries.fvecs"
  # The lsh family's sign hashing beside the classic sign LSH on the same
  # hyperplanes, placed either way, at equal probe counts.
  "$program" --config "$sign" --set lsh_type=s --base "$out/$name.fvecs" --queries "$out/$name-queries.fvecs" \
    --metric cosine --k 10 --gt "$out/$name-cosine-gt.ivecs" --no-vorn \
    --sweep placement=any,robust --sweep probes=1,4,16,64,256 --set own_bucket_only=on --peer classic-lsh \
    --json "$out/$name-sign.json" | tee "$out/$name-sign.txt"
done
if [[ -n ${GLOVE:-} ]]; then
  measure glove-100-angular cosine "$GLOVE" "$GLOVE" --query-limit "$queries"
fi
echo "wrote the tables and JSON rows to $out" >&2
