# The library as others install and link it: the sources of the library
# targets above compiled once more as position-independent code, linked as
# libvorn.a and as libvorn.so with a SONAME, the headers of include/vorn/,
# a CMake package (vorn::vorn, the shared library; vorn::vorn_static) and a
# pkg-config file. With MPI, vorn::ShardedIndex as libvorn_mpi (the package
# component mpi: vorn::mpi, vorn::mpi_static) with its header; without it
# include/vorn/sharded.h is not installed. The same names are aliases in
# the build tree, for a project that adds this one with add_subdirectory.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The version of include/vorn/version.h.
set(VORN_PACKAGE_VERSION 0.0.0)
if(EXISTS ${PROJECT_SOURCE_DIR}/include/vorn/version.h)
  set(version_parts "")
  foreach(part MAJOR MINOR PATCH)
    file(STRINGS ${PROJECT_SOURCE_DIR}/include/vorn/version.h line REGEX "^#define VORN_VERSION_${part} ")
    string(REGEX REPLACE "^#define VORN_VERSION_${part} +([0-9]+).*" "\\1" number "${line}")
    list(APPEND version_parts ${number})
  endforeach()
  list(JOIN version_parts . VORN_PACKAGE_VERSION)
endif()
string(REGEX MATCH "^[0-9]+" VORN_PACKAGE_SOVERSION ${VORN_PACKAGE_VERSION})

# Every source of the library targets, whatever files they gain later.
set(package_sources "")
foreach(unit vorn_index vorn_engine vorn_kernels vorn_base)
  if(TARGET ${unit})
    get_target_property(unit_sources ${unit} SOURCES)
    get_target_property(unit_dir ${unit} SOURCE_DIR)
    foreach(source IN LISTS unit_sources)
      if(NOT IS_ABSOLUTE ${source})
        set(source ${unit_dir}/${source})
      endif()
      list(APPEND package_sources ${source})
    endforeach()
  endif()
endforeach()
list(REMOVE_DUPLICATES package_sources)

add_library(vorn_objects OBJECT ${package_sources})
set_target_properties(vorn_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_include_directories(vorn_objects PRIVATE src/index src/base src/kernels src/engine include)
foreach(layer base kernels engine)
  set_property(TARGET vorn_objects APPEND PROPERTY VORN_PREFIX_MAPS
               -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/src/${layer}/=src/)
endforeach()
target_link_libraries(vorn_objects PRIVATE build_flags Threads::Threads)

set(package_output_dir ${PROJECT_BINARY_DIR}/package)
foreach(kind shared static)
  string(TOUPPER ${kind} KIND)
  add_library(vorn_${kind} ${KIND} $<TARGET_OBJECTS:vorn_objects>)
  target_include_directories(vorn_${kind} INTERFACE
    $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(vorn_${kind} INTERFACE cxx_std_20)
  target_link_libraries(vorn_${kind} PRIVATE Threads::Threads m)
  set_target_properties(vorn_${kind} PROPERTIES
    OUTPUT_NAME vorn
    ARCHIVE_OUTPUT_DIRECTORY ${package_output_dir}
    LIBRARY_OUTPUT_DIRECTORY ${package_output_dir})
endforeach()
# The shared library exports the vorn:: namespace alone; the engine's C
# functions stay inside it.
set(package_symbols ${CMAKE_CURRENT_LIST_DIR}/vorn.map)
target_link_options(vorn_shared PRIVATE -Wl,--version-script=${package_symbols} -Wl,--no-undefined)
set_target_properties(vorn_shared PROPERTIES
  EXPORT_NAME vorn VERSION ${VORN_PACKAGE_VERSION} SOVERSION ${VORN_PACKAGE_SOVERSION}
  LINK_DEPENDS ${package_symbols})
if(VORN_SANITIZE)
  target_link_options(vorn_shared PRIVATE -fsanitize=address,undefined)
endif()
set_target_properties(vorn_static PROPERTIES EXPORT_NAME vorn_static)
add_library(vorn::vorn ALIAS vorn_shared)
add_library(vorn::vorn_static ALIAS vorn_static)

install(TARGETS vorn_shared vorn_static EXPORT vornTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
set(package_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vorn)
install(EXPORT vornTargets NAMESPACE vorn:: DESTINATION ${package_cmake_dir})

# vorn::ShardedIndex on MPI, on the libraries above.
if(TARGET vorn_mpi)
  get_target_property(mpi_sources vorn_mpi SOURCES)
  get_target_property(mpi_dir vorn_mpi SOURCE_DIR)
  list(TRANSFORM mpi_sources PREPEND ${mpi_dir}/ REGEX "^[^/]")
  add_library(vorn_mpi_objects OBJECT ${mpi_sources})
  set_target_properties(vorn_mpi_objects PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_include_directories(vorn_mpi_objects PRIVATE src/index src/base src/kernels src/engine include)
  target_link_libraries(vorn_mpi_objects PRIVATE build_flags MPI::MPI_CXX)
  foreach(kind shared static)
    string(TOUPPER ${kind} KIND)
    add_library(vorn_mpi_${kind} ${KIND} $<TARGET_OBJECTS:vorn_mpi_objects>)
    target_link_libraries(vorn_mpi_${kind} PUBLIC vorn_${kind} MPI::MPI_CXX)
    set_target_properties(vorn_mpi_${kind} PROPERTIES
      OUTPUT_NAME vorn_mpi
      ARCHIVE_OUTPUT_DIRECTORY ${package_output_dir}
      LIBRARY_OUTPUT_DIRECTORY ${package_output_dir})
  endforeach()
  target_link_options(vorn_mpi_shared PRIVATE -Wl,--version-script=${package_symbols} -Wl,--no-undefined)
  set_target_properties(vorn_mpi_shared PROPERTIES
    EXPORT_NAME mpi VERSION ${VORN_PACKAGE_VERSION} SOVERSION ${VORN_PACKAGE_SOVERSION}
    LINK_DEPENDS ${package_symbols})
  set_target_properties(vorn_mpi_static PROPERTIES EXPORT_NAME mpi_static)
  if(VORN_SANITIZE)
    target_link_options(vorn_mpi_shared PRIVATE -fsanitize=address,undefined)
  endif()
  add_library(vorn::mpi ALIAS vorn_mpi_shared)
  add_library(vorn::mpi_static ALIAS vorn_mpi_static)
  install(TARGETS vorn_mpi_shared vorn_mpi_static EXPORT vornMpiTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(EXPORT vornMpiTargets NAMESPACE vorn:: DESTINATION ${package_cmake_dir})
endif()

# The public headers; sharded.h only beside the library that defines it.
if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/include/vorn)
  if(TARGET vorn_mpi)
    install(DIRECTORY include/vorn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  else()
    install(DIRECTORY include/vorn DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h"
            PATTERN "sharded.h" EXCLUDE)
  endif()
endif()
configure_package_config_file(cmake/vornConfig.cmake.in ${package_output_dir}/vornConfig.cmake
  INSTALL_DESTINATION ${package_cmake_dir})
write_basic_package_version_file(${package_output_dir}/vornConfigVersion.cmake
  VERSION ${VORN_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${package_output_dir}/vornConfig.cmake ${package_output_dir}/vornConfigVersion.cmake
  DESTINATION ${package_cmake_dir})

# pkg-config: every path relative to the file's own folder, so the prefix
# can move (cmake --install --prefix).
file(RELATIVE_PATH pc_to_prefix /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
set(VORN_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
configure_file(cmake/vorn.pc.in ${package_output_dir}/vorn.pc @ONLY)
install(FILES ${package_output_dir}/vorn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
