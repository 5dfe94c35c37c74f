# Packages from one CPack setup: `cpack -G NSIS` in a Windows build gives the installer,
# `cpack -G DEB` in a Linux build the .deb, `cpack -G DragNDrop` in a macOS build the DMG.
set(CPACK_PACKAGE_NAME "Fenbridge")
set(CPACK_PACKAGE_VENDOR "Pellora")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Keeps a company's books in Tally in step with Pellora")
set(CPACK_PACKAGE_INSTALL_DIRECTORY "Fenbridge")
set(CPACK_PACKAGE_CONTACT "Pellora <support@pellora.in>")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://pellora.in")
set(CPACK_PACKAGE_EXECUTABLES "fenbridge" "Fenbridge")
set(CPACK_STRIP_FILES ON)

# Windows: under Program Files, a Start-menu entry, an uninstaller in Apps & features. The
# uninstaller removes what it installed and the start-up entry the program may have made
# (it would point at nothing); the user's settings under AppData stay.
# A 64-bit installer for the 64-bit program: it sees the 64-bit Program Files and registry
# without redirection (and runs under a 64-bit-only Wine).
set(CPACK_NSIS_DEFINES "Target amd64-unicode")
set(CPACK_NSIS_INSTALL_ROOT "$PROGRAMFILES64")
set(CPACK_NSIS_PACKAGE_NAME "Fenbridge")
set(CPACK_NSIS_DISPLAY_NAME "Fenbridge")
set(CPACK_NSIS_PUBLISHER "Pellora")
set(CPACK_NSIS_MUI_ICON "${PROJECT_SOURCE_DIR}/host/fenbridge.ico")
set(CPACK_NSIS_MUI_UNIICON "${PROJECT_SOURCE_DIR}/host/fenbridge.ico")
set(CPACK_NSIS_INSTALLED_ICON_NAME "fenbridge.exe")
set(CPACK_NSIS_EXECUTABLES_DIRECTORY ".")
set(CPACK_NSIS_ENABLE_UNINSTALL_BEFORE_INSTALL ON)
set(CPACK_NSIS_EXTRA_UNINSTALL_COMMANDS
    "DeleteRegValue HKCU 'Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Run' 'Fenbridge'")

# Linux: Debian's Qt and QCoro runtime packages, as the binary links them (dpkg-shlibdeps),
# and the platform plugins Qt loads at run time.
set(CPACK_DEBIAN_PACKAGE_NAME "fenbridge")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "misc")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins")
# The log's face, when it is there.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-jetbrains-mono")

# macOS: the bundle in a disk image, dragged to Applications.
set(CPACK_DMG_VOLUME_NAME "Fenbridge")

include(CPack)
