# Installs the build in BUILD_DIR into a prefix inside WORK_DIR, then
# configures, builds and runs the consumer project in SOURCE_DIR against
# it: through find_package(vorn) with the shared and the static library,
# and once through pkg-config. Run with cmake -P; CXX_FLAGS are passed on.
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
  if(NOT run_output MATCHES "error: [^\n]+\n" OR NOT run_output MATCHES "200 vectors")
    message(FATAL_ERROR "${program} printed something else:\n${run_output}")
  endif()
  set(output_${program} "${run_output}")
endforeach()
if(NOT output_consumer STREQUAL output_consumer_static)
  message(FATAL_ERROR "the shared and the static library answer differently")
endif()

# pkg-config, when it is installed.
find_program(PKG_CONFIG pkg-config)
find_program(CXX_COMPILER NAMES c++ g++)
if(PKG_CONFIG AND CXX_COMPILER)
  file(GLOB pc_dir ${prefix}/lib*/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  run(${PKG_CONFIG} --cflags --libs vorn)
  string(STRIP "${run_output}" pc_flags)
  separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
  separate_arguments(extra_flags UNIX_COMMAND "${CXX_FLAGS}")
  run(${CXX_COMPILER} -std=c++20 ${extra_flags} ${SOURCE_DIR}/main.cpp -o ${WORK_DIR}/consumer_pc ${pc_flags})
  get_filename_component(libdir ${shared_libraries} DIRECTORY)
  set(ENV{LD_LIBRARY_PATH} ${libdir})
  run(${WORK_DIR}/consumer_pc)
  if(NOT run_output STREQUAL output_consumer)
    message(FATAL_ERROR "the pkg-config build printed something else:\n${run_output}")
  endif()
endif()
