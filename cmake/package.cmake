# Installation rules and the Debian package (CPack DEB), built by
# scripts/package from its own tree. Files laid out for the package:
#   /usr/bin/vornlink, /lib/systemd/system/vornlink.service,
#   /usr/lib/sysusers.d/vornlink.conf, /etc/default/vornlink (a conffile),
#   /usr/share/man/man8/vornlink.8.gz, /usr/share/doc/vornlink/{README,copyright,changelog.gz}.
set(PKG_DIR ${CMAKE_SOURCE_DIR}/packaging)

# The package version is the release version the program prints.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/version/version.h version_line REGEX "ReleaseVersion = \"[^\"]+\"")
string(REGEX REPLACE ".*ReleaseVersion = \"([^\"]+)\".*" "\\1" VORNLINK_RELEASE "${version_line}")
if(NOT VORNLINK_RELEASE MATCHES "^[0-9][0-9.]*$")
  message(FATAL_ERROR "cannot read the release version from src/version/version.h")
endif()

# Debian wants the changelog and the manual page compressed without a time
# stamp (gzip -n).
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
function(gzip_for_package src out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  execute_process(COMMAND gzip -9nc ${src} OUTPUT_FILE ${out} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip of ${src} failed")
  endif()
endfunction()
gzip_for_package(${PKG_DIR}/changelog ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
gzip_for_package(${PKG_DIR}/vornlink.8 ${CMAKE_BINARY_DIR}/packaging/vornlink.8.gz)

install(TARGETS vornlink RUNTIME DESTINATION bin)
install(FILES ${PKG_DIR}/vornlink.service DESTINATION /lib/systemd/system)
install(FILES ${PKG_DIR}/sysusers.conf DESTINATION lib/sysusers.d RENAME vornlink.conf)
install(FILES ${PKG_DIR}/default DESTINATION /etc/default RENAME vornlink)
install(FILES ${CMAKE_BINARY_DIR}/packaging/vornlink.8.gz DESTINATION share/man/man8)
install(FILES ${PKG_DIR}/README ${PKG_DIR}/copyright ${CMAKE_BINARY_DIR}/packaging/changelog.gz
  DESTINATION share/doc/vornlink)
install(FILES ${PKG_DIR}/vornlink-alerts.yml DESTINATION share/doc/vornlink/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vornlink)
set(CPACK_PACKAGE_VERSION ${VORNLINK_RELEASE})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "vornlink maintainers <maintainers@users.noreply.c-seed-bb8ac5fa.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "sync directory users and groups to the Vorn cloud")
set(CPACK_PACKAGE_DESCRIPTION
  "vornlink keeps the users and groups of a directory (Active Directory or any\n"
  "LDAPv3 server) in step with an organisation's account at the Vorn cloud\n"
  "service, on demand or on a schedule, driven through a built-in web admin\n"
  "application. This package runs it as a systemd service.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies are computed by dpkg-shlibdeps; adduser is the fallback
# for creating the system user where systemd-sysusers is missing.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PKG_DIR}/conffiles ${PKG_DIR}/postinst ${PKG_DIR}/prerm ${PKG_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
