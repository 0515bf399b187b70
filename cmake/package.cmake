# Installing, and the Debian package.
#
# `cmake --install build` puts the program in bin/, this documentation in
# share/doc/kestrove and the manual page in share/man/man1. The package (scripts/package: cpack -G DEB in the build
# folder) adds the systemd unit, made at build time by the same function that
# `kestrove service install` writes it with, for /usr/bin/kestrove on
# /var/lib/kestrove as the user kestrove, the maintainer scripts of
# packaging/deb (the user, the BBS folder), and the documents as Debian wants
# them: compressed, with the copyright file and the changelog beside them.
include(GNUInstallDirs)

# Installing or packaging builds nothing: the package is made from the tree
# as built (a full build is every test, which the package has no need of).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS kestrove RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
# A plain install's documents, as they are (the package has its own below).
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/docs DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT docs
        FILES_MATCHING PATTERN "*.md")

# What only the package holds, made by the target kestrove_package_files.
set(KESTROVE_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)

# The packaged unit, from a small program over the unit's one source.
add_executable(kestrove_unit_text src/server/unit/print_unit.cpp src/server/service_unit.cpp)
target_include_directories(kestrove_unit_text PRIVATE ${CMAKE_SOURCE_DIR}/src)
set(KESTROVE_PACKAGED_UNIT ${KESTROVE_PACKAGE_DIR}/kestrovebbs.service)
add_custom_command(OUTPUT ${KESTROVE_PACKAGED_UNIT}
  COMMAND kestrove_unit_text /usr/bin/kestrove /var/lib/kestrove kestrove ${KESTROVE_PACKAGED_UNIT}
  DEPENDS kestrove_unit_text
  COMMENT "Writing the packaged systemd unit"
  VERBATIM)
install(FILES ${KESTROVE_PACKAGED_UNIT} DESTINATION lib/systemd/system COMPONENT package EXCLUDE_FROM_ALL)

# The documents and the changelog compressed with gzip -9n (no name or time
# inside, so the same sources give the same bytes); the copyright file stays
# as it is, as Debian wants it.
find_program(KESTROVE_GZIP gzip REQUIRED)
file(GLOB KESTROVE_DOC_PAGES RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
set(KESTROVE_PACKAGED_DOCS "")
foreach(rel README.md ${KESTROVE_DOC_PAGES} packaging/deb/changelog)
  if(rel STREQUAL "packaging/deb/changelog")
    set(out changelog)
  else()
    set(out ${rel})
  endif()
  set(copy ${KESTROVE_PACKAGE_DIR}/doc/${out})
  add_custom_command(OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${rel} ${copy}
    COMMAND ${KESTROVE_GZIP} -9nf ${copy}
    DEPENDS ${CMAKE_SOURCE_DIR}/${rel}
    VERBATIM)
  list(APPEND KESTROVE_PACKAGED_DOCS ${copy}.gz)
  get_filename_component(sub ${out} DIRECTORY)
  install(FILES ${copy}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR}/${sub} COMPONENT package EXCLUDE_FROM_ALL)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/deb/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR}
        COMPONENT package EXCLUDE_FROM_ALL)
# The manual page kestrove(1), compressed the same way; a plain install
# takes it as it is.
set(KESTROVE_MAN_PAGE ${KESTROVE_PACKAGE_DIR}/man/kestrove.1)
add_custom_command(OUTPUT ${KESTROVE_MAN_PAGE}.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/packaging/kestrove.1 ${KESTROVE_MAN_PAGE}
  COMMAND ${KESTROVE_GZIP} -9nf ${KESTROVE_MAN_PAGE}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/kestrove.1
  VERBATIM)
install(FILES ${KESTROVE_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT package EXCLUDE_FROM_ALL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/kestrove.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT docs)
add_custom_target(kestrove_package_files ALL
  DEPENDS ${KESTROVE_PACKAGED_UNIT} ${KESTROVE_PACKAGED_DOCS} ${KESTROVE_MAN_PAGE}.gz)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrove)
set(CPACK_PACKAGE_VENDOR "Kestrove")
set(CPACK_PACKAGE_CONTACT "Kestrove maintainers <maintainers@kestrove.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "multi-user BBS: telnet, SSH, web, FTP, FidoNet and QWK")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"A bulletin board system server in one process: telnet, rlogin, SSH and
web callers, message areas and e-mail, file areas with X/Y/ZMODEM, doors,
chat, FidoNet (binkp) and QWK networking, a web site and an FTP server.
The package runs one board in /var/lib/kestrove as the service
kestrovebbs.service, under the system user kestrove.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# adduser makes the system user. (The maintainer scripts' deb-systemd-invoke
# is init-system-helpers', which Debian counts as always there.)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/deb/postinst
  ${CMAKE_SOURCE_DIR}/packaging/deb/prerm
  ${CMAKE_SOURCE_DIR}/packaging/deb/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# One package of the program and the package's own files.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL program package)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
include(CPack)
