#!/bin/sh
# The report page of vorn_eval --report in a real browser: two small runs
# (a mixture and its held-out queries) into one folder, the page loaded by
# headless Chromium from the file, which must log nothing on its console
# (the page's own check of its plots logs an error for a plot that drew
# nothing, and marks the body with the number it checked), then a
# screenshot saved to SCREENSHOT. Ends with 77 (skipped) when Chromium is
# not installed (Debian: chromium, in scripts/setup).
# Usage: report_browser.sh VORN_EVAL SCREENSHOT
set -u
browser=$(command -v chromium || command -v chromium-browser || true)
if [ -z "$browser" ]; then
  echo "skipped: no chromium on PATH (Debian: chromium)"
  exit 77
fi
out=$(mktemp -d) || exit 1
trap 'rm -rf "$out"' EXIT
cd "$out" || exit 1
fail() { echo "FAIL: $*"; exit 1; }
printf 'r=1\nw=4\nk=3\nl=4\nsize=4000\noffset=4\nmax_steps=50\nlsh_type=e\n' > index.conf
set -- "$1" "$2" --config index.conf --synthetic mixture:n=3000,d=16,queries=400,clusters=20 --k 10 \
  --cells 16,32 --sweep nprobe=1,2,4,8 --no-vorn --threads 2 --report rep
for peer in hnswlib:M=8,efConstruction=40,ef=10/20/40 faiss-ivf:nlist=32,nprobe=1/2/4/8; do
  set -- "$@" --peer "$peer"
done
program=$1
shot=$2
shift 2
timeout 100 "$program" "$@" --query-range 0:200 --name mixture > run1.txt 2>&1 || { cat run1.txt; fail "vorn_eval"; }
timeout 100 "$program" "$@" --query-range 200:200 --name mixture-held-out > run2.txt 2>&1 ||
  { cat run2.txt; fail "vorn_eval on the held-out queries"; }
[ -s rep/index.html ] || fail "no rep/index.html"

# Chromium as root needs --no-sandbox; its own profile keeps it apart from
# any other run, and its console messages go to standard error.
flags="--headless --no-sandbox --disable-gpu --disable-dev-shm-usage --no-first-run --enable-logging=stderr --v=0"
page="file://$out/rep/index.html"
# shellcheck disable=SC2086
timeout 60 "$browser" $flags --user-data-dir="$out/profile" --dump-dom "$page" > dom.html 2> log.txt ||
  { tail -20 log.txt; fail "chromium --dump-dom ended with status $?"; }
if grep -q ':CONSOLE' log.txt; then
  grep ':CONSOLE' log.txt
  fail "the page logged on the console"
fi
grep -q 'data-plots="6"' dom.html || fail "the page's script did not check its six plots"
for section in mixture mixture-held-out; do
  grep -q "<section id=\"$section\">" dom.html || fail "no section $section"
done
# shellcheck disable=SC2086
timeout 60 "$browser" $flags --user-data-dir="$out/profile" --hide-scrollbars --window-size=1000,1500 \
  --screenshot="$out/shot.png" "$page" > /dev/null 2> shot-log.txt || { tail -20 shot-log.txt; fail "the screenshot"; }
[ -s shot.png ] || fail "no screenshot"
cp shot.png "$shot" || fail "can't copy the screenshot to $shot"
echo "ok: the report page loads without a console message; screenshot in $shot"
