# The Debian package: cpack -G DEB in a build tree, or the package target.
#
# A plain cmake --install lays out a host tool's installation directory
# (upgrade, upgrade-window.so, upgrade_install.sh with its engine and icon/
# side by side at the prefix). The package needs the FHS layout instead, so it is built from
# install rules of its own in the "deb" and "deb_publish" components, which
# a plain install skips (EXCLUDE_FROM_ALL) and which are the only components
# CPack packages.
#
# Two packages: "upgrade" for the machines of host tools' users, and
# "upgrade-publish" for release machines and servers. The publisher links no
# toolkit, so a release machine needs no GTK.

# The package version is the newest entry of packaging/changelog.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^upgrade \\(([^)]+)\\)")
  message(FATAL_ERROR "packaging/changelog must begin with an entry \"upgrade (VERSION) ...\"")
endif()
set(upgrade_package_version ${CMAKE_MATCH_1})
# The program names its version to servers (project() in CMakeLists.txt):
# the package must carry that version, whatever epoch or Debian revision.
string(REGEX REPLACE "^[0-9]+:" "" upstream_version "${upgrade_package_version}")
string(REGEX REPLACE "-[^-]*$" "" upstream_version "${upstream_version}")
if(NOT upstream_version STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/changelog's newest entry is ${upgrade_package_version}, "
                      "but project() in CMakeLists.txt says ${PROJECT_VERSION}: make them agree")
endif()

set(UPGRADE_PACKAGE_MAINTAINER "upgrade maintainers <maintainers@upgrade.invalid>"
    CACHE STRING "Maintainer field of the Debian package")

# The updater keeps its files beside itself, so they share one private
# directory; a host tool can copy it or link to /usr/lib/upgrade/upgrade.
set(deb_libdir lib/upgrade)
install(TARGETS upgrade RUNTIME DESTINATION ${deb_libdir} COMPONENT deb EXCLUDE_FROM_ALL)
# The window's module, which the updater loads from beside its real path, so
# a link to /usr/lib/upgrade/upgrade finds it too. The file itself lies one
# folder down, named from beside the updater by a link: CPack would run
# ldconfig after installing any shared object in or just below /usr/lib,
# which a private module has no use for.
install(TARGETS upgrade-window LIBRARY DESTINATION ${deb_libdir}/window
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT deb EXCLUDE_FROM_ALL)
install(CODE "
  file(CREATE_LINK window/upgrade-window.so
       \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${deb_libdir}/upgrade-window.so\" SYMBOLIC)
" COMPONENT deb EXCLUDE_FROM_ALL)
install(PROGRAMS installer/upgrade_install.sh DESTINATION ${deb_libdir}
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES installer/upgrade_install_engine.sh DESTINATION ${deb_libdir}
        COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES icon/ombrel_qmx48.ico DESTINATION ${deb_libdir}/icon
        COMPONENT deb EXCLUDE_FROM_ALL)
install(TARGETS upgrade-publish RUNTIME DESTINATION bin COMPONENT deb_publish EXCLUDE_FROM_ALL)
# The privileged installer, for host tools installed by root, and the
# polkit action that lets the active local user start it through pkexec
# once an administrator has authenticated. The action names the installer
# by its path in the package.
set(deb_root_install /usr/libexec/upgrade/upgrade-root-install)
install(TARGETS upgrade-root-install RUNTIME DESTINATION libexec/upgrade COMPONENT deb EXCLUDE_FROM_ALL)
set(ROOT_INSTALL_PATH ${deb_root_install})
configure_file(privileged/org.upgrade.root-install.policy.in
               ${CMAKE_BINARY_DIR}/packaging/org.upgrade.root-install.policy @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/org.upgrade.root-install.policy
        DESTINATION share/polkit-1/actions COMPONENT deb EXCLUDE_FROM_ALL)
# The window's desktop entry, naming the updater where the package puts it,
# and its icons.
set(DESKTOP_EXEC /usr/${deb_libdir}/upgrade)
configure_file(app/${UPGRADE_APP_ID}.desktop.in ${CMAKE_BINARY_DIR}/packaging/${UPGRADE_APP_ID}.desktop
               @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/${UPGRADE_APP_ID}.desktop DESTINATION share/applications
        COMPONENT deb EXCLUDE_FROM_ALL)
install(DIRECTORY icon/hicolor DESTINATION share/icons COMPONENT deb EXCLUDE_FROM_ALL)

# Debian compresses manual pages and changelogs with gzip -9n: no name or
# time stamp in the header, so that the package builds the same every time.
set(deb_staging ${CMAKE_BINARY_DIR}/packaging)
set(deb_compressed)
foreach(source man/upgrade.1 man/upgrade-publish.1 packaging/changelog)
  get_filename_component(name ${source} NAME)
  add_custom_command(OUTPUT ${deb_staging}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/${source} ${deb_staging}/${name}
    COMMAND gzip -9nf ${deb_staging}/${name}
    DEPENDS ${CMAKE_SOURCE_DIR}/${source}
    VERBATIM)
  list(APPEND deb_compressed ${deb_staging}/${name}.gz)
endforeach()
add_custom_target(deb_compressed_docs ALL DEPENDS ${deb_compressed})
install(FILES ${deb_staging}/upgrade.1.gz DESTINATION share/man/man1 COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES ${deb_staging}/upgrade-publish.1.gz DESTINATION share/man/man1
        COMPONENT deb_publish EXCLUDE_FROM_ALL)
# README.Debian: what a host tool ships beside the packaged updater, its
# release.pub, since the package can hold no host tool's key.
install(FILES packaging/copyright ${deb_staging}/changelog.gz packaging/README.Debian
        DESTINATION share/doc/upgrade COMPONENT deb EXCLUDE_FROM_ALL)
install(FILES packaging/copyright ${deb_staging}/changelog.gz
        DESTINATION share/doc/upgrade-publish COMPONENT deb_publish EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME upgrade)
set(CPACK_PACKAGE_VERSION ${upgrade_package_version})
set(CPACK_PACKAGE_CONTACT ${UPGRADE_PACKAGE_MAINTAINER})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL deb deb_publish)
set(CPACK_DEBIAN_DEB_PACKAGE_NAME upgrade)
set(CPACK_DEBIAN_DEB_PUBLISH_PACKAGE_NAME upgrade-publish)
set(CPACK_DEBIAN_DEB_DESCRIPTION
    "desktop updater for host tools
A host tool installed in a directory with its config.ini starts the
updater with the URL of a version document. A small GTK window tells whether
a newer version exists and, when asked, downloads the package (only what
changed, when it can), checks its size, hash and signature, and runs the
host tool's install script on it.
.
The updater, its window's module upgrade-window.so, a sample install
script for .tar, .tar.gz and .tar.zst packages and the window icon are in
/usr/lib/upgrade: host tools copy them into their installation directory or
link to the updater. The updater has no
release key of its own: each host tool ships its public key as release.pub
in its installation directory, and the updater then installs only releases
signed with it. For a host tool that root installed, a regular user's
upgrade is installed by /usr/libexec/upgrade/upgrade-root-install, started
through pkexec once an administrator has authenticated; it checks the
signature, size and hash again itself and installs only newer releases.")
set(CPACK_DEBIAN_DEB_PUBLISH_DESCRIPTION
    "release publisher for the upgrade desktop updater
upgrade-publish makes release keys, writes signed version documents with
each package's chunk index, and checks published releases the way the
updater will. It needs no window system.")
# Without pkexec and polkitd, root's installations are only upgraded by root.
set(CPACK_DEBIAN_DEB_PACKAGE_RECOMMENDS "pkexec, polkitd")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from the libraries the programs link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
include(CPack)
