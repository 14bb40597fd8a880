#!/usr/bin/env bash
# Runs scripts/setup against stand-ins for dpkg-query, apt-get and id: what
# counts as missing, the line printed for a user who is not root, and the one
# update and one install run as root.
#
#   tests/test_setup.sh SOURCE_DIR
set -uo pipefail
setup="${1:?usage: test_setup.sh SOURCE_DIR}/scripts/setup"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# dpkg-query -W -f=... PACKAGE: the status kept in status/PACKAGE, else unknown.
mkdir -p "$work/bin" "$work/status"
cat >"$work/bin/dpkg-query" <<'STUB'
#!/usr/bin/env bash
file="$STUB_DIR/status/${!#}"
[[ -f $file ]] || { echo "dpkg-query: no packages found matching ${!#}" >&2; exit 1; }
cat "$file"
STUB
cat >"$work/bin/apt-get" <<'STUB'
#!/usr/bin/env bash
echo "DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} apt-get $*" >>"$STUB_DIR/apt.log"
STUB
cat >"$work/bin/id" <<'STUB'
#!/usr/bin/env bash
echo "$STUB_UID"
STUB
chmod +x "$work/bin/"*

failures=0
check() {  # check WHAT EXPECTED ACTUAL
  if [[ $2 != "$3" ]]; then
    printf 'FAIL: %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3" >&2
    failures=$((failures + 1))
  fi
}
# run UID ARGS...: sets status, out, err and apt (the apt-get calls).
run() {
  local uid=$1
  shift
  rm -f "$work/apt.log"
  out=$(STUB_DIR=$work STUB_UID=$uid PATH="$work/bin:$PATH" "$setup" "$@" 2>"$work/err")
  status=$?
  err=$(cat "$work/err")
  apt=$(cat "$work/apt.log" 2>/dev/null)
}
# install PACKAGE...: the machine holds exactly these.
install() {
  rm -f "$work/status/"*
  local package
  for package; do printf installed >"$work/status/$package"; done
}

mapfile -t all < <("$setup" --list)
mapfile -t programs < <("$setup" --list programs)
check "the programs need cmake, g++ and make" "cmake g++ make" "${programs[*]}"
for package in "${programs[@]}"; do
  [[ " ${all[*]} " == *" $package "* ]] || check "programs' $package is in the whole list" yes no
done
check "no package is listed twice" "${#all[@]}" "$(printf '%s\n' "${all[@]}" | sort -u | wc -l)"

install "${all[@]}"
run 1000
check "nothing missing: status" 0 "$status"
check "nothing missing: no apt-get" "" "$apt"

# A machine of this kind without the 32-bit and evaluation peers' packages,
# and with one removed package whose configuration files remain.
absent=(g++-multilib lib32z1-dev libfaiss-dev libhnswlib-dev)
kept=()
for package in "${all[@]}"; do
  [[ " ${absent[*]} " == *" $package "* ]] || kept+=("$package")
done
install "${kept[@]}"
printf config-files >"$work/status/valgrind"
missing="g++-multilib lib32z1-dev valgrind libfaiss-dev libhnswlib-dev"
run 1000
check "not root: status" 1 "$status"
check "not root: the one line to run" "  apt-get update && apt-get install -y --no-install-recommends $missing" "$out"
check "not root: no apt-get" "" "$apt"
[[ $err == *"needs root"* ]] || check "not root: says why it stops" "...needs root..." "$err"

run 0
check "root: status" 0 "$status"
check "root: one update, one install of what is missing" \
  "DEBIAN_FRONTEND=noninteractive apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing" "$apt"

run 0 programs
check "programs: only its own packages count" "0 " "$status $apt"

install
run 0 programs
check "programs on an empty machine" \
  "DEBIAN_FRONTEND=noninteractive apt-get update -q
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends cmake g++ make" "$apt"

run 0 tests
check "unknown group: status" 2 "$status"
check "unknown group: message" "scripts/setup: unknown group 'tests' (programs or all)." "$err"
check "unknown group: no apt-get" "" "$apt"

exit $((failures > 0))
