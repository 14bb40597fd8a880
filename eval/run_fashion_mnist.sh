#!/usr/bin/env bash
# The Fashion-MNIST part of eval/run_all.sh: every method on the first 1,000
# test images (the tuning range) and the high-recall ones on the 9,000 others
# (held out), into the report folder OUT_DIR/report (default
# build/eval-results), with the tables made from that run.
#
#   eval/run_fashion_mnist.sh [--quick] [OUT_DIR]
#
# The variables of eval/run_all.sh apply (VORN_EVAL, FASHION_MNIST, SHARDS).
exec "$(dirname "$0")/run_all.sh" --only fashion-mnist "$@"
