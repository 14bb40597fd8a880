#!/usr/bin/env bash
# Measures the vorn beside its peers on every data set of the evaluation
# and writes one report: Fashion-MNIST (the 60,000 training images, queried
# with test images 0-999, on which the settings were chosen, and again with
# the held-out test images 1000-9999) and vorn_eval's reproducible synthetic
# sets (a Gaussian mixture of 10^6 x 128 with log-normal cluster sizes,
# 2 x 10^5 x 32 uniform vectors, and 10^5 x 100 unit vectors ranked by
# cosine, written by vorn_angular), each also on a held-out range of its
# queries. Every index runs
# on one thread; the vorn's cells rows are also searched on all threads.
#
#   eval/run_all.sh [--quick] [--only NAME,...] [--publish] [OUT_DIR]
#   eval/run_all.sh --publish-only [OUT_DIR]
#
# OUT_DIR (default build/eval-results) receives, per data set NAME, the
# table NAME.txt and the ground truth NAME-gt.ivecs, and in OUT_DIR/report
# the JSON rows, the plots and the report page index.html (vorn_eval
# --report), then the comparison tables OUT_DIR/tables.md made from that
# JSON by eval/tables.py (with the date, the machine and the commands).
# --quick runs small versions of every set (a few seconds in all; what CI
# runs). --publish then puts the run into the repository: the tables into
# README.md, docs/evaluation.md and docs/cells.md, the plots into docs/plots
# (the held-out Fashion-MNIST plot also as docs/fashion-mnist.svg) and a
# screenshot of the page as docs/report.png (with Chromium); --publish-only
# does that for the run already in OUT_DIR, measuring nothing. --only runs
# the named sets: fashion-mnist, mixture, uniform,
# angular. VORN_EVAL names the program (default build/default/eval/vorn_eval;
# VORN_ANGULAR the angular set's writer, by default beside it),
# FASHION_MNIST the folder of its IDX files (default where Debian's
# dataset-fashion-mnist puts them), PYTHON the interpreter of the tables
# (default python3). A data set whose files are missing is left out with a
# message. SHARDS=4 adds the sharded rows to the Fashion-MNIST run.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=false
publish=false
measure_nothing=false
only=""
out=""
while (($#)); do
  case $1 in
    --quick) quick=true ;;
    --publish) publish=true ;;
    --publish-only) publish=true measure_nothing=true ;;
    --only) shift; only=${1:?--only needs a list of data sets} ;;
    --only=*) only=${1#--only=} ;;
    -h | --help) sed -n '2,32s/^# \{0,1\}//p' "$0"; exit 0 ;;
    -*) echo "eval/run_all.sh: unknown option '$1'." >&2; exit 2 ;;
    *) [[ -z $out ]] || { echo "eval/run_all.sh: one output folder only, not '$out' and '$1'." >&2; exit 2; }
       out=$1 ;;
  esac
  shift
done
out=${out:-build/eval-results}
program=${VORN_EVAL:-build/default/eval/vorn_eval}
data=${FASHION_MNIST:-/usr/share/datasets/fashion-mnist}
python=${PYTHON:-python3}
for name in ${only//,/ }; do
  case $name in
    fashion-mnist | mixture | uniform | angular) ;;
    *) echo "eval/run_all.sh: unknown data set '$name' (fashion-mnist, mixture, uniform, angular)." >&2; exit 2 ;;
  esac
done
if [[ ! -x $program ]]; then
  echo "no $program: build it first with" >&2
  echo "  cmake --preset default && cmake --build --preset default --target vorn_eval" >&2
  exit 1
fi
wanted() { [[ -z $only || ",$only," == *",$1,"* ]]; }
mkdir -p "$out/report"
report=$out/report

# Puts the run of OUT_DIR into the repository.
publish_run() {
  mkdir -p docs/plots
  cp "$report"/*.svg docs/plots/
  if [[ -r $report/fashion-mnist-held-out.svg ]]; then cp "$report/fashion-mnist-held-out.svg" docs/fashion-mnist.svg; fi
  "$python" eval/tables.py "$report" --update README.md docs/evaluation.md docs/cells.md
  browser=$(command -v chromium || command -v chromium-browser || true)
  if [[ -n $browser ]]; then
    profile=$(mktemp -d)
    "$browser" --headless --no-sandbox --disable-gpu --disable-dev-shm-usage --hide-scrollbars \
      --user-data-dir="$profile" --window-size=1000,1500 --screenshot="$PWD/docs/report.png" \
      "file://$(realpath "$report")/index.html" > /dev/null 2>&1 || echo "the screenshot failed" >&2
    rm -rf "$profile"
  fi
  echo "published: the tables in README.md, docs/evaluation.md and docs/cells.md, the plots in docs/plots, docs/report.png" >&2
}

if $measure_nothing; then
  [[ -r $report/index.html ]] || { echo "eval/run_all.sh: no run in $out to publish." >&2; exit 1; }
  publish_run
  exit 0
fi

# vorn_eval NAME ARGS...: one run into the report, its table in NAME.txt.
measure() {
  local name=$1
  shift
  echo "== $name" >&2
  "$program" --k 10 --gt "$out/$name-gt.ivecs" --report "$report" --name "$name" "$@" | tee "$out/$name.txt"
}

# The sweeps. The cells family at several cell counts and nprobe, built in
# one batch (and, on the tuning range of Fashion-MNIST, streamed and with a
# tenth deleted); hnswlib (M 16, efConstruction 200) at ef 10 to 100; FAISS
# IVFFlat at the same cell counts and nprobe; exact search.
if $quick; then
  cells=(--cells 32,64 --sweep nprobe=1,2,4,8,16)
  hnswlib=(--peer hnswlib:M=16,efConstruction=100,ef=10/20/40/80)
  ivf=(--peer faiss-ivf:nlist=64,nprobe=1/2/4/8/16)
else
  cells=(--cells 256,512,1024 --sweep nprobe=2,4,6,8,12,16,24,32)
  hnswlib=(--peer hnswlib:M=16,efConstruction=200,ef=10/16/24/32/50/100)
  ivf=(--peer faiss-ivf:nlist=512,nprobe=2/4/6/8/12/16/24/32 --peer faiss-ivf:nlist=1024,nprobe=2/4/8/12/16/24/32)
fi
peers=("${hnswlib[@]}" "${ivf[@]}" --peer faiss-flat)

if wanted fashion-mnist; then
  if [[ -r $data/train-images-idx3-ubyte.gz && -r $data/t10k-images-idx3-ubyte.gz ]]; then
    fashion=(--config eval/fashion-mnist.conf --base "$data/train-images-idx3-ubyte.gz"
             --queries "$data/t10k-images-idx3-ubyte.gz")
    if $quick; then
      # 10,000 training images, 200 queries of each range.
      measure fashion-mnist "${fashion[@]}" --base-range 0:10000 --query-range 0:200 \
        --sweep placement=robust --sweep l=8 --sweep probes=4,16,64 --set own_bucket_only=on \
        "${cells[@]}" "${peers[@]}"
      measure fashion-mnist-held-out "${fashion[@]}" --base-range 0:10000 --query-range 1000:200 \
        --sweep placement=robust --sweep l=8 --sweep probes=4,16,64 --set own_bucket_only=on \
        "${cells[@]}" "${peers[@]}"
    else
      shards=()
      if [[ -n ${SHARDS:-} ]]; then shards=(--shards "$SHARDS"); fi
      # The tuning range: every method of the evaluation. Six LSH
      # configurations (8 or 16 tables, windows of 4, 16 or 64 slots), each
      # also searched with 1 to 256 query-directed probes per table, placed
      # by the engine's choice and in each vector's deepest table; a classic
      # LSH on each one's families; E2LSH of 50 tables keyed by the whole
      # value; FAISS's LSH and HNSW with the reference runs' parameters.
      measure fashion-mnist "${fashion[@]}" --query-range 0:1000 \
        --sweep placement=any,robust --sweep l=8,16 --sweep offset=4,16,64 \
        --sweep probes=1,4,8,16,32,64,128,256 --set own_bucket_only=on \
        "${cells[@]}" --stream --delete-fraction 0.1 \
        --peer classic-lsh \
        --peer classic-lsh:key=full,l=50,k=12,w=4500 \
        --peer classic-lsh:key=full,l=50,k=12,w=3000 \
        --peer faiss-lsh:bits=1024,rotate=1 \
        --peer faiss-hnsw:M=16,efConstruction=40,efSearch=64 \
        "${peers[@]}" "${shards[@]}"
      # The held-out range: the methods that reach high recall, and the
      # LSH family's best placement, on the 9,000 other test images.
      measure fashion-mnist-held-out "${fashion[@]}" --query-range 1000:9000 \
        --sweep placement=robust --sweep l=8,16 --sweep offset=16 \
        --sweep probes=16,32,64,128,256 --set own_bucket_only=on --no-vorn \
        "${cells[@]}" --peer faiss-hnsw:M=16,efConstruction=40,efSearch=64 "${peers[@]}"
    fi
  else
    echo "fashion-mnist left out: no $data/train-images-idx3-ubyte.gz (apt-get install dataset-fashion-mnist)" >&2
  fi
fi

# The synthetic sets: the cells family against the peers, settings chosen on
# queries 0-999 (0-199 quick) and scored again on the others.
synthetic() {
  local name=$1 set=$2 tune=$3 held=$4
  measure "$name" --config eval/fashion-mnist.conf --synthetic "$set" --query-range "$tune" --no-vorn \
    "${cells[@]}" "${peers[@]}"
  measure "$name-held-out" --config eval/fashion-mnist.conf --synthetic "$set" --query-range "$held" --no-vorn \
    "${cells[@]}" "${peers[@]}"
}
if $quick; then
  wanted mixture && synthetic mixture mixture:n=20000,d=32,queries=400,clusters=100 0:200 200:200
  wanted uniform && synthetic uniform uniform:n=10000,d=16,queries=400 0:200 200:200
else
  wanted mixture && synthetic mixture mixture 0:1000 1000:9000
  wanted uniform && synthetic uniform uniform 0:1000 1000:9000
fi
# The angular set: unit vectors from a mixture of von Mises-Fisher-like
# clusters at 100 dimensions, written by vorn_angular (eval/angular.h) and
# kept in OUT_DIR, ranked by cosine.
if wanted angular; then
  angular=${VORN_ANGULAR:-$(dirname "$program")/vorn_angular}
  if [[ -x $angular ]]; then
    if $quick; then size=(--count 10000 --queries 400); tune=0:200 held=200:200
    else size=(--count 100000 --queries 10000); tune=0:1000 held=1000:9000; fi
    set_file=$out/angular-100-${size[1]}
    if [[ ! -r $set_file.fvecs || ! -r $set_file-queries.fvecs ]]; then
      "$angular" --dimension 100 "${size[@]}" --base-out "$set_file.fvecs" --queries-out "$set_file-queries.fvecs"
    fi
    for part in "angular $tune" "angular-held-out $held"; do
      read -r name range <<< "$part"
      measure "$name" --config eval/fashion-mnist.conf --base "$set_file.fvecs" --queries "$set_file-queries.fvecs" \
        --metric cosine --query-range "$range" --no-vorn "${cells[@]}" "${peers[@]}"
    done
  else
    echo "angular left out: no $angular (cmake --build --preset default --target vorn_angular)" >&2
  fi
fi

"$python" eval/tables.py "$report" > "$out/tables.md"
echo "wrote $report/index.html (the report), $out/tables.md (the tables) and each set's table in $out" >&2

if $publish; then publish_run; fi
