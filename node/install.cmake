# Installation: the application folder lib/zilvane-node holds zilvane-node
# and binaries/zilvane-daemon (where the application looks for its side
# program; an update replaces the whole folder); bin/ links both programs;
# the launcher registers the zilvane:// link scheme; icons go to hicolor.
# Both programs are installed as targets, so `cmake --install --strip` and
# the package (CPACK_STRIP_FILES) leave their debug information behind.
set(ZILVANE_APP_INSTALL_DIR lib/zilvane-node)
install(TARGETS zilvane-node RUNTIME DESTINATION ${ZILVANE_APP_INSTALL_DIR})
install(TARGETS zilvane-daemon RUNTIME DESTINATION ${ZILVANE_APP_INSTALL_DIR}/binaries)

set(links ${CMAKE_CURRENT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${links})
file(CREATE_LINK ../${ZILVANE_APP_INSTALL_DIR}/zilvane-node ${links}/zilvane-node SYMBOLIC)
file(CREATE_LINK ../${ZILVANE_APP_INSTALL_DIR}/binaries/zilvane-daemon ${links}/zilvane-daemon SYMBOLIC)
install(FILES ${links}/zilvane-node ${links}/zilvane-daemon DESTINATION bin)

install(FILES app/zilvane-node.desktop DESTINATION share/applications)
install(FILES app/icons/32x32.png DESTINATION share/icons/hicolor/32x32/apps RENAME zilvane-node.png)
install(FILES app/icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps RENAME zilvane-node.png)
install(FILES app/icons/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps RENAME zilvane-node.png)
