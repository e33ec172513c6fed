# Install layout (GNUInstallDirs) and the Debian package built from it with CPack.
include(GNUInstallDirs)

set(VARNOK_PACKAGE_NAME varnok-lambda-server)
set(VARNOK_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${VARNOK_PACKAGE_NAME})
set(VARNOK_EXAMPLES_DIR ${CMAKE_INSTALL_DATADIR}/${VARNOK_PACKAGE_NAME}/examples/lambdas)
# systemd looks for packaged units here whatever the prefix's lib directory is called.
set(VARNOK_UNIT_DIR lib/systemd/system)
# The unit reads its settings from this file; with the prefix /usr it is /etc/default.
set(VARNOK_DEFAULTS_FILE ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default/${VARNOK_PACKAGE_NAME})

install(TARGETS varnok-lambda-server varnok-lambda-call varnok-dev-store varnok-render-template
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${PROJECT_SOURCE_DIR}/deploy/systemd/varnok-lambda-server.service
               ${PROJECT_BINARY_DIR}/deploy/varnok-lambda-server.service @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/deploy/varnok-lambda-server.service
        DESTINATION ${VARNOK_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/debian/varnok-lambda-server.default
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/default RENAME ${VARNOK_PACKAGE_NAME})

install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/lambdas/ DESTINATION ${VARNOK_EXAMPLES_DIR}
        FILES_MATCHING PATTERN "*.lua")
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${VARNOK_DOC_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${VARNOK_DOC_DIR}
        FILES_MATCHING PATTERN "*.md")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VARNOK_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "gRPC service that runs Lua lambdas in fresh LuaJIT states")
set(CPACK_PACKAGE_CONTACT "varnok developers <dev@varnok.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Library packages come from the binaries themselves (dpkg-shlibdeps); the rest are what
# the maintainer scripts and the TLS start-up check use.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/deploy/debian/postinst ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
    ${PROJECT_SOURCE_DIR}/deploy/debian/postrm ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
