# Configures the parent project in SOURCE_DIR (which adds VORN_SOURCE_DIR
# with add_subdirectory) in WORK_DIR with CXX, builds its program and runs
# it. Run with cmake -P.
foreach(var SOURCE_DIR VORN_SOURCE_DIR WORK_DIR CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_parent.cmake needs -D${var}=...")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " command)
    message(FATAL_ERROR "failed (${rc}): ${command}\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=${CXX}
    -DVORN_SOURCE_DIR=${VORN_SOURCE_DIR})
# Neither vorn's tests, its evaluation tool nor its Python module are a
# parent's business.
foreach(folder tests eval python)
  if(EXISTS ${WORK_DIR}/vorn/${folder})
    message(FATAL_ERROR "add_subdirectory configured vorn's ${folder}")
  endif()
endforeach()
run(${CMAKE_COMMAND} --build ${WORK_DIR} --target app --parallel 4)
run(${WORK_DIR}/app)
message(STATUS "app:\n${run_output}")
if(NOT run_output MATCHES "^5 0\\.00\n[^\n]*\n[^\n]*\n[^\n]*\n[^\n]*\nerror: [^\n]+\n20000 vectors")
  message(FATAL_ERROR "the parent's program printed something else:\n${run_output}")
endif()
