# What `cmake --install` lays out and `cpack -G DEB` packs: the binary, the files it serves and
# loads from its working directory, the database scripts, an example of its settings and a
# systemd unit.
set(KELTO_PACKAGE_CONTACT "kelto maintainers <root@localhost>"
    CACHE STRING "Maintainer named in the Debian package")

set(kelto_data share/kelto)
install(TARGETS kelto RUNTIME DESTINATION bin)
# Relative to the working directory the unit gives the server.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/assets DESTINATION ${kelto_data})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/app/api/swagger/assets
        DESTINATION ${kelto_data}/app/api/swagger)
install(FILES ${PROJECT_SOURCE_DIR}/db/schema.sql ${PROJECT_SOURCE_DIR}/db/seed.sql
        DESTINATION ${kelto_data}/db)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kelto.env.example DESTINATION share/doc/kelto)

# The unit names installed paths, so it is written when the prefix is known: cpack installs
# under /usr whatever this build was configured with.
install(CODE "set(kelto_unit_template \"${PROJECT_SOURCE_DIR}/packaging/kelto.service.in\")")
install(CODE [[
  set(KELTO_BINDIR "${CMAKE_INSTALL_PREFIX}/bin")
  set(KELTO_DATADIR "${CMAKE_INSTALL_PREFIX}/share/kelto")
  set(kelto_unit "${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kelto.service")
  message(STATUS "Installing: $ENV{DESTDIR}${kelto_unit}")
  configure_file("${kelto_unit_template}" "$ENV{DESTDIR}${kelto_unit}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${kelto_unit}")
]])

# A release name (v1.2 or 1.2.3, dotted, unlike a commit hash) is the package's version, with
# a pre-release (1.2.0-rc1) sorting before its release (1.2.0~rc1). Any other build sorts below
# every release, then by its build date: 0~dev[.<YYYYMMDDhhmmss>][.g<commit>].
if(KELTO_VERSION MATCHES "^v?([0-9]+\\.[0-9][A-Za-z0-9.+~-]*)$")
  string(REPLACE "-" "~" CPACK_PACKAGE_VERSION ${CMAKE_MATCH_1})
else()
  set(CPACK_PACKAGE_VERSION 0~dev)
  string(REGEX REPLACE "[^0-9]" "" stamp "${KELTO_BUILD_DATE}")
  string(SUBSTRING "${stamp}" 0 14 stamp)
  string(REGEX REPLACE "[^A-Za-z0-9]" "" commit "${KELTO_COMMIT}")
  if(stamp)
    string(APPEND CPACK_PACKAGE_VERSION .${stamp})
  endif()
  if(commit)
    string(APPEND CPACK_PACKAGE_VERSION .g${commit})
  endif()
endif()

set(CPACK_PACKAGE_NAME kelto)
set(CPACK_PACKAGE_CONTACT ${KELTO_PACKAGE_CONTACT})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "HTTP/JSON back end of a web shop's customer portal")
set(CPACK_PACKAGE_DESCRIPTION "Accounts, sessions, UI texts and product descriptions for the \
shop's browser front end, which it also serves. Needs a MariaDB database.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A release ships stripped; other builds keep the symbols their reports need.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|MinSizeRel)$")
  set(CPACK_STRIP_FILES ON)
endif()
include(CPack)
