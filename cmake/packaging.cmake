# Release packages: `cpack` in the build directory makes the Debian
# packages and, where rpmbuild exists, the RPM packages, two of each:
#   zel           the client (release-index keys "linux-deb-amd64" and
#                 "linux-rpm-x86_64"): the executable, the shell completions
#                 for bash, zsh and fish and a man page, the last two made
#                 from the built program's own output (cmake/package_assets.cmake)
#   zel-gateway   the Gateway: the executable, its man page and a hardened
#                 systemd unit running it as its own user zel-gateway with
#                 its state in /var/lib/zel-gateway (packaging/zel-gateway/);
#                 the user and the directory are made after installation
#
# scripts/make-latest-json.sh then writes the release index for the
# packages. Build releases with -DCMAKE_BUILD_TYPE=Release.
#
# Package version: the project version. `cpack -D ZEL_PACKAGE_VERSION=x.y.z`
# relabels the packages (tests use it to publish a "newer" release without
# a second build).

find_program(ZEL_HELP2MAN help2man)
find_program(ZEL_GZIP gzip)
find_program(ZEL_RPMBUILD rpmbuild)
if(NOT ZEL_HELP2MAN)
  message(WARNING "help2man not found: the packages will have no man page")
endif()

set(ZEL_PACKAGE_ASSETS ${CMAKE_BINARY_DIR}/package-assets)
set(ZEL_GATEWAY_PACKAGING ${PROJECT_SOURCE_DIR}/packaging/zel-gateway)
set(_zel_assets ${ZEL_PACKAGE_ASSETS}/zel.bash ${ZEL_PACKAGE_ASSETS}/_zel ${ZEL_PACKAGE_ASSETS}/zel.fish)
if(ZEL_HELP2MAN)
  list(APPEND _zel_assets ${ZEL_PACKAGE_ASSETS}/zel.1.gz ${ZEL_PACKAGE_ASSETS}/zel-gateway.1.gz)
endif()
add_custom_command(
  OUTPUT ${_zel_assets}
  COMMAND ${CMAKE_COMMAND} -DZEL=$<TARGET_FILE:zel> -DGATEWAY=$<TARGET_FILE:zel-gateway>
          -DGATEWAY_MAN_EXTRA=${ZEL_GATEWAY_PACKAGING}/zel-gateway.h2m
          -DZEL_MAN_EXTRA=${PROJECT_SOURCE_DIR}/packaging/zel/zel.h2m -DOUT=${ZEL_PACKAGE_ASSETS}
          -DHELP2MAN=${ZEL_HELP2MAN} -DGZIP=${ZEL_GZIP} -P ${CMAKE_CURRENT_LIST_DIR}/package_assets.cmake
  DEPENDS zel zel-gateway ${CMAKE_CURRENT_LIST_DIR}/package_assets.cmake ${ZEL_GATEWAY_PACKAGING}/zel-gateway.h2m
          ${PROJECT_SOURCE_DIR}/packaging/zel/zel.h2m
  COMMENT "Generating the man pages and shell completions from zel and zel-gateway"
  VERBATIM)
add_custom_target(zel_package_assets ALL DEPENDS ${_zel_assets})

# Install layout below the package prefix /usr. zsh looks in different
# places on Debian (vendor-completions) and elsewhere (site-functions), so
# its file comes in two components and each package kind takes its own
# (package_config.cmake); a plain `cmake --install` uses site-functions.
install(TARGETS zel RUNTIME DESTINATION bin COMPONENT zel)
install(FILES ${ZEL_PACKAGE_ASSETS}/zel.bash DESTINATION share/bash-completion/completions RENAME zel
        COMPONENT zel OPTIONAL)
install(FILES ${ZEL_PACKAGE_ASSETS}/zel.fish DESTINATION share/fish/vendor_completions.d COMPONENT zel OPTIONAL)
install(FILES ${ZEL_PACKAGE_ASSETS}/zel.1.gz DESTINATION share/man/man1 COMPONENT zel OPTIONAL)
install(FILES ${ZEL_PACKAGE_ASSETS}/_zel DESTINATION share/zsh/site-functions COMPONENT zsh_site OPTIONAL)
install(FILES ${ZEL_PACKAGE_ASSETS}/_zel DESTINATION share/zsh/vendor-completions COMPONENT zsh_debian
        EXCLUDE_FROM_ALL OPTIONAL)

install(TARGETS zel-gateway RUNTIME DESTINATION bin COMPONENT gateway)
install(FILES ${ZEL_PACKAGE_ASSETS}/zel-gateway.1.gz DESTINATION share/man/man1 COMPONENT gateway OPTIONAL)
install(FILES ${ZEL_GATEWAY_PACKAGING}/zel-gateway.service DESTINATION lib/systemd/system COMPONENT gateway)
install(FILES ${ZEL_GATEWAY_PACKAGING}/zel-gateway.sysusers DESTINATION lib/sysusers.d RENAME zel-gateway.conf
        COMPONENT gateway)

set(CPACK_PACKAGE_NAME zel)
set(CPACK_PACKAGE_VENDOR "ZEL")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "ZEL maintainers <support@zel.example.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSH Zero Trust - ZEL Terminal")
set(CPACK_PACKAGE_DESCRIPTION
    "ZEL is an SSH wrapper that provides zero-trust access with multi-step approval and short-lived certificates.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${ZEL_DOWNLOADS_URL}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
if(ZEL_RPMBUILD)
  list(APPEND CPACK_GENERATOR RPM)
endif()
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_config.cmake)

# One package per group of components: the client ("client": the
# components package_config.cmake chooses for each kind) and the Gateway.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)

# zel_<version>_amd64.deb and zel-gateway_<version>_amd64.deb
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME zel)
# zel runs the system's ssh.
# libcurl and libcrypto are loaded at run time (dlopen), so shlibdeps cannot
# see them.
set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "openssh-client, libcurl4 (>= 7.74) | libcurl4t64, libssl3 | libssl3t64")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME zel-gateway)
# Debian's synopsis: a phrase in lower case, without the package's name or
# a full stop (it is shown after the name); RPM's summary is capitalised.
set(ZEL_GATEWAY_SUMMARY "server issuing short-lived SSH certificates to zel clients")
set(ZEL_GATEWAY_RPM_SUMMARY "Server issuing short-lived SSH certificates to zel clients")
set(ZEL_GATEWAY_DESCRIPTION
    "The Gateway zel clients ask for short-lived SSH certificates: enrollment and approvals from its command line, its own SSH certificate authority, state in SQLite and an audit trail. Runs as a hardened systemd service.")
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION
    "${ZEL_GATEWAY_SUMMARY}\n${ZEL_GATEWAY_DESCRIPTION}")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA ${ZEL_GATEWAY_PACKAGING}/postinst ${ZEL_GATEWAY_PACKAGING}/prerm
    ${ZEL_GATEWAY_PACKAGING}/postrm)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# zel-<version>-1.x86_64.rpm and zel-gateway-<version>-1.x86_64.rpm
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_RPM_CLIENT_PACKAGE_NAME zel)
set(CPACK_RPM_CLIENT_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_CLIENT_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_CLIENT_PACKAGE_REQUIRES "openssh-clients, libcurl, openssl-libs >= 3")
set(CPACK_RPM_GATEWAY_PACKAGE_NAME zel-gateway)
set(CPACK_RPM_GATEWAY_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_GATEWAY_PACKAGE_SUMMARY "${ZEL_GATEWAY_RPM_SUMMARY}")
set(CPACK_RPM_GATEWAY_PACKAGE_DESCRIPTION "${ZEL_GATEWAY_DESCRIPTION}")
set(CPACK_RPM_GATEWAY_PACKAGE_REQUIRES "shadow-utils")
set(CPACK_RPM_GATEWAY_POST_INSTALL_SCRIPT_FILE ${ZEL_GATEWAY_PACKAGING}/postinst)
set(CPACK_RPM_GATEWAY_PRE_UNINSTALL_SCRIPT_FILE ${ZEL_GATEWAY_PACKAGING}/prerm)
# Directories other packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/bash-completion /usr/share/bash-completion/completions
    /usr/share/zsh /usr/share/zsh/site-functions /usr/share/fish /usr/share/fish/vendor_completions.d
    /usr/lib/systemd /usr/lib/systemd/system /usr/lib/sysusers.d)

include(CPack)
cpack_add_component_group(client)
cpack_add_component_group(gateway)
cpack_add_component(zel GROUP client)
cpack_add_component(zsh_site GROUP client)
cpack_add_component(zsh_debian GROUP client)
cpack_add_component(gateway GROUP gateway)

# The end-to-end test of the packages and `zel update` (label "packaging").
if(ZEL_BUILD_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/tests/packaging)
  file(GLOB _zel_packaging_tests CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/packaging/*_test.cpp)
  if(_zel_packaging_tests)
    find_package(GTest REQUIRED)
    include(GoogleTest)
    add_executable(zel_packaging_tests ${_zel_packaging_tests})
    target_link_libraries(zel_packaging_tests PRIVATE zel_update zel_testsupport GTest::gtest_main)
    target_compile_definitions(zel_packaging_tests PRIVATE
      ZEL_CPACK_COMMAND="${CMAKE_CPACK_COMMAND}"
      ZEL_CPACK_CONFIG="${CMAKE_BINARY_DIR}/CPackConfig.cmake"
      ZEL_RPMBUILD="${ZEL_RPMBUILD}")
    add_dependencies(zel_packaging_tests zel zel_package_assets)
    gtest_discover_tests(zel_packaging_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 LABELS packaging)
  endif()
endif()
