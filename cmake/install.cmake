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
install(FILES ${PROJECT_SOURCE_DIR}/include/stunc.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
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
    set(gz ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${gz}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/man/${page} > ${gz}
      DEPENDS ${PROJECT_SOURCE_DIR}/man/${page} VERBATIM)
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
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/stunc-config.cmake.in
  ${PROJECT_BINARY_DIR}/stunc-config.cmake INSTALL_DESTINATION ${config_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/stunc-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/stunc-config.cmake ${PROJECT_BINARY_DIR}/stunc-config-version.cmake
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
# What a static link needs beside the archive.
if(WIN32)
  set(STUNC_PC_PRIVATE_LIBS "-lws2_32 -lbcrypt -lstdc++")
else()
  set(STUNC_PC_PRIVATE_LIBS "-pthread -lstdc++ -lm")
endif()
# stunc for a shared link, or a wholly static one (pkg-config --static with
# -static); stunc-static links the archive into an otherwise dynamic program.
foreach(pc stunc stunc-static)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${PROJECT_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
          COMPONENT dev)
endforeach()

# The packages are this project's own: a build inside another makes none.
if(PROJECT_IS_TOP_LEVEL)
  include(${PROJECT_SOURCE_DIR}/cmake/package.cmake)
endif()
