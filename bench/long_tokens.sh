#!/usr/bin/env bash
# long_tokens.sh: times vorn_test on a trace that is one long digit token
# arriving through a pipe, for each size in megabytes (default 16 32 64),
# and checks that the program still finishes with its report.
#
#   bench/long_tokens.sh [VORN_TEST] [MB...]
#   bench/long_tokens.sh build/default/vorn_test 16 32 64 256
set -euo pipefail

BIN=$(realpath "${1:-build/default/vorn_test}")
shift || true
SIZES=("$@")
[[ ${#SIZES[@]} -gt 0 ]] || SIZES=(16 32 64)

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cat >"$WORK/vorn.conf" <<'CONF'
r=1
w=4
k=2
l=2
size=64
dimension=5
offset=1
max_steps=8
lsh_type=e
CONF

printf '| token | seconds |\n|---:|---:|\n'
for mb in "${SIZES[@]}"; do
    start=$(date +%s.%N)
    # The token, then one more number: the whole token must be taken as one.
    (head -c "$((mb * 1024 * 1024))" /dev/zero | tr '\0' '7'; printf ' 1 2 3 4\n') |
        (cd "$WORK" && "$BIN" /dev/stdin >out.txt 2>err.txt)
    end=$(date +%s.%N)
    grep -q 'Kick out Times' "$WORK/out.txt" || { echo "no report for $mb MB" >&2; exit 1; }
    printf '| %d MB | %.2f |\n' "$mb" "$(echo "$end - $start" | bc -l)"
done
