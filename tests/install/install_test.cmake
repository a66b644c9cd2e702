# Installs the build into a prefix of its own, moves the prefix elsewhere, then builds and runs the
# consumer (consumer/) against the moved files alone: through find_package(tarvik), and through
# tarvik.pc when pkg-config is there, by the README's own commands (PKG_CONFIG_PATH and a run path).
# The installed reference host runs from the moved prefix too.
#   cmake -DBUILD_DIR=... -DWORK=... -DCONSUMER=... -DCXX=... [-DCXX_FLAGS=...] -DLIBDIR=... -DSOVERSION=...
#         -DREADME=... -P install_test.cmake
cmake_minimum_required(VERSION 3.25)

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${what} failed (${status}):\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
run("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${WORK}/staged)
# Nothing may point back at the staging prefix, nor at the build or the sources.
file(RENAME ${WORK}/staged ${WORK}/prefix)
set(prefix ${WORK}/prefix)

foreach(file lib/cmake/tarvik/tarvikConfig.cmake ${LIBDIR}/pkgconfig/tarvik.pc include/tarvik/tarvik.h
             include/tarvik/drv_chainlink.h bin/tarvik-host ${LIBDIR}/libtarvik.so.${SOVERSION}
             ${LIBDIR}/libtarvik_host.so.${SOVERSION})
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "the install has no ${file}")
  endif()
endforeach()
file(GLOB sim_headers ${prefix}/include/tarvik/sim_*.h)
if(sim_headers)
  message(FATAL_ERROR "the simulation's headers were installed: ${sim_headers}")
endif()

# find_package, and only this prefix: no package registry, no system packages of the same name.
run("configuring the consumer" ${CMAKE_COMMAND} -S ${CONSUMER} -B ${WORK}/build -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF
    -DCMAKE_CXX_COMPILER=${CXX} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}")
file(STRINGS ${WORK}/build/CMakeCache.txt found_dir REGEX "^tarvik_DIR:")
if(NOT found_dir STREQUAL "tarvik_DIR:PATH=${prefix}/${LIBDIR}/cmake/tarvik")
  message(FATAL_ERROR "find_package found another tarvik: ${found_dir}")
endif()
run("building the consumer" ${CMAKE_COMMAND} --build ${WORK}/build --parallel 3)
set(expected "ORMELT:SRAM:PROGRAM: object SDM_CONFIGURE, action CONFIGURE")
run("the consumer" ${WORK}/build/tarvik_consumer)
if(NOT run_output MATCHES "ORMELT keys: [1-9][0-9]*\n${expected}\n")
  message(FATAL_ERROR "the consumer printed:\n${run_output}")
endif()
message(STATUS "find_package consumer:\n${run_output}")

find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  # The README's lines for a program built with pkg-config's flags, for its prefix and program this
  # prefix and the consumer; without the environment they set, pkg-config does not find this prefix.
  file(READ ${README} readme)
  string(REGEX REPLACE "\\\\\n *" "" readme "${readme}")
  if(NOT readme MATCHES "\n    (export PKG_CONFIG_PATH=[^\n]*)\n    (c\\+\\+ [^\n]*my_host\\.cpp[^\n]*)\n")
    message(FATAL_ERROR "the README shows no pkg-config build of a program")
  endif()
  set(lines "${CMAKE_MATCH_1}\n${CMAKE_MATCH_2}\n")
  string(REPLACE "$HOME/.local/tarvik/lib" "${prefix}/${LIBDIR}" lines "${lines}")
  string(REPLACE "my_host.cpp" "${CONSUMER}/consumer.cpp" lines "${lines}")
  string(REPLACE "-o my_host" "-o ${WORK}/pc_consumer" lines "${lines}")
  string(REGEX REPLACE "\nc\\+\\+ " "\n${CXX} ${CXX_FLAGS} " lines "${lines}")
  unset(ENV{PKG_CONFIG_PATH})
  run("building the consumer by the README's pkg-config lines" sh -e -c "${lines}")
  run("the pkg-config consumer" ${WORK}/pc_consumer)
  if(NOT run_output MATCHES "${expected}\n")
    message(FATAL_ERROR "the pkg-config consumer printed:\n${run_output}")
  endif()
endif()

# The reference host finds its libraries relative to itself, wherever the prefix went.
run("the installed reference host" ${prefix}/bin/tarvik-host keys ORMELT 0x8FF)
if(NOT run_output MATCHES "ORMELT:SRAM:PROGRAM +SRAM +SDM_CONFIGURE")
  message(FATAL_ERROR "the installed reference host printed:\n${run_output}")
endif()
message(STATUS "install test passed")
