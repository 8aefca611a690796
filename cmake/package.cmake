# Debian packages from the install components (./run package); each
# description's first line is its synopsis:
#   libstunc0    the shared library, named after its soname
#   libstunc-dev header, static library, CMake package, pkg-config file
#   stunc-tools  stunc and its manual page
#   stunc-server the server as a systemd service, its configuration file and
#                manual page, with the maintainer scripts of a service
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME stunc)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "stunc")
set(CPACK_PACKAGE_CONTACT "stunc maintainers <maintainers@stunc.invalid>")
set(CPACK_PACKAGE_FILE_NAME_PREFIX stunc)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL library dev tools server)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://stunc.invalid/")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME libstunc${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBRARY_DESCRIPTION
  "classic STUN (RFC 3489) client library\nThe library classifies the NAT between the host and a STUN server, measures\nhow long the NAT keeps an idle UDP binding, keeps bindings alive, reports\nthe public address of the application's ports and answers peers' Binding\nRequests.")
# The loader cache is refreshed by dpkg's trigger (CPack adds ldconfig calls
# of its own all the same). The symbols file names the version each export
# came with, for packages built against the library.
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/triggers
    ${CMAKE_SOURCE_DIR}/cmake/debian/symbols)
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libstunc-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libstunc${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION
  "classic STUN (RFC 3489) client library - development files\nThe header, the static library, the CMake package (stunc::stunc) and the\npkg-config file of the stunc library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME stunc-tools)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION
  "classic STUN (RFC 3489) NAT probe\nstunc classifies the NAT between this host and a STUN server and shows the\npublic addresses it gives.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME stunc-server)
# procps: the unit reloads with /bin/kill.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "adduser, procps")
set(CPACK_DEBIAN_SERVER_DESCRIPTION
  "STUN server for NAT classification (RFC 3489, RFC 5389, RFC 5780)\nstunc-server answers the stunc wire dialect and standard STUN clients\n(browsers, ICE agents, NAT discovery tools) on one or two addresses. It runs\nas a systemd service configured in /etc/stunc-server/stunc-server.conf.")
# What Debian's helpers do for a unit, and the configuration as a conffile.
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA ${CMAKE_SOURCE_DIR}/cmake/debian/server/postinst
    ${CMAKE_SOURCE_DIR}/cmake/debian/server/prerm ${CMAKE_SOURCE_DIR}/cmake/debian/server/postrm
    ${CMAKE_SOURCE_DIR}/cmake/debian/server/conffiles)
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Debian wants a copyright file and a changelog in every package.
foreach(component library dev tools server)
  string(TOUPPER ${component} upper)
  set(name ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  install(FILES ${CMAKE_SOURCE_DIR}/cmake/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component})
  set(changelog ${CMAKE_BINARY_DIR}/debian/${name}/changelog.gz)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/debian/changelog.in
                 ${CMAKE_BINARY_DIR}/debian/${name}/changelog @ONLY)
  execute_process(COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/debian/${name}/changelog
                  OUTPUT_FILE ${changelog})
  install(FILES ${changelog} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name}
          COMPONENT ${component})
endforeach()

include(CPack)
