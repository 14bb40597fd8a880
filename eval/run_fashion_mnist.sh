#!/usr/bin/env bash
# Measures the vorn on Fashion-MNIST beside the classic LSH on the same hash
# families and the FAISS and hnswlib peers that vorn_eval was built with:
# base = the 60,000 training images, queries = the first 1,000 test images,
# recall@10, every index on one thread. Writes the table, the JSON rows and
# the SVG plot to the folder given (default build/eval-results).
#
#   eval/run_fashion_mnist.sh [OUT_DIR]
#
# VORN_EVAL names the program (default build/default/eval/vorn_eval) and
# FASHION_MNIST the folder of the IDX files (default where Debian's
# dataset-fashion-mnist puts them). The ground truth is kept in OUT_DIR and
# read again by later runs. SHARDS=4 (or SHARDS=1,4) adds vorn_eval's
# sharded rows: every vorn configuration once more under mpirun -np 4, one
# shard per rank (about a minute more; needs the MPI build).
set -euo pipefail
cd "$(dirname "$0")/.."

out=${1:-build/eval-results}
program=${VORN_EVAL:-build/default/eval/vorn_eval}
data=${FASHION_MNIST:-/usr/share/datasets/fashion-mnist}

if [[ ! -x $program ]]; then
  echo "no $program: build it first with" >&2
  echo "  cmake --preset default && cmake --build --preset default --target vorn_eval" >&2
  exit 1
fi
for file in train-images-idx3-ubyte.gz t10k-images-idx3-ubyte.gz; do
  if [[ ! -r $data/$file ]]; then
    echo "no $data/$file: install it with apt-get install dataset-fashion-mnist" >&2
    exit 1
  fi
done
mkdir -p "$out"
shards=()
if [[ -n ${SHARDS:-} ]]; then shards=(--shards "$SHARDS"); fi

# Six vorn configurations (8 or 16 tables, windows of 4, 16 or 64 slots),
# each also searched with 1 to 256 query-directed probes per table
# (vorn-search, each probe listing the vectors placed for its bucket), all
# six placed by the engine's own choice of table and again with each vector
# in the table where it lies deepest inside its cell (placement=robust), a
# classic LSH on each one's families (buckets keyed like the vorn's, by
# value % size), E2LSH tables of 50 tables keyed by the whole value (with
# the reference run's w of 4500, and with w 3000, which lists about as many
# candidates as the reference run did, since these hash families fold the
# sign of each projection), and the peers with the reference runs' parameters.
# The cells family with 256 and 512 cells at several nprobe, built in one
# batch, streamed (trained on the first sixth, then every vector added on
# its own) and with a tenth deleted; beside it FAISS IVFFlat at the same
# nlist and one hnswlib build searched at several ef, so that q/s can be
# compared at equal recall.
"$program" \
  --config eval/fashion-mnist.conf \
  --base "$data/train-images-idx3-ubyte.gz" \
  --queries "$data/t10k-images-idx3-ubyte.gz" --query-limit 1000 \
  --k 10 --gt "$out/fashion-mnist-gt.ivecs" \
  --sweep placement=any,robust --sweep l=8,16 --sweep offset=4,16,64 \
  --sweep probes=1,4,8,16,32,64,128,256 --set own_bucket_only=on \
  --cells 256,512 --sweep nprobe=2,4,6,8,12,16,24 --stream --delete-fraction 0.1 \
  --peer classic-lsh \
  --peer classic-lsh:key=full,l=50,k=12,w=4500 \
  --peer classic-lsh:key=full,l=50,k=12,w=3000 \
  --peer faiss-flat \
  --peer faiss-lsh:bits=1024,rotate=1 \
  --peer faiss-hnsw:M=16,efConstruction=40,efSearch=64 \
  --peer hnswlib:M=16,efConstruction=200,ef=10/16/32/50/100 \
  --peer faiss-ivf:nlist=256,nprobe=2/4/6/8/12/16/24 \
  --peer faiss-ivf:nlist=512,nprobe=2/4/6/8/12/16/24 \
  "${shards[@]}" \
  --json "$out/fashion-mnist.json" \
  --plot "$out/fashion-mnist.svg" \
  | tee "$out/fashion-mnist.txt"
echo "wrote $out/fashion-mnist.txt, $out/fashion-mnist.json and $out/fashion-mnist.svg" >&2
