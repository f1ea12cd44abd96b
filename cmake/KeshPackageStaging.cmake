# Runs in CPack after the installation tree is staged and before it is packed
# (CPACK_PRE_BUILD_SCRIPTS), once per generator.
set(root ${CPACK_TEMPORARY_INSTALL_DIRECTORY})

# Folders that the installation made outside install() (the D-Bus service's,
# the documentation's below) follow the builder's umask; packages want 0755
# folders and no file writable by group or others.
function(kesh_normalise_permissions)
  execute_process(COMMAND find ${root} -type d -exec chmod 0755 {} +
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND find ${root} -type f -perm /022 -exec chmod go-w {} +
                  COMMAND_ERROR_IS_FATAL ANY)
endfunction()

if(CPACK_GENERATOR STREQUAL "DEB")
  set(usr ${root}/usr)
  # A build of the archive packs the Debian package with the program built
  # with the Debian package's update settings.
  if(DEFINED CPACK_KESH_DEB_PROGRAM)
    file(COPY_FILE ${CPACK_KESH_DEB_PROGRAM} ${usr}/bin/kesh-volume)
    execute_process(COMMAND ${CPACK_KESH_STRIP} ${usr}/bin/kesh-volume RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "strip ${usr}/bin/kesh-volume failed")
    endif()
  endif()
  # Debian keeps manual pages and the changelog gzip-compressed, without a
  # time stamp in the header so that the package builds reproducibly.
  file(GLOB pages ${usr}/share/man/man*/*.[0-9])
  foreach(page IN LISTS pages)
    execute_process(COMMAND gzip -9nf ${page} RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed")
    endif()
  endforeach()
  set(doc ${usr}/share/doc/kesh-volume)
  file(MAKE_DIRECTORY ${doc})
  file(COPY ${CPACK_KESH_PACKAGE_DOCS}/copyright DESTINATION ${doc}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  execute_process(COMMAND gzip -9n -c ${CPACK_KESH_PACKAGE_DOCS}/changelog
                  OUTPUT_FILE ${doc}/changelog.gz RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip changelog failed")
  endif()
  file(CHMOD ${doc}/changelog.gz PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
else()
  # The D-Bus service file names the program by an absolute path, which an
  # archive unpacked anywhere cannot know; kesh-volume-ctl starts the program
  # without it.
  file(REMOVE_RECURSE ${root}/share/dbus-1)
endif()
kesh_normalise_permissions()
