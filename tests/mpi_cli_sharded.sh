#!/bin/sh
# vorn build and vorn search under mpirun -np 4: with every cell probed, the
# sharded answers (text and .ivecs, written once by rank 0) equal those of
# one process; a missing shard ends every rank with status 1 and one
# sentence, well before the time limit. An .fvecs file, which every rank
# reads its own part of, gives the very shards rank 0 makes of the same
# rows as text; a bad row in one rank's part fails the job with the
# sentence of one process, after the rank that read it, and writes nothing.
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
for r in 0 1 2 3; do test -s "four.vorn.$r-of-4.g1.vorn" || { echo "FAIL: shard $r missing"; exit 1; }; done
run "$1" -np 4 --oversubscribe "$VORN" search four.vorn queries.txt --k 5 --nprobe 16 > four.txt
run "$1" -np 4 --oversubscribe "$VORN" search four.vorn queries.txt --k 5 --nprobe 16 --out four.ivecs
set +e
test "$(wc -l < four.txt)" -eq 20 || { echo "FAIL: $(wc -l < four.txt) answer lines for 20 queries"; exit 1; }
cmp one.txt four.txt || { echo "FAIL: the sharded text answers differ"; diff one.txt four.txt | head; exit 1; }
cmp one.ivecs four.ivecs || { echo "FAIL: the sharded .ivecs answers differ"; exit 1; }
rm four.vorn.2-of-4.g1.vorn
run "$1" -np 4 --oversubscribe "$VORN" search four.vorn queries.txt --k 5 --nprobe 16 >stdout 2>stderr
status=$?
cat stderr
if [ "$status" -ne 1 ]; then echo "FAIL: a missing shard ended the job with status $status, not 1"; exit 1; fi
lines=$(grep -c '^vorn: ' stderr)
if [ "$lines" -ne 1 ]; then echo "FAIL: $lines lines of failure instead of one"; exit 1; fi

# The same rows as .fvecs (perl packs the text's numbers as float32) and
# ids from a file: read by rows on every rank, the shards are those rank 0
# makes when it reads the text, byte for byte, in both families.
perl -ne '@v = split; print pack("l<f<*", scalar(@v), @v)' base.txt > base.fvecs
seq 999 -1 0 > ids.txt
printf 'dimension=8\nr=1\nw=40\nk=3\nl=2\nsize=2048\noffset=1000\nmax_steps=20\np=1\nlsh_type=e\nseed=5\n' > lsh.conf
for conf in index.conf lsh.conf; do
  for input in base.txt base.fvecs; do
    run "$1" -np 4 --oversubscribe "$VORN" build --config $conf --data $input --ids ids.txt --out "$input.vorn" \
      2>/dev/null || { echo "FAIL: $conf: the sharded build of $input"; exit 1; }
  done
  # The second configuration saves over the first: generation 2.
  generation=$([ $conf = index.conf ] && echo 1 || echo 2)
  for r in 0 1 2 3; do
    cmp "base.txt.vorn.$r-of-4.g$generation.vorn" "base.fvecs.vorn.$r-of-4.g$generation.vorn" ||
      { echo "FAIL: $conf: shard $r read by rows differs from the one rank 0 sent"; exit 1; }
  done
done

# Rows 750 to 999 are rank 3's part, 500 to 749 rank 2's. Each case: the
# sharded build ends with status 1, one line, the sentence one process
# gives after "rank R: ", and nothing under --out.
perl -e 'open(F, "<", "base.fvecs"); binmode F; local $/; $d = <F>;
         substr($d, 600 * 36 + 4 + 3 * 4, 4) = pack("L<", 0x7fc00000); print $d' > nan.fvecs
cat base.fvecs > cut.fvecs; printf 'abc' >> cut.fvecs
seq 0 999 | sed '901s/.*/10/' > twice.txt
seq 0 999 | sed '551s/.*/10/' > early.txt
for case in "nan.fvecs ids.txt 2" "base.fvecs twice.txt 3" "nan.fvecs early.txt 2" "cut.fvecs ids.txt 3"; do
  set -- "$1" $case
  "$VORN" build --config index.conf --data "$2" --ids "$3" --out one-bad.vorn 2>one.err
  run "$1" -np 4 --oversubscribe "$VORN" build --config index.conf --data "$2" --ids "$3" --out bad.vorn \
    >/dev/null 2>four.err
  status=$?
  expected="vorn: rank $4: $(sed 's/^vorn: //' one.err)"
  if [ "$status" -ne 1 ]; then echo "FAIL: $case: status $status, not 1"; cat four.err; exit 1; fi
  said=$(grep '^vorn: ' four.err)
  if [ "$said" != "$expected" ]; then echo "FAIL: $case: got \"$said\", not \"$expected\""; exit 1; fi
  if ls bad.vorn* >/dev/null 2>&1; then echo "FAIL: $case: a failed build left $(ls bad.vorn*)"; exit 1; fi
  echo "ok: $case: $said"
done
# Ranks 2 and 3 run in another folder whose base.fvecs has the same shape
# and other rows: refused before anything is stored or written.
mkdir other
perl -e 'open(F, "<", "base.fvecs"); binmode F; local $/; $d = <F>;
         substr($d, 900 * 36 + 8, 4) = pack("f<", 12345.5); print $d' > other/base.fvecs
run "$1" -np 2 --oversubscribe "$VORN" build --config "$out/index.conf" --data base.fvecs --out "$out/mixed.vorn" : \
  -np 2 -wdir "$out/other" "$VORN" build --config "$out/index.conf" --data base.fvecs --out "$out/mixed.vorn" \
  >/dev/null 2>mixed.err
status=$?
said=$(grep '^vorn: ' mixed.err)
expected="vorn: rank 2: 'base.fvecs' is not here the file rank 0 reads: the same shape, other bytes (every rank reads its own copy, which must be the same file)."
if [ "$status" -ne 1 ] || [ "$said" != "$expected" ]; then
  echo "FAIL: ranks reading other bytes: status $status, \"$said\""; cat mixed.err; exit 1
fi
if ls mixed.vorn* >/dev/null 2>&1; then echo "FAIL: a refused build left $(ls mixed.vorn*)"; exit 1; fi
echo "ok: $said"
echo "ok: the sharded answers equal one process's; a missing shard fails every rank"
