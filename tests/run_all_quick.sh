#!/bin/sh
# eval/run_all.sh --quick, as CI runs it: every data set (Fashion-MNIST when
# its files are installed) on its tuning and held-out query ranges into one
# report, and the comparison tables made from that run's JSON.
# Usage: run_all_quick.sh SOURCE_DIR VORN_EVAL
set -u
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
VORN_EVAL=$2 timeout 200 "$1/eval/run_all.sh" --quick "$out/results" > "$out/run.txt" 2>&1 ||
  { tail -30 "$out/run.txt"; fail "eval/run_all.sh --quick"; }
report=$out/results/report
[ -s "$report/index.html" ] || fail "no report page"
sets="mixture uniform angular"
[ -r "${FASHION_MNIST:-/usr/share/datasets/fashion-mnist}/train-images-idx3-ubyte.gz" ] && sets="fashion-mnist $sets"
for name in $sets; do
  for part in "$name" "$name-held-out"; do
    for file in "$part.json" "$part.svg" "$part-build.svg" "$part.section.html"; do
      [ -s "$report/$file" ] || fail "no $file in the report"
    done
    grep -q "<section id=\"$part\">" "$report/index.html" || fail "the page has no section $part"
    grep -q "^#### $part: " "$out/results/tables.md" || fail "tables.md has no table of $part"
  done
done
grep -q '| \*\*vorn-cells\*\* | ' "$out/results/tables.md" || fail "tables.md has no vorn-cells row"
# The tables go into a file between its markers and nowhere else.
printf 'before\n<!-- tables: evaluation -->\nold\n<!-- end of tables: evaluation -->\nafter\n' > "$out/doc.md"
"${PYTHON:-python3}" "$1/eval/tables.py" "$report" --update "$out/doc.md" || fail "tables.py --update"
[ "$(head -2 "$out/doc.md")" = "before
<!-- tables: evaluation -->" ] || fail "the text before the block changed"
[ "$(tail -1 "$out/doc.md")" = "after" ] || fail "the text after the block changed"
! grep -q '^old$' "$out/doc.md" || fail "the old block stayed"
grep -q '^Measured by `eval/run_all.sh` ' "$out/doc.md" || fail "no date and machine in the block"
echo "ok: eval/run_all.sh --quick wrote the report and the tables of: $sets"
