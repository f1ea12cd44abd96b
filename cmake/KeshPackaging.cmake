# The two packages of the installation tree, made by CPack (scripts/package):
#   kesh-volume_<version>_<arch>.deb              installed under /usr
#   KeshVolume-<version>-linux-<processor>.tar.gz the same tree under one top
#                                                 folder, runnable wherever it
#                                                 is unpacked (the in-app update
#                                                 downloads this archive)
# The program, the launcher and kesh-volume-ctl find each other and their
# resources relative to their own executables, so one installation serves both.
# The archive is the file the in-app update downloads: its name is the one the
# update settings look for (KESH_UPDATE_ARTIFACT, "-linux-<processor>.tar.gz").
if(KESH_UPDATE_ARTIFACT MATCHES "^(.+)\\.tar\\.gz$")
  set(KESH_ARCHIVE_NAME KeshVolume-${PROJECT_VERSION}${CMAKE_MATCH_1})
else()
  message(FATAL_ERROR "KESH_UPDATE_ARTIFACT (${KESH_UPDATE_ARTIFACT}) must end in .tar.gz, "
                      "the kind of archive CPack makes")
endif()

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME kesh-volume)
set(CPACK_PACKAGE_VENDOR Quorbel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "KeshVolume team <kesh-volume@quorbel.com>")
set(CPACK_PACKAGE_HOMEPAGE_URL https://www.quorbel.com/kesh-volume/)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "volume keys with an animated on-screen display")
set(CPACK_PACKAGE_FILE_NAME ${KESH_ARCHIVE_NAME})
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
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

# Everything the installation takes from the build (the rest comes from the
# source tree), so a packaging build need not build the tests and benchmarks.
add_custom_target(kesh_installed)
add_dependencies(kesh_installed kesh-volume kesh-volume-ctl kesh-volume-launcher)
