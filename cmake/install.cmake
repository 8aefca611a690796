# Installation: header, both libraries, a CMake package (stunc::stunc), a
# pkg-config file and the two tools.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(stunc_shared PROPERTIES EXPORT_NAME stunc)
set_target_properties(stunc_static PROPERTIES EXPORT_NAME stunc_static)

# Components feed the packages (cmake/package.cmake): library (the shared
# library), dev (everything to build against it) and tools.
install(TARGETS stunc_shared EXPORT stuncTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT dev
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT library
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(TARGETS stunc_static EXPORT stuncTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
        INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/stunc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT dev)

# The server is a package of its own (a service), the client another.
if(TARGET stunc)
  install(TARGETS stunc RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET stunc-server)
  install(TARGETS stunc-server RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)
endif()

# Manual pages, compressed as Debian ships them.
if(NOT WIN32)
  foreach(page stunc.1 stunc-server.8)
    string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
    set(gz ${CMAKE_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/man/${page} > ${gz}
      DEPENDS ${CMAKE_SOURCE_DIR}/man/${page} VERBATIM)
    list(APPEND stunc_man_pages ${gz})
    set(component tools)
    if(page STREQUAL "stunc-server.8")
      set(component server)
    endif()
    install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  endforeach()
  add_custom_target(stunc_man ALL DEPENDS ${stunc_man_pages})
endif()

set(config_dir ${CMAKE_INSTALL_LIBDIR}/cmake/stunc)
install(EXPORT stuncTargets NAMESPACE stunc:: FILE stunc-targets.cmake DESTINATION ${config_dir}
        COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/stunc-config.cmake.in
  ${CMAKE_BINARY_DIR}/stunc-config.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/stunc-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/stunc-config.cmake ${CMAKE_BINARY_DIR}/stunc-config-version.cmake
        DESTINATION ${config_dir} COMPONENT dev)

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
install(FILES ${CMAKE_BINARY_DIR}/stunc.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT dev)

include(${CMAKE_SOURCE_DIR}/cmake/package.cmake)
