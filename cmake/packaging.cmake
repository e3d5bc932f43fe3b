# Installation of the man pages, the systemd units, the documentation, and the Debian package of
# both gateways.
#
#   cmake --install <build dir> --strip [--prefix /usr/local]
#       programs into bin/, man pages into share/man/man1/, units into lib/systemd/system/, their
#       generator into lib/systemd/system-generators/, the log directory into lib/tmpfiles.d/,
#       README, guides, licence and settings example into share/doc/ka9q-pmail-gateways/; with
#       the prefix /usr also the settings into /etc/default and the log rotation into
#       /etc/logrotate.d
#   cpack -G DEB --config <build dir>/CPackConfig.cmake   ka9q-pmail-gateways_<version>-1_<arch>.deb
#
# The programs themselves are installed by the top-level CMakeLists.txt.

include(GNUInstallDirs)

set(GATEWAY_PACKAGE ka9q-pmail-gateways)
set(GATEWAY_DOC_DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${GATEWAY_PACKAGE})

# The units name the installed programs, so they are made at install time, for the prefix
# installed into (a package installs into /usr whatever the build was configured with).
set(GATEWAY_UNITS pmtoka@.service pmtoka@.timer katopm@.service katopm@.path katopm@.timer)
foreach(unit ${GATEWAY_UNITS})
  install(CODE "
    set(GATEWAY_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(GATEWAY_DOCDIR \"\${CMAKE_INSTALL_PREFIX}/${GATEWAY_DOC_DESTINATION}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/packaging/systemd/${unit}\" \"${PROJECT_BINARY_DIR}/systemd/${unit}\" @ONLY)")
  install(FILES ${PROJECT_BINARY_DIR}/systemd/${unit} DESTINATION lib/systemd/system)
endforeach()
# The generator that writes the path unit's mailbox and the units' writable trees from the one
# configuration; the log directory for units and cron lines alike.
install(PROGRAMS packaging/generator/ka9q-pmail-gateways DESTINATION lib/systemd/system-generators)
install(FILES packaging/tmpfiles.conf DESTINATION lib/tmpfiles.d RENAME ${GATEWAY_PACKAGE}.conf)

# The settings and the log rotation are conffiles of the package, in /etc. An installation from
# source into another prefix gets them as examples only: the units read /etc/default.
install(CODE "
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/${GATEWAY_PACKAGE}.default\" DESTINATION /etc/default
      RENAME ${GATEWAY_PACKAGE} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(INSTALL \"${PROJECT_SOURCE_DIR}/packaging/logrotate\" DESTINATION /etc/logrotate.d
      RENAME ${GATEWAY_PACKAGE} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()")
install(FILES packaging/logrotate DESTINATION ${GATEWAY_DOC_DESTINATION}/examples RENAME logrotate.conf)
install(FILES packaging/debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
  RENAME ${GATEWAY_PACKAGE})

install(FILES packaging/debian/copyright DESTINATION ${GATEWAY_DOC_DESTINATION})
install(FILES packaging/${GATEWAY_PACKAGE}.default DESTINATION ${GATEWAY_DOC_DESTINATION}/examples)

# Man pages, documents and the Debian changelog go in compressed, as Debian installs them, when
# gzip is there; as they are otherwise.
set(GATEWAY_MAN_PAGES man/pmtoka.1 man/katopm.1)
set(GATEWAY_DOCUMENTS README.md doc/deployment.md doc/file-formats.md)
find_program(GATEWAY_GZIP gzip)
if(GATEWAY_GZIP)
  set(compressed_pages)
  set(compressed_documents)
  foreach(file ${GATEWAY_MAN_PAGES} ${GATEWAY_DOCUMENTS} packaging/debian/changelog)
    get_filename_component(name ${file} NAME)
    if(file STREQUAL packaging/debian/changelog)
      set(name changelog.Debian)
    endif()
    set(copy ${PROJECT_BINARY_DIR}/compressed/${name})
    add_custom_command(OUTPUT ${copy}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/compressed
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${file} ${copy}
      COMMAND ${GATEWAY_GZIP} -9nf ${copy}
      DEPENDS ${PROJECT_SOURCE_DIR}/${file}
      COMMENT "Compressing ${file}"
      VERBATIM)
    if(file MATCHES "^man/")
      list(APPEND compressed_pages ${copy}.gz)
    else()
      list(APPEND compressed_documents ${copy}.gz)
    endif()
  endforeach()
  add_custom_target(compressed_documents ALL DEPENDS ${compressed_pages} ${compressed_documents})
  install(FILES ${compressed_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${compressed_documents} DESTINATION ${GATEWAY_DOC_DESTINATION})
else()
  list(TRANSFORM GATEWAY_MAN_PAGES PREPEND ${PROJECT_SOURCE_DIR}/)
  install(FILES ${GATEWAY_MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${GATEWAY_DOCUMENTS} DESTINATION ${GATEWAY_DOC_DESTINATION})
  install(FILES packaging/debian/changelog DESTINATION ${GATEWAY_DOC_DESTINATION} RENAME changelog.Debian)
endif()

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${GATEWAY_PACKAGE}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Corvane Gateway software")
set(CPACK_PACKAGE_CONTACT "Corvane Gateway software <gateways@corvane.org>")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Mail gateways between Pegasus Mail and the KA9Q mailer")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "${CPACK_PACKAGE_NAME}")
# A package installs into /usr, whatever prefix the build was configured with.
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1) # the first packaging of this version: 1.1.0-1
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The extended description; CPack puts the summary line above it and indents it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "pmtoka turns the outgoing messages that Pegasus Mail leaves in its gateway
directory into numbered KA9Q queue jobs (N.TXT and N.WRK); katopm splits a
user's KA9Q mailbox into numbered Pegasus Mail new-mail files (N.CNM).
Both work on the DOS file trees of the two packages, byte for byte with
CR LF line ends, and never lose or cut a message, whatever fails.")
# The run-time libraries are found by dpkg-shlibdeps (Debian's dpkg-dev); without it the
# dependencies are set by hand.
find_program(GATEWAY_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(GATEWAY_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libc6, libstdc++6, libgcc-s1")
endif()
# The maintainer scripts (the account, the log directory, the units' life cycle) and the list
# of conffiles.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/debian/postinst
  ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
  ${PROJECT_SOURCE_DIR}/packaging/debian/postrm
  ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
