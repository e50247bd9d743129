# Debian package of the service: `cpack -G DEB` in the build directory gives
# tb-recover_<version>_<arch>.deb with
#   /usr/sbin/tb-recover                      the service
#   /usr/bin/tb-peer                          the peer companion (when built)
#   /lib/systemd/system/tb-recover.service    the systemd unit
#   /usr/share/doc/tb-recover/*.md            the operator's and the peer implementer's guides
# The service's own install rule lives beside its target (src/lifecycle).

set(TB_PACKAGE_DIR ${PROJECT_SOURCE_DIR}/packaging)

if(TARGET tb-peer)
  install(TARGETS tb-peer RUNTIME DESTINATION bin)
endif()

install(FILES ${TB_PACKAGE_DIR}/tb-recover.service
  DESTINATION /lib/systemd/system
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES
    ${PROJECT_SOURCE_DIR}/docs/operators-guide.md
    ${PROJECT_SOURCE_DIR}/docs/peer-protocol.md
  DESTINATION share/doc/tb-recover
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(TB_PACKAGE_CONTACT "Tollbrook <support@tollbrook.net>" CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "tb-recover")
set(CPACK_PACKAGE_VERSION "${TB_VERSION}")
set(CPACK_PACKAGE_CONTACT "${TB_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VENDOR "Tollbrook")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "recovery companion of the endpoint-management agent")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Absolute destinations (the systemd unit) are expected here.
set(CPACK_WARN_ON_ABSOLUTE_INSTALL_DESTINATION OFF)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_IGNORE_FILES "/build/;/\\\\.git/")

set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tollbrook.net/")
# The summary becomes the first line of the Description field; CPack indents these lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "tb-recover runs beside the endpoint-management agent and brings a host back
when the agent has stopped, hung or lost its network: peers on the local
network can probe its health and ask for a guarded restart, the management
controller can command a rescue script through the heartbeat, and peers can
fetch cached installers and relayed artifact chunks from it. Every
state-changing request needs a single-use capability signed by the pinned
recovery authority.")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "systemd, procps")

# Runtime libraries: computed from the binaries where the Debian tools are
# present, else the libraries this build links against on Debian 12.
find_program(TB_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(TB_FILE_PROGRAM file)
if(TB_DPKG_SHLIBDEPS AND TB_FILE_PROGRAM)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1, libcurl4 (>= 7.88), libssl3 (>= 3.0), libfmt9, libutf8proc2")
endif()

# Maintainer scripts: enable and start on first install, restart on upgrade,
# stop and disable on removal.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${TB_PACKAGE_DIR}/postinst ${TB_PACKAGE_DIR}/prerm ${TB_PACKAGE_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
