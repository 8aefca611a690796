# Installation: header, both libraries, a CMake package (stunc::stunc), a
# pkg-config file and the two tools.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(stunc_shared PROPERTIES EXPORT_NAME stunc)
set_target_properties(stunc_static PROPERTIES EXPORT_NAME stunc_static)

install(TARGETS stunc_shared stunc_static EXPORT stuncTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/stunc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

foreach(tool stunc stunc-server)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/stunc)
install(EXPORT stuncTargets NAMESPACE stunc:: FILE stunc-targets.cmake DESTINATION ${config_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/stunc-config.cmake.in
  ${CMAKE_BINARY_DIR}/stunc-config.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/stunc-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/stunc-config.cmake ${CMAKE_BINARY_DIR}/stunc-config-version.cmake
        DESTINATION ${config_dir})

# Relative to the .pc file, so a staged or moved install still resolves.
file(RELATIVE_PATH pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
set(STUNC_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
if(IS_ABSOLUTE ${CMAKE_INSTALL_LIBDIR})
  set(STUNC_PC_LIBDIR ${CMAKE_INSTALL_LIBDIR})
else()
  set(STUNC_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE ${CMAKE_INSTALL_INCLUDEDIR})
  set(STUNC_PC_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
else()
  set(STUNC_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/stunc.pc.in ${CMAKE_BINARY_DIR}/stunc.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/stunc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
