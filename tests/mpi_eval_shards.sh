#!/bin/sh
# vorn_eval --shards 1,4 on a small set of tracegen's: the sharded rows of
# one rank show the one-process rows' candidates and recall (the same index),
# four ranks give family=lsh a fan-out of 4 and family=cells one of 1 to 4,
# every sharded row stores every vector, and the JSON file has their ranks
# and fan-out. When mpirun fails, the one-process rows are still written and
# the job ends with one sentence.
# Usage: mpi_eval_shards.sh VORN_EVAL TRACEGEN
set -u
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
cd "$out" || exit 1
fail() { echo "FAIL: $*"; cat table.txt 2>/dev/null; exit 1; }
"$2" 8 100 1000 base.txt S >/dev/null || fail "tracegen"
head -n 40 base.txt > queries.txt
printf 'r=1\nw=40\nk=3\nl=4\nsize=400\noffset=4\nmax_steps=50\nlsh_type=e\ndimension=8\n' > index.conf
eval_run() {
  timeout -k 5 100 "$1" --config index.conf --base base.txt --queries queries.txt --threads 2 \
    --sweep probes=1,4 --set own_bucket_only=on --cells 16 --sweep nprobe=1,4 --shards 1,4 --json rows.json
}
eval_run "$1" > table.txt 2> errors.txt || { cat errors.txt; fail "vorn_eval --shards 1,4 ended with status $?"; }

# method inserted first-fail load kicks build-s ins/s q/s cand-mean cand-p99 recall bytes/vec settings...
# The key of a row: its method without -sharded and its search setting.
awk '
  { settings = ""; for (i = 13; i <= NF; ++i) if ($i !~ /^(ranks|fanout)=/) settings = settings " " $i }
  $1 == "vorn-search" || $1 == "vorn-cells" { one[$1 settings] = $9 " " $11; ++ones }
  $1 ~ /-sharded$/ {
    method = $1; sub(/-sharded$/, "", method)
    ranks = ""; fanout = ""
    for (i = 13; i <= NF; ++i) {
      if ($i ~ /^ranks=/) ranks = substr($i, 7)
      if ($i ~ /^fanout=/) fanout = substr($i, 8) + 0
    }
    ++sharded
    if ($2 != 1000) { print "FAIL: " $0 ": stores " $2 " of 1000"; bad = 1 }
    if (ranks == 1 && one[method settings] != $9 " " $11) {
      print "FAIL: " $0 ": one rank differs from the one-process row (" one[method settings] ")"; bad = 1
    }
    if (ranks == 4 && method == "vorn-search" && fanout != 4) { print "FAIL: " $0 ": lsh fan-out not 4"; bad = 1 }
    if (ranks == 4 && method == "vorn-cells" && (fanout < 1 || fanout > 4)) {
      print "FAIL: " $0 ": cells fan-out out of 1 to 4"; bad = 1
    }
    if (ranks == 1 && fanout != 1) { print "FAIL: " $0 ": one rank with a fan-out other than 1"; bad = 1 }
  }
  END {
    if (ones != 4 || sharded != 8) { print "FAIL: " ones " one-process and " sharded " sharded rows, not 4 and 8"; bad = 1 }
    exit bad
  }' table.txt || fail "the sharded rows"
for field in '"ranks": 4' '"fanout": 4' '"ranks": 1' '"method": "vorn-cells-sharded"'; do
  grep -q "$field" rows.json || fail "rows.json has no $field"
done

# An mpirun that fails: the rows of one process are kept, the job ends with
# its message and one sentence.
mkdir bin
printf '#!/bin/sh\necho "mpirun: no slots" >&2\nexit 3\n' > bin/mpirun
chmod +x bin/mpirun
rm rows.json
PATH=$out/bin:$PATH eval_run "$1" > table.txt 2> errors.txt
status=$?
[ "$status" -eq 1 ] || fail "a failed mpirun ended vorn_eval with status $status, not 1"
printf 'mpirun: no slots\nthe sharded run under mpirun -np 1 ended with status 3.\n' > expected.txt
cmp -s expected.txt errors.txt || { cat errors.txt; fail "the failed mpirun's messages"; }
grep -q '"method": "vorn-search"' rows.json || fail "the one-process rows were not written"
! grep -q 'sharded' rows.json || fail "sharded rows without their runs"
echo "ok: sharded rows beside the one-process ones"
