# What `cmake --install` puts under the prefix: the library and the host services as shared
# libraries, the headers a host program includes, the reference host, and the files by which
# another build finds them (a CMake package, tarvik::tarvik and tarvik::host, and tarvik.pc).
include(CMakePackageConfigHelpers)

set(TARVIK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tarvik)
foreach(lib tarvik tarvik_host)
  target_compile_features(${lib} PUBLIC cxx_std_17)
endforeach()
set_target_properties(tarvik_host PROPERTIES EXPORT_NAME host)
if(NOT WIN32)
  # A versioned SONAME: programs keep the major version they were linked with. The library finds the
  # host services beside itself wherever the prefix was moved.
  foreach(lib tarvik tarvik_host)
    set_target_properties(${lib} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  endforeach()
  set_target_properties(tarvik PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(TARGETS tarvik tarvik_host EXPORT tarvikTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarvik)

if(TARGET tarvik_host_tool)
  if(NOT WIN32)
    # The reference host finds its libraries relative to itself ($ORIGIN/../lib), not by an absolute
    # path of the build or of one prefix.
    file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
    set_target_properties(tarvik_host_tool PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
  endif()
  install(TARGETS tarvik_host_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(EXPORT tarvikTargets NAMESPACE tarvik:: DESTINATION ${TARVIK_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/tarvikConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfig.cmake INSTALL_DESTINATION ${TARVIK_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tarvikConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tarvikConfigVersion.cmake
        DESTINATION ${TARVIK_CMAKE_DIR})

# pkg-config: the prefix is found from the file's own place, so an installed tree can be moved.
set(TARVIK_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${TARVIK_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tarvik.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tarvik.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tarvik.pc DESTINATION ${TARVIK_PC_DIR})
