#!/bin/sh
# vorn build and vorn search under mpirun -np 4: with every cell probed, the
# sharded answers (text and .ivecs, written once by rank 0) equal those of
# one process; a missing shard ends every rank with status 1 and one
# sentence, well before the time limit.
# Usage: mpi_cli_sharded.sh MPIEXEC VORN TRACEGEN
set -u
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
cd "$out" || exit 1
run() { timeout -k 5 60 "$@"; }
VORN=$2
"$3" 8 100 1000 base.txt S >/dev/null || { echo "FAIL: tracegen"; exit 1; }
head -n 20 base.txt > queries.txt
printf 'family=cells\ndimension=8\ncells=16\nseed=5\n' > index.conf
set -e
"$VORN" build --config index.conf --data base.txt --out one.vorn 2>/dev/null
"$VORN" search one.vorn queries.txt --k 5 --nprobe 16 > one.txt
"$VORN" search one.vorn queries.txt --k 5 --nprobe 16 --out one.ivecs
run "$1" -np 4 --oversubscribe "$VORN" build --config index.conf --data base.txt --out four.vorn 2>/dev/null
for r in 0 1 2 3; do test -s "four.vorn.$r-of-4.vorn" || { echo "FAIL: shard $r missing"; exit 1; }; done
run "$1" -np 4 --oversubscribe "$VORN" search four.vorn queries.txt --k 5 --nprobe 16 > four.txt
run "$1" -np 4 --oversubscribe "$VORN" search four.vorn queries.txt --k 5 --nprobe 16 --out four.ivecs
set +e
test "$(wc -l < four.txt)" -eq 20 || { echo "FAIL: $(wc -l < four.txt) answer lines for 20 queries"; exit 1; }
cmp one.txt four.txt || { echo "FAIL: the sharded text answers differ"; diff one.txt four.txt | head; exit 1; }
cmp one.ivecs four.ivecs || { echo "FAIL: the sharded .ivecs answers differ"; exit 1; }
rm four.vorn.2-of-4.vorn
run "$1" -np 4 --oversubscribe "$VORN" search four.vorn queries.txt --k 5 --nprobe 16 >stdout 2>stderr
status=$?
cat stderr
if [ "$status" -ne 1 ]; then echo "FAIL: a missing shard ended the job with status $status, not 1"; exit 1; fi
lines=$(grep -c '^vorn: ' stderr)
if [ "$lines" -ne 1 ]; then echo "FAIL: $lines lines of failure instead of one"; exit 1; fi
echo "ok: the sharded answers equal one process's; a missing shard fails every rank"
