# What gets installed, and the packages people install it from: a .deb on Linux, an NSIS
# installer on Windows, an application bundle in a .dmg on macOS. `cpack` in a configured build
# tree makes the package of the system it runs on; scripts/package does it for the .deb.

include(GNUInstallDirs)

set(CASEBIND_INSTALLER_DIR ${PROJECT_SOURCE_DIR}/installer)

set(CPACK_PACKAGE_NAME "casebind")
set(CPACK_PACKAGE_VENDOR "Casebind")
set(CPACK_PACKAGE_CONTACT "Casebind support <support@casebind.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Creates .casebind packages of text messages from iPhone backups")
set(CPACK_PACKAGE_DESCRIPTION
  "Casebind Extractor finds the iTunes/Finder backups of an iPhone, opens one (asking for the backup "
  "password when it is encrypted), lists its message conversations and writes the ticked ones into one "
  ".casebind package for a legal team. The headless tool casebind does the same from a terminal.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Casebind")
set(CPACK_PACKAGE_HOMEPAGE_URL "${CASEBIND_WEBSITE_URL}")
# The Start-menu entry (Windows) and the application's display name.
set(CPACK_PACKAGE_EXECUTABLES "casebind-extractor" "Casebind Extractor")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set_target_properties(casebind-extractor PROPERTIES WIN32_EXECUTABLE ON)
  install(TARGETS casebind casebind-extractor RUNTIME DESTINATION bin)
  # The window looks for its icon beside the program first.
  install(FILES ${CASEBIND_INSTALLER_DIR}/Casebind_Extractor.ico DESTINATION bin)
  # Qt's deployment tool copies the Qt libraries and plug-ins the window needs beside it.
  find_program(CASEBIND_WINDEPLOYQT windeployqt HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}"
               "${QT6_INSTALL_PREFIX}/tools/Qt6/bin")
  if(CASEBIND_WINDEPLOYQT)
    install(CODE "execute_process(COMMAND \"${CASEBIND_WINDEPLOYQT}\" --release --no-translations
                    --no-compiler-runtime \"\${CMAKE_INSTALL_PREFIX}/bin/casebind-extractor.exe\"
                    COMMAND_ERROR_IS_FATAL ANY)")
  else()
    message(WARNING "windeployqt not found: the installer will lack the Qt libraries")
  endif()
  include(InstallRequiredSystemLibraries)

  set(CPACK_GENERATOR "NSIS")
  set(CPACK_NSIS_DISPLAY_NAME "Casebind Extractor")
  set(CPACK_NSIS_PACKAGE_NAME "Casebind Extractor ${PROJECT_VERSION}")
  set(CPACK_NSIS_MUI_ICON ${CASEBIND_INSTALLER_DIR}/Casebind_Extractor.ico)
  set(CPACK_NSIS_MUI_UNIICON ${CASEBIND_INSTALLER_DIR}/Casebind_Extractor.ico)
  set(CPACK_NSIS_INSTALLED_ICON_NAME "bin\\\\casebind-extractor.exe")
  # Puts the installation's bin folder (the window and the tool) on the user's PATH.
  set(CPACK_NSIS_MODIFY_PATH ON)
  set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
  set(CPACK_NSIS_URL_INFO_ABOUT "${CASEBIND_WEBSITE_URL}")
elseif(APPLE)
  # The bundle's icon is made from the same image as the other platforms' icons.
  set(icon_set ${CMAKE_CURRENT_BINARY_DIR}/casebind-extractor.iconset)
  set(icon_file ${CMAKE_CURRENT_BINARY_DIR}/casebind-extractor.icns)
  add_custom_command(OUTPUT ${icon_file}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_set}
    COMMAND sips -z 512 512 ${CASEBIND_INSTALLER_DIR}/casebind-extractor.png --out ${icon_set}/icon_512x512.png
    COMMAND sips -z 256 256 ${CASEBIND_INSTALLER_DIR}/casebind-extractor.png --out ${icon_set}/icon_256x256.png
    COMMAND sips -z 128 128 ${CASEBIND_INSTALLER_DIR}/casebind-extractor.png --out ${icon_set}/icon_128x128.png
    COMMAND sips -z 32 32 ${CASEBIND_INSTALLER_DIR}/casebind-extractor.png --out ${icon_set}/icon_32x32.png
    COMMAND sips -z 16 16 ${CASEBIND_INSTALLER_DIR}/casebind-extractor.png --out ${icon_set}/icon_16x16.png
    COMMAND iconutil -c icns ${icon_set} -o ${icon_file}
    DEPENDS ${CASEBIND_INSTALLER_DIR}/casebind-extractor.png)
  target_sources(casebind-extractor PRIVATE ${icon_file})
  set_source_files_properties(${icon_file} PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
  set_target_properties(casebind-extractor PROPERTIES
    MACOSX_BUNDLE ON
    OUTPUT_NAME "Casebind Extractor"
    MACOSX_BUNDLE_INFO_PLIST ${CASEBIND_INSTALLER_DIR}/Info.plist.in
    MACOSX_BUNDLE_BUNDLE_NAME "Casebind Extractor"
    MACOSX_BUNDLE_GUI_IDENTIFIER "com.casebind.extractor"
    MACOSX_BUNDLE_ICON_FILE casebind-extractor.icns
    MACOSX_BUNDLE_SHORT_VERSION_STRING ${PROJECT_VERSION}
    MACOSX_BUNDLE_BUNDLE_VERSION ${PROJECT_VERSION})
  install(TARGETS casebind-extractor BUNDLE DESTINATION .)
  # The tool travels inside the bundle, so that the deployment tool gives it the same libraries.
  set(bundle_programs "\${CMAKE_INSTALL_PREFIX}/Casebind Extractor.app/Contents/MacOS")
  install(TARGETS casebind RUNTIME DESTINATION "Casebind Extractor.app/Contents/MacOS")
  find_program(CASEBIND_MACDEPLOYQT macdeployqt HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}")
  if(CASEBIND_MACDEPLOYQT)
    install(CODE "execute_process(COMMAND \"${CASEBIND_MACDEPLOYQT}\"
                    \"\${CMAKE_INSTALL_PREFIX}/Casebind Extractor.app\"
                    \"-executable=${bundle_programs}/casebind\" COMMAND_ERROR_IS_FATAL ANY)")
  else()
    message(WARNING "macdeployqt not found: the bundle will lack the Qt libraries")
  endif()

  set(CPACK_GENERATOR "DragNDrop")
  set(CPACK_DMG_VOLUME_NAME "Casebind Extractor")
  set(CPACK_PACKAGE_FILE_NAME "Casebind-Extractor-${PROJECT_VERSION}")
else()
  install(TARGETS casebind casebind-extractor RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CASEBIND_INSTALLER_DIR}/casebind-extractor.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CASEBIND_INSTALLER_DIR}/casebind-extractor.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/512x512/apps)
  configure_file(${CASEBIND_INSTALLER_DIR}/casebind.1 ${CMAKE_CURRENT_BINARY_DIR}/casebind.1 @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/casebind.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR "DEB")
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
  set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
  # The shared libraries the programs link come from dpkg-shlibdeps; the platform plug-ins the
  # window loads at run time are no link dependency, so they are named here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, xdg-utils")
endif()

include(CPack)
