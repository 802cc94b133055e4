# Installing the Linux launcher: `cmake --install BUILD --component launcher [--prefix DIR]` puts
#   bin/wren-sagas                                            the program
#   share/applications/com.wrensagas.launcher.desktop         its menu entry
#   share/icons/hicolor/{32x32,128x128,256x256}/apps/com.wrensagas.launcher.png
# under the prefix, and the CPack archive (app/linux/cpack.cmake) holds exactly these files. The
# program loads nothing from beside itself (page, fonts and icons are compiled in), so the layout
# is free to follow the desktop's conventions. Only the component `launcher` is ever packaged;
# nothing else in the tree installs anything, and wren-sagas-test is never installed.
#
# Included from app/CMakeLists.txt, whose variables (icon_dir) it uses.

include(GNUInstallDirs)

set(WREN_INSTALL_COMPONENT launcher)
set(WREN_APP_ID "com.wrensagas.launcher")
# The icon's theme name is the identifier, like the desktop entry's file name.
set(WREN_ICON_NAME "${WREN_APP_ID}")
set(WREN_PRODUCT_NAME "Wren Sagas")
get_target_property(WREN_EXECUTABLE wren_sagas OUTPUT_NAME)
# The window's WM_CLASS class, by which the desktop ties the open window to the entry: GTK makes
# it from the program name with its first letter upper-cased (the shell starts GTK without argv,
# so GLib takes the name the program was started by, which the entry's Exec makes wren-sagas).
set(WREN_WM_CLASS "Wren-sagas")

install(TARGETS wren_sagas
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${WREN_INSTALL_COMPONENT})

set(desktop_file "${CMAKE_CURRENT_BINARY_DIR}/linux/${WREN_APP_ID}.desktop")
configure_file("${CMAKE_CURRENT_LIST_DIR}/${WREN_APP_ID}.desktop.in" "${desktop_file}" @ONLY)
install(FILES "${desktop_file}"
  DESTINATION "${CMAKE_INSTALL_DATADIR}/applications" COMPONENT ${WREN_INSTALL_COMPONENT})

# The rendered icons (target launcher_icons, built with the program): 128x128@2x is 256 pixels.
foreach(pair "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET pair 0 icon_file)
  list(GET pair 1 icon_size)
  install(FILES "${icon_dir}/${icon_file}"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${icon_size}/apps"
    RENAME "${WREN_ICON_NAME}.png" COMPONENT ${WREN_INSTALL_COMPONENT})
endforeach()

# The install check: installs the component into a fresh folder and checks what landed there
# (scripts/test also packs the archive and checks it with the same script).
if(WRENPATCH_TESTS)
  find_program(DESKTOP_FILE_VALIDATE desktop-file-validate)
  add_test(NAME launcher_install_test
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/tests/install_test.sh" "${CMAKE_BINARY_DIR}")
  set_tests_properties(launcher_install_test PROPERTIES
    LABELS launcher
    ENVIRONMENT "DESKTOP_FILE_VALIDATE=${DESKTOP_FILE_VALIDATE};ASAN_OPTIONS=detect_leaks=0")
endif()
