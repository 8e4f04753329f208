# The installed package as a host developer meets it, run by CTest as
#   cmake -DSTEP=<step> -DBUILD_DIR=... -DPREFIX=... -DWORK=... -P install_check.cmake
# STEP install           cmake --install into PREFIX; every installed file there
# STEP find_package      a consumer project through find_package(zabdll CONFIG)
# STEP examples          the installed example hosts built against the prefix
# STEP pkg_config        a consumer compiled with pkg-config --cflags --libs zabdll
# STEP library_only      builds the library alone where pkg-config knows only
#                        lzo2, ogg and vorbis and no other package can be found
cmake_minimum_required(VERSION 3.20)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${shown}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(consumer_source ${CMAKE_CURRENT_LIST_DIR})
separate_arguments(sanitize_flags UNIX_COMMAND "${SANITIZE_FLAGS}")

if(STEP STREQUAL "install")
  file(REMOVE_RECURSE ${PREFIX})
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX})
  set(expected include/zabdll.h ${LIBDIR}/libzabdll.so ${LIBDIR}/libzabdll.so.${VERSION_MAJOR}
    ${LIBDIR}/pkgconfig/zabdll.pc ${LIBDIR}/cmake/zabdll/zabdllConfig.cmake
    ${LIBDIR}/cmake/zabdll/zabdllConfigVersion.cmake ${LIBDIR}/cmake/zabdll/zabdllTargets.cmake
    share/doc/zabdll/LICENSE include/zab.h ${LIBDIR}/libzab.so.0 ${LIBDIR}/pkgconfig/zab.pc
    ${LIBDIR}/cmake/zab/zabConfig.cmake)
  if(EXAMPLES)
    list(APPEND expected share/doc/zab/examples/CMakeLists.txt share/doc/zab/examples/encode_tunes.c
      share/doc/zab/examples/play_tune.c share/doc/zab/examples/read_file.h)
  endif()
  if(TOOLS)
    list(APPEND expected bin/zab share/man/man1/zab.1 share/bash-completion/completions/zab)
  endif()
  foreach(file ${expected})
    if(NOT EXISTS ${PREFIX}/${file})
      message(FATAL_ERROR "cmake --install did not install ${file}")
    endif()
  endforeach()
  if(TOOLS)
    run(${PREFIX}/bin/zab --version)
    message(STATUS "installed: ${run_output}")
  endif()

elseif(STEP STREQUAL "find_package")
  file(REMOVE_RECURSE ${WORK})
  run(${CMAKE_COMMAND} -S ${consumer_source} -B ${WORK} -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_C_COMPILER=${C_COMPILER} "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
  run(${CMAKE_COMMAND} --build ${WORK})
  run(${WORK}/consumer ${VERSION})
  message(STATUS "${run_output}")

elseif(STEP STREQUAL "examples")
  # The installed examples build against the installed libzab alone.
  file(REMOVE_RECURSE ${WORK})
  run(${CMAKE_COMMAND} -S ${PREFIX}/share/doc/zab/examples -B ${WORK} -DCMAKE_PREFIX_PATH=${PREFIX}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_C_FLAGS=${SANITIZE_FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${SANITIZE_FLAGS}")
  run(${CMAKE_COMMAND} --build ${WORK})
  foreach(program encode_tunes play_tune)
    execute_process(COMMAND ${WORK}/${program} RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
    if(NOT rc EQUAL 2 OR NOT err MATCHES "usage")
      message(FATAL_ERROR "the installed ${program} does not run (${rc}): ${err}")
    endif()
  endforeach()

elseif(STEP STREQUAL "pkg_config")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK})
  set(ENV{PKG_CONFIG_PATH} ${PREFIX}/${LIBDIR}/pkgconfig)
  run(pkg-config --modversion zabdll)
  string(STRIP "${run_output}" found)
  if(NOT found STREQUAL VERSION)
    message(FATAL_ERROR "pkg-config finds zabdll ${found}, the build is ${VERSION}")
  endif()
  run(pkg-config --cflags --libs zabdll)
  separate_arguments(flags UNIX_COMMAND "${run_output}")
  run(${C_COMPILER} ${sanitize_flags} ${consumer_source}/consumer.c -o ${WORK}/consumer ${flags})
  set(ENV{LD_LIBRARY_PATH} ${PREFIX}/${LIBDIR})
  run(${WORK}/consumer ${VERSION})
  message(STATUS "${run_output}")

elseif(STEP STREQUAL "library_only")
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/pkgconfig)
  # Only the codecs' .pc files are visible (vorbisenc.pc comes with libvorbis-dev).
  foreach(module lzo2 ogg vorbis vorbisenc libxxhash)
    run(pkg-config --variable=pcfiledir ${module})
    string(STRIP "${run_output}" dir)
    file(COPY ${dir}/${module}.pc DESTINATION ${WORK}/pkgconfig)
  endforeach()
  set(ENV{PKG_CONFIG_LIBDIR} ${WORK}/pkgconfig)
  set(ENV{PKG_CONFIG_PATH} "")
  set(hidden "")
  foreach(package CLI11 nlohmann_json GTest benchmark)
    list(APPEND hidden -DCMAKE_DISABLE_FIND_PACKAGE_${package}=ON)
  endforeach()
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK}/build -DZAB_TOOLS=OFF -DZAB_TESTS=OFF
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${hidden})
  if(run_output MATCHES "libopenmpt|CLI11|nlohmann|GTest|benchmark")
    message(FATAL_ERROR "a library-only configure looked for more than the codecs:\n${run_output}")
  endif()
  run(${CMAKE_COMMAND} --build ${WORK}/build -j 2)
  if(NOT EXISTS ${WORK}/build/libzabdll.so.${VERSION_MAJOR})
    message(FATAL_ERROR "a library-only build made no libzabdll.so.${VERSION_MAJOR}")
  endif()
  # The library alone is both libraries: its install holds libzab too.
  run(${CMAKE_COMMAND} --install ${WORK}/build --prefix ${WORK}/prefix)
  foreach(file include/zabdll.h include/zab.h ${LIBDIR}/libzabdll.so.${VERSION_MAJOR} ${LIBDIR}/libzab.so.0
      ${LIBDIR}/pkgconfig/zab.pc ${LIBDIR}/cmake/zab/zabConfig.cmake)
    if(NOT EXISTS ${WORK}/prefix/${file})
      message(FATAL_ERROR "a library-only cmake --install did not install ${file}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unknown STEP ${STEP}")
endif()
