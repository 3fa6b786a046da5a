# CPack settings: one .deb per component, dependencies computed from the binaries
# (dpkg-shlibdeps, from dpkg-dev), files under /usr (and /etc for the optional autostart entry).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME wharfkeep)
set(CPACK_PACKAGE_VENDOR "Wharfkeep")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# A package installs under /usr whatever prefix the build has; the files that name their prefix
# (the units) are made for /usr when cpack installs them.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# A Debian revision makes the doc's changelog.Debian.gz the right name (a native package has none).
set(CPACK_DEBIAN_PACKAGE_RELEASE ${WK_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_SOURCE wharfkeep)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${WK_COMPONENTS})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DAEMON_PACKAGE_NAME wharfkeepd)
string(CONCAT CPACK_DEBIAN_DAEMON_DESCRIPTION
    "Headless agent of a TCP relay network\n"
    "Keeps one control connection to a Wharfkeep Center under a node name,\n"
    "publishes local TCP services to the other nodes and offers theirs on\n"
    "local ports. Ships a hardened systemd unit (wharfkeepd.service), not\n"
    "enabled by default.")
set(CPACK_DEBIAN_DAEMON_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/debian/daemon/postinst
    ${CMAKE_CURRENT_BINARY_DIR}/debian/daemon/prerm
    ${CMAKE_CURRENT_BINARY_DIR}/debian/daemon/postrm)

set(CPACK_DEBIAN_DESKTOP_PACKAGE_NAME wharfkeep)
string(CONCAT CPACK_DEBIAN_DESKTOP_DESCRIPTION
    "Desktop agent of a TCP relay network\n"
    "Main window and notification-area icon for a node of a Wharfkeep\n"
    "network: publish local TCP services and reach other nodes' services\n"
    "through a Center.")
# Qt loads its platform plugins at run time, so the binaries alone do not name them.
set(CPACK_DEBIAN_DESKTOP_PACKAGE_DEPENDS "qt6-qpa-plugins")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_DEBIAN_DESKTOP_PACKAGE_SECTION net)
if(WK_INSTALL_AUTOSTART)
    # Where the package puts the autostart entry (the /usr rule of InstallForPrefix.cmake): a
    # file under /etc is the admin's to edit, and dpkg keeps the edits.
    string(REGEX REPLACE "^etc(/|$)" "/etc\\1" autostart_dir "${CMAKE_INSTALL_SYSCONFDIR}")
    cmake_path(ABSOLUTE_PATH autostart_dir BASE_DIRECTORY /usr NORMALIZE)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/desktop/conffiles
         "${autostart_dir}/xdg/autostart/wharfkeep.desktop\n")
    set(CPACK_DEBIAN_DESKTOP_PACKAGE_CONTROL_EXTRA
        ${CMAKE_CURRENT_BINARY_DIR}/debian/desktop/conffiles)
endif()

set(CPACK_DEBIAN_CENTER_PACKAGE_NAME wharfcenter)
string(CONCAT CPACK_DEBIAN_CENTER_DESCRIPTION
    "Center (relay server) of a TCP relay network\n"
    "Wharfkeep agents register here under their node names; sessions between\n"
    "their services are set up and relayed through it. Ships a hardened\n"
    "systemd unit (wharfcenter.service), not enabled by default.")
set(CPACK_DEBIAN_CENTER_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_BINARY_DIR}/debian/center/postinst
    ${CMAKE_CURRENT_BINARY_DIR}/debian/center/prerm
    ${CMAKE_CURRENT_BINARY_DIR}/debian/center/postrm)

include(CPack)
