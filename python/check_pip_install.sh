#!/usr/bin/env bash
# Installs the module the way the README says, into a fresh virtual
# environment, from a copy of the sources (pip builds in the tree it is
# given), then runs the example with the installed module.
# Usage: check_pip_install.sh SOURCE_DIR PYTHON
set -euo pipefail
source_dir=$1
python=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
cp -r "$source_dir"/{CMakeLists.txt,cmake,include,src,python,pyproject.toml,setup.py} "$work/src/"
"$python" -m venv --system-site-packages "$work/.venv"
(cd "$work/src" && "$work/.venv/bin/pip" install --no-build-isolation --no-index . >"$work/pip.log" 2>&1) ||
  { cat "$work/pip.log"; exit 1; }
cd "$work" && "$work/.venv/bin/python" "$work/src/python/example.py"
