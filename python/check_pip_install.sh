#!/usr/bin/env bash
# Runs the README's install line for the module exactly as written, with
# the PATH this test was started with, in a copy of the sources (pip builds
# in the tree it is given), then runs the example with the installed module.
# Usage: check_pip_install.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
line=$(grep -m 1 -e '-m venv --system-site-packages .venv && ' "$source_dir/README.md") ||
  { echo "README.md has no line installing the module into .venv" >&2; exit 1; }
echo "README's line: $line"
mkdir "$work/src"
cp -r "$source_dir"/{CMakeLists.txt,cmake,include,src,python,pyproject.toml,setup.py} "$work/src/"
(cd "$work/src" && bash -euo pipefail -c "$line" >"$work/pip.log" 2>&1) || { cat "$work/pip.log"; exit 1; }
cd "$work" && "$work/src/.venv/bin/python" "$work/src/python/example.py"
# The defaults' recall on part of Fashion-MNIST, where it is installed.
data=${FASHION_MNIST:-/usr/share/datasets/fashion-mnist}
if [[ -r $data/train-images-idx3-ubyte.gz && -r $data/t10k-images-idx3-ubyte.gz ]]; then
  "$work/src/.venv/bin/python" "$work/src/python/fashion_recall.py" "$data"
fi
