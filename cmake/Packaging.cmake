# Install rules and the Debian package (CPack, DEB): the four programs, the PAM module and its
# pam-auth-update profile, the systemd unit and its tmpfiles entry, the manual pages and bash
# completions (man/), and the maintainer scripts that do the installer's part
# (packaging/debian). `./run package` builds it.
#
# Destinations are relative: `cmake --install` puts them under CMAKE_INSTALL_PREFIX, the package
# under /usr.

# The package needs its programs, not the tests and benches: installing builds nothing, and
# `package_contents` builds what the rules below install.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
add_custom_target(package_contents)

install(TARGETS orra-agent orra-accounts orra-provision RUNTIME DESTINATION sbin)
install(TARGETS orra-logon RUNTIME DESTINATION bin)
# Turns directory sign-in (the NSS module in nsswitch.conf, homes for the unit) on and off.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/orra-directory-signin DESTINATION sbin)
add_dependencies(package_contents orra-agent orra-accounts orra-provision orra-logon orra_man)

if(TARGET pam_orra)
  # PAM looks for modules in Debian's multiarch folder (/usr/lib/x86_64-linux-gnu/security).
  if(CMAKE_LIBRARY_ARCHITECTURE)
    set(ORRA_NSS_MODULE_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE})
  else()
    set(ORRA_NSS_MODULE_DIR lib)
  endif()
  set(ORRA_PAM_MODULE_DIR ${ORRA_NSS_MODULE_DIR}/security)
  install(TARGETS pam_orra LIBRARY DESTINATION ${ORRA_PAM_MODULE_DIR})
  # glibc finds NSS modules beside itself; nsswitch.conf names it only once enabled.
  install(TARGETS nss_orra LIBRARY DESTINATION ${ORRA_NSS_MODULE_DIR})
  # The profile that stacks the module, off until an administrator enables it.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/pam-configs/orra DESTINATION share/pam-configs)
  add_dependencies(package_contents pam_orra nss_orra)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/packaging/orra-agent.service DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/orra-agent.tmpfiles DESTINATION lib/tmpfiles.d
        RENAME orra-agent.conf)

# What every Debian package documents: its copyright and its changelog (compressed without a time
# stamp, so the same build makes the same package).
set(ORRA_PACKAGE_VERSION ${PROJECT_VERSION}-${ORRA_BUILD_NUMBER})
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${PROJECT_BINARY_DIR}/package/changelog
               @ONLY)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/package/changelog.Debian.gz
  COMMAND sh -c "gzip -9n < '${PROJECT_BINARY_DIR}/package/changelog' > '${PROJECT_BINARY_DIR}/package/changelog.Debian.gz'"
  DEPENDS ${PROJECT_BINARY_DIR}/package/changelog
  VERBATIM)
add_custom_target(orra_package_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/package/changelog.Debian.gz)
add_dependencies(package_contents orra_package_docs)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_BINARY_DIR}/package/changelog.Debian.gz
        DESTINATION share/doc/orra-agent)
# What lintian reports and the package does on purpose, each with its reason.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
        RENAME orra-agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orra-agent)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORRA_BUILD_NUMBER})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Kavolane Orra team <orra@kavolane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Kavolane Orra Identity Agent: directory users, sign-in and device identity")
set(CPACK_PACKAGE_DESCRIPTION
    "Keeps this machine connected to its Orra tenant, keeps the directory's users\n\
in step with local accounts and serves the logon socket for pam_orra.so and\n\
orra-logon. The PAM profile is installed off; enable it with pam-auth-update.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries actually linked, from dpkg-shlibdeps; the maintainer scripts and the agent run
# shadow-utils (passwd).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS passwd)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, libpam-runtime")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/debian/postinst ${PROJECT_SOURCE_DIR}/packaging/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/debian/postrm ${PROJECT_SOURCE_DIR}/packaging/debian/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# Installs the package into throw-away roots (root only; skipped elsewhere). The sanitizer
# builds make no PAM module and no package.
if(ORRA_PAM_MODULE)
  add_test(NAME package_install
           COMMAND python3 ${PROJECT_SOURCE_DIR}/tests/package/package_test.py --build
                   ${PROJECT_BINARY_DIR})
  set_tests_properties(package_install PROPERTIES LABELS package SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
