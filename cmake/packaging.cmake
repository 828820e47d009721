# The Debian package: `make deb` (cpack -G DEB in the release build).
# The plugin walks the folder it is installed in, so it goes into the agent's
# folder; the sample configuration is documentation, since its paths are the site's.
set(FERNCASTLE_INSTALL_DIR "/opt/Kestova/agent" CACHE PATH "Folder of the installed plugin")
set(FERNCASTLE_PACKAGE_MAINTAINER "Kestova <support@kestova.example>"
    CACHE STRING "Maintainer field of the Debian package")

# One version for the program and its package: the build metadata's.
file(READ ${CMAKE_SOURCE_DIR}/build-metadata.json build_metadata)
string(JSON package_version GET ${build_metadata} StringFileInfo ProductVersion)
string(JSON package_copyright GET ${build_metadata} StringFileInfo LegalCopyright)

install(TARGETS ferncastle RUNTIME DESTINATION ${FERNCASTLE_INSTALL_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/version_agent_plugin_cfg.json
        DESTINATION /usr/share/doc/ferncastle/examples)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION /usr/share/doc/ferncastle)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferncastle)
set(CPACK_PACKAGE_VERSION ${package_version})
set(CPACK_PACKAGE_VENDOR Kestova)
set(CPACK_PACKAGE_CONTACT ${FERNCASTLE_PACKAGE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "version report plugin of the Kestova agent")
set(CPACK_PACKAGE_DESCRIPTION
    "The agent's broker starts ferncastle once per request. It answers the version route with \
the agent's version report: identity fields, the installed platform version, the version of \
every executable in the agent's folder, the SHA-256 of every file there and the versions of \
configured vendor packages. ${package_copyright}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps declares the shared libraries the binary links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
include(CPack)
