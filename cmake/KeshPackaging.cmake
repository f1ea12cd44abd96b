# The packages of the installation tree, made by CPack (scripts/package):
#   the Debian package                       installed under /usr
#   KeshVolume-<version><KESH_ARCHIVE_SUFFIX> the same tree under one top
#                                            folder, runnable wherever it is
#                                            unpacked
# The program, the launcher and kesh-volume-ctl find each other and their
# resources relative to their own executables, so one installation serves both.
#
# The in-app update downloads "KeshVolume-" + version + KESH_UPDATE_ARTIFACT
# and installs it the way the running program was installed, so a build that
# checks for updates makes only the package its settings can update:
#   KESH_UPDATE_ARTIFACT ends in .deb     the Debian package, named like that
#                                         download (scripts/package configures
#                                         linux-<processor>-deb and
#                                         -linux-<processor>.deb)
#   KESH_UPDATE_ARTIFACT ends in .tar.gz  the archive (the default settings)
#                                         and the Debian package, whose program
#                                         is kesh-volume-deb (KESH_DEB_UPDATE_*)
#   any other artifact (another platform's release, as macOS's .dmg): none.
# A build without update checks (a distribution's) makes both, the Debian
# package under Debian's own name kesh-volume_<version>_<arch>.deb.
# Only the settings library (src/update) sees the update settings, so the
# Debian package's own program costs one file and one link.
set(KESH_ARCHIVE_SUFFIX "-linux-${CMAKE_SYSTEM_PROCESSOR}.tar.gz" CACHE STRING
    "End of the relocatable archive's file name, after \"KeshVolume-\" and the version")
if(KESH_ARCHIVE_SUFFIX MATCHES "^(.*)\\.tar\\.gz$")
  set(KESH_ARCHIVE_NAME KeshVolume-${PROJECT_VERSION}${CMAKE_MATCH_1})
else()
  message(FATAL_ERROR "KESH_ARCHIVE_SUFFIX (${KESH_ARCHIVE_SUFFIX}) must end in .tar.gz, "
                      "the kind of archive CPack makes")
endif()

# Everything the installation takes from the build (the rest comes from the
# source tree), so a packaging build need not build the tests and benchmarks.
add_custom_target(kesh_installed)
add_dependencies(kesh_installed kesh-volume kesh-volume-ctl kesh-volume-launcher)

if(NOT KESH_UPDATE_CHECKS)
  set(KESH_PACKAGE_GENERATORS DEB TGZ)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
elseif(KESH_UPDATE_ARTIFACT MATCHES "\\.deb$")
  set(KESH_PACKAGE_GENERATORS DEB)
  set(CPACK_DEBIAN_FILE_NAME KeshVolume-${PROJECT_VERSION}${KESH_UPDATE_ARTIFACT})
elseif(KESH_UPDATE_ARTIFACT MATCHES "\\.tar\\.gz$")
  # The Debian package too, with its own build of the program (kesh-volume-deb,
  # the Debian package's update settings), which is all that differs.
  set(KESH_PACKAGE_GENERATORS TGZ DEB)
  set(CPACK_DEBIAN_FILE_NAME KeshVolume-${PROJECT_VERSION}${KESH_DEB_UPDATE_ARTIFACT})
  set(CPACK_KESH_DEB_PROGRAM ${CMAKE_BINARY_DIR}/package-programs/kesh-volume)
  set(CPACK_KESH_STRIP ${CMAKE_STRIP})
  add_dependencies(kesh_installed kesh-volume-deb)
  if(NOT KESH_UPDATE_ARTIFACT STREQUAL KESH_ARCHIVE_SUFFIX)
    message(WARNING "The update looks for KeshVolume-<version>${KESH_UPDATE_ARTIFACT}; "
                    "this build's archive is ${KESH_ARCHIVE_NAME}.tar.gz (KESH_ARCHIVE_SUFFIX)")
  endif()
else()
  set(KESH_PACKAGE_GENERATORS "")
  message(STATUS "No Linux package of this build updates itself with "
                 "${KESH_UPDATE_ARTIFACT}: CPack makes none")
  # Nor from an earlier configuration of this folder.
  file(REMOVE ${CMAKE_BINARY_DIR}/CPackConfig.cmake ${CMAKE_BINARY_DIR}/CPackSourceConfig.cmake)
  return()
endif()

set(CPACK_GENERATOR ${KESH_PACKAGE_GENERATORS})
set(CPACK_PACKAGE_NAME kesh-volume)
set(CPACK_PACKAGE_VENDOR Quorbel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KeshVolume team <kesh-volume@quorbel.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://www.quorbel.com/kesh-volume/)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "volume keys with an animated on-screen display")
set(CPACK_PACKAGE_FILE_NAME ${KESH_ARCHIVE_NAME})
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_PACKAGE_NAME kesh-volume)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The extended description, below the synopsis (the summary above).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION [=[KeshVolume takes over the keyboard's volume keys for the whole desktop
session. It steps the default audio output's volume and mute itself
(PulseAudio or PipeWire) and shows its own small panel under the pointer,
in which an animated HTML scene shows the level and offers a slider. Two
scenes are built in and single-file HTML scenes can be imported. A tray
item with its menu, a first-use window, start at login and a signed update
check come with it. On Wayland compositors that bind the keys themselves,
kesh-volume-ctl is the command to bind them to.]=])

# Per generator: the Debian package installs under /usr with its Debian
# documentation and compressed manual pages; the archive is relocatable.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/KeshPackageGenerator.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/KeshPackageStaging.cmake)
set(CPACK_KESH_PACKAGE_DOCS ${PROJECT_SOURCE_DIR}/data/package)

include(CPack)
