# Installation: the application folder lib/zilvane-node holds zilvane-node
# and binaries/zilvane-daemon (where the application looks for its side
# program; an update replaces the whole folder); bin/ has the application's
# launcher (a script that sets WebKit's allocator switch, then runs the
# program in the folder) and a link to the daemon; the desktop entry starts
# the launcher and registers the zilvane:// link scheme; icons go to
# hicolor.
# Both programs are installed as targets, so `cmake --install --strip` and
# the package (CPACK_STRIP_FILES) leave their debug information behind.
set(ZILVANE_APP_INSTALL_DIR lib/zilvane-node)
install(TARGETS zilvane-node RUNTIME DESTINATION ${ZILVANE_APP_INSTALL_DIR})
install(TARGETS zilvane-daemon RUNTIME DESTINATION ${ZILVANE_APP_INSTALL_DIR}/binaries)

# The window tests run the launcher from the build folder too.
set(ZILVANE_NODE_LAUNCHER ${CMAKE_CURRENT_BINARY_DIR}/launcher/zilvane-node)
configure_file(app/zilvane-node.in ${ZILVANE_NODE_LAUNCHER} @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${ZILVANE_NODE_LAUNCHER} DESTINATION bin)

set(links ${CMAKE_CURRENT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${links})
file(CREATE_LINK ../${ZILVANE_APP_INSTALL_DIR}/binaries/zilvane-daemon ${links}/zilvane-daemon SYMBOLIC)
install(FILES ${links}/zilvane-daemon DESTINATION bin)

install(FILES app/zilvane-node.desktop DESTINATION share/applications)
install(FILES app/icons/32x32.png DESTINATION share/icons/hicolor/32x32/apps RENAME zilvane-node.png)
install(FILES app/icons/128x128.png DESTINATION share/icons/hicolor/128x128/apps RENAME zilvane-node.png)
install(FILES app/icons/128x128@2x.png DESTINATION share/icons/hicolor/256x256/apps RENAME zilvane-node.png)
