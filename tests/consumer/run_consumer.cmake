# Installs the build in BUILD_DIR into a prefix inside WORK_DIR, then
# configures, builds and runs the consumer project in SOURCE_DIR against
# it: through find_package(vorn) with the shared and the static library,
# and once through pkg-config (which gives -std=c++20 itself), and with
# WITH_MPI the mpi component. Run with cmake -P; CXX_FLAGS are passed on.
foreach(var BUILD_DIR SOURCE_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_consumer.cmake needs -D${var}=...")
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
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# What a user gets: headers, both libraries, the shared one with a SONAME
# and a version, the CMake package and the pkg-config file.
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
message(STATUS "installed:\n  ${installed}")
foreach(pattern "include/vorn/index.h" "lib[^;]*/libvorn\\.a" "lib[^;]*/libvorn\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+"
                "lib[^;]*/cmake/vorn/vornConfig\\.cmake" "lib[^;]*/cmake/vorn/vornConfigVersion\\.cmake"
                "lib[^;]*/pkgconfig/vorn\\.pc")
  if(NOT installed MATCHES "(^|;)${pattern}(;|$)")
    message(FATAL_ERROR "nothing installed matches ${pattern}")
  endif()
endforeach()
# The programs of the README's command-line example.
foreach(program tracegen vorn)
  if(NOT installed MATCHES "(^|;)bin/${program}(;|$)")
    message(FATAL_ERROR "${program} is not installed")
  endif()
endforeach()
# include/vorn/sharded.h only beside the library that defines it.
if(WITH_MPI)
  foreach(pattern "include/vorn/sharded\\.h" "lib[^;]*/libvorn_mpi\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+"
                  "lib[^;]*/libvorn_mpi\\.a" "lib[^;]*/cmake/vorn/vornMpiTargets\\.cmake")
    if(NOT installed MATCHES "(^|;)${pattern}(;|$)")
      message(FATAL_ERROR "built with MPI, but nothing installed matches ${pattern}")
    endif()
  endforeach()
elseif(installed MATCHES "sharded\\.h|vorn_mpi")
  message(FATAL_ERROR "built without MPI, but its header or library is installed")
endif()
file(GLOB shared_libraries ${prefix}/lib*/libvorn.so.*.*.*)
find_program(READELF readelf)
if(READELF)
  run(${READELF} -d ${shared_libraries})
  if(NOT run_output MATCHES "SONAME[^\n]*\\[libvorn\\.so\\.[0-9]+\\]")
    message(FATAL_ERROR "libvorn.so has no SONAME libvorn.so.<major>:\n${run_output}")
  endif()
endif()

# find_package(vorn CONFIG REQUIRED), both libraries.
set(build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${build})
foreach(program consumer consumer_static)
  run(${build}/${program})
  message(STATUS "${program}:\n${run_output}")
  if(NOT run_output MATCHES "^5 0\\.00\n[^\n]*\n[^\n]*\n[^\n]*\n[^\n]*\nerror: [^\n]+\n20000 vectors")
    message(FATAL_ERROR "${program} printed something else:\n${run_output}")
  endif()
  set(output_${program} "${run_output}")
endforeach()
if(NOT output_consumer STREQUAL output_consumer_static)
  message(FATAL_ERROR "the shared and the static library answer differently")
endif()
if(WITH_MPI)
  if(NOT EXISTS ${build}/consumer_sharded)
    message(FATAL_ERROR "find_package(vorn COMPONENTS mpi) found no vorn::mpi")
  endif()
  run(${build}/consumer_sharded)
  message(STATUS "consumer_sharded:\n${run_output}")
  if(NOT run_output MATCHES "200 vectors on 1 ranks")
    message(FATAL_ERROR "consumer_sharded printed something else:\n${run_output}")
  endif()
endif()

# pkg-config, when it is installed.
find_program(PKG_CONFIG pkg-config)
find_program(CXX_COMPILER NAMES c++ g++)
if(PKG_CONFIG AND CXX_COMPILER)
  file(GLOB pc_dir ${prefix}/lib*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --cflags --libs vorn)
  string(STRIP "${run_output}" pc_flags)
  separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS}")
  if(NOT pc_flags MATCHES "-std=c\\+\\+20")
    message(FATAL_ERROR "pkg-config --cflags vorn does not carry -std=c++20: ${pc_flags}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  run(${CXX_COMPILER} ${extra_flags} ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer_pc ${pc_flags})
  get_filename_component(libdir ${shared_libraries} DIRECTORY)
  set(ENV{LD_LIBRARY_PATH} ${libdir})
  run(${WORK_DIR}/consumer_pc)
  if(NOT run_output STREQUAL output_consumer)
    message(FATAL_ERROR "the pkg-config build printed something else:\n${run_output}")
  endif()
endif()

# The README's command-line example with the installed vorn (tracegen from
# TRACEGEN_DIR when the prefix has none).
if(DEFINED CLI_EXAMPLE AND EXISTS ${prefix}/bin/vorn)
  set(example ${WORK_DIR}/cli_example)
  file(MAKE_DIRECTORY ${example})
  set(path "${prefix}/bin:${TRACEGEN_DIR}:$ENV{PATH}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "PATH=${path}" sh ${CLI_EXAMPLE}
                  WORKING_DIRECTORY ${example} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0 OR NOT out MATCHES "\n0:0 ")
    message(FATAL_ERROR "the README's command-line example failed (${rc}) with the installed vorn:\n${out}")
  endif()
  message(STATUS "the README's command-line example, installed vorn:\n${out}")
endif()
