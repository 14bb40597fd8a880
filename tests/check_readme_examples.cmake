# Checks that the README's examples are the files the tests run: the
# consumer project's main.cpp, python/example.py and the commands of
# tests/cli_example.sh (its lines after the header), each verbatim.
# Run with cmake -DSOURCE_DIR=... -P.
file(READ ${SOURCE_DIR}/README.md readme)
file(READ ${SOURCE_DIR}/tests/consumer/main.cpp cpp_example)
file(READ ${SOURCE_DIR}/python/example.py python_example)
file(STRINGS ${SOURCE_DIR}/tests/cli_example.sh cli_lines)
list(FILTER cli_lines EXCLUDE REGEX "^(#|set -eu)")
list(JOIN cli_lines "\n" cli_example)
foreach(example cpp_example python_example cli_example)
  string(FIND "${readme}" "${${example}}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not hold ${example} as the tests run it:\n${${example}}")
  endif()
endforeach()
