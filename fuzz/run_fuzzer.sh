#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a copy of its seed corpus, so that
# the inputs it finds stay out of the repository. A crash, leak, hang or
# failed check ends the run with a non-zero status and prints the input that
# caused it in base64; `base64 -d` of it belongs in the corpus as a new case.
# Set VORN_FUZZ_ARTIFACTS to a directory to keep the inputs themselves.
#
# Usage: run_fuzzer.sh FUZZER CORPUS_DIR SECONDS MAX_LEN
set -euo pipefail
fuzzer=$1
corpus=$2
seconds=$3
max_len=$4

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/artifacts"
cp "$corpus"/* "$work/corpus/"

status=0
# -close_fd_mask=3 discards the programs' own output; libFuzzer and the
# sanitizers keep reporting on the original standard error.
"$fuzzer" -max_total_time="$seconds" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
  -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" ||
  status=$?

if ((status != 0)); then
  for artifact in "$work"/artifacts/*; do
    [[ -e $artifact ]] || continue
    echo "input $(basename "$artifact"), base64:"
    base64 "$artifact"
    if [[ -n ${VORN_FUZZ_ARTIFACTS:-} ]]; then
      mkdir -p "$VORN_FUZZ_ARTIFACTS"
      cp "$artifact" "$VORN_FUZZ_ARTIFACTS/"
    fi
  done
fi
exit "$status"
