#!/usr/bin/env bash
# Checks that the README's two commands are the ones the repository runs:
# the second is the last line of .ci/run, both start with scripts/setup and
# a group it knows, each workflow they run is a preset, every preset but
# "programs" is in the second, and the first runs programs from the build
# folder of its own workflow.
#
#   tests/check_commands.sh SOURCE_DIR
set -uo pipefail
cd "${1:?usage: check_commands.sh SOURCE_DIR}" || exit 1

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

mapfile -t commands < <(grep '^scripts/setup' README.md)
if ((${#commands[@]} != 2)); then
  echo "FAIL: README.md has ${#commands[@]} lines starting with scripts/setup, not the two commands" >&2
  exit 1
fi
ci_line=$(grep -v '^[[:space:]]*$' .ci/run | tail -n 1)
[[ $ci_line == "${commands[1]}" ]] ||
  fail ".ci/run ends with '$ci_line', not README's second command '${commands[1]}'"

mapfile -t known_presets < <("${CMAKE:-cmake}" --workflow --list-presets | sed -n 's/^ *"\(.*\)"$/\1/p')
((${#known_presets[@]} > 0)) || fail "cmake lists no workflow presets"
is_preset() {
  local preset
  for preset in "${known_presets[@]}"; do [[ $preset == "$1" ]] && return 0; done
  return 1
}

# "scripts/setup [GROUP] && scripts/workflow PRESET... [&& more]"
declare -a ran
for index in 0 1; do
  command=${commands[index]}
  number=$((index + 1))
  IFS=' ' read -r -a setup <<<"${command%% && *}"
  rest=${command#* && }
  group=${setup[1]:-}
  scripts/setup --list $group >/dev/null 2>&1 || fail "command $number: scripts/setup does not know '$group'"
  [[ $rest == "scripts/workflow "* ]] || fail "command $number: scripts/workflow does not follow scripts/setup"
  IFS=' ' read -r -a workflow <<<"${rest%% && *}"
  presets=("${workflow[@]:1}")
  for preset in "${presets[@]}"; do
    is_preset "$preset" || fail "command $number: '$preset' is not a workflow preset"
  done
  ran[index]=" ${presets[*]} "
done

for preset in "${known_presets[@]}"; do
  [[ $preset == programs || ${ran[1]} == *" $preset "* ]] ||
    fail "command 2 leaves out the workflow preset '$preset'"
done
for folder in $(grep -o 'build/[A-Za-z0-9_-]*/' <<<"${commands[0]}"); do
  preset=${folder#build/}
  preset=${preset%/}
  [[ ${ran[0]} == *" $preset "* ]] || fail "command 1 runs $folder, which its workflow does not build"
done

((failures == 0)) && echo "README's commands: '${commands[0]}' and '${commands[1]}'"
exit $((failures > 0))
