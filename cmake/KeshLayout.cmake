# The build folder holds the same tree as an installation, so the program runs
# uninstalled and finds everything relative to its executable:
#   bin/kesh-volume
#   libexec/kesh-volume/kesh-volume-hud               the HUD process
#   libexec/kesh-volume/LoginItems/kesh-volume-launcher
#   share/kesh-volume/            page resources and icons
#   share/applications/           the desktop entry
set(KESH_STAGE_DIR ${CMAKE_BINARY_DIR})
set(KESH_STAGE_BIN ${KESH_STAGE_DIR}/bin)
set(KESH_STAGE_LIBEXEC ${KESH_STAGE_DIR}/libexec/kesh-volume)
set(KESH_STAGE_LOGINITEMS ${KESH_STAGE_LIBEXEC}/LoginItems)
set(KESH_STAGE_DATA ${KESH_STAGE_DIR}/share/kesh-volume)
set(KESH_STAGE_APPLICATIONS ${KESH_STAGE_DIR}/share/applications)
set(KESH_INSTALL_LIBEXEC ${CMAKE_INSTALL_LIBEXECDIR}/kesh-volume)
set(KESH_INSTALL_LOGINITEMS ${KESH_INSTALL_LIBEXEC}/LoginItems)
set(KESH_INSTALL_DATA ${CMAKE_INSTALL_DATADIR}/kesh-volume)
set(KESH_INSTALL_APPLICATIONS ${CMAKE_INSTALL_DATADIR}/applications)
file(MAKE_DIRECTORY ${KESH_STAGE_BIN} ${KESH_STAGE_LOGINITEMS} ${KESH_STAGE_DATA} ${KESH_STAGE_APPLICATIONS})

# Test and tool executables stay out of the installation tree.
set(KESH_TEST_BIN ${CMAKE_BINARY_DIR}/tests-bin)

# kesh_stage_data(<target> FILES ... [DESTINATION <sub>]) copies data files
# into share/kesh-volume of the build tree and installs them alongside.
function(kesh_stage_data target)
  cmake_parse_arguments(ARG "" "DESTINATION" "FILES" ${ARGN})
  set(outs)
  foreach(f IN LISTS ARG_FILES)
    get_filename_component(name ${f} NAME)
    set(dest ${KESH_STAGE_DATA})
    if(ARG_DESTINATION)
      set(dest ${KESH_STAGE_DATA}/${ARG_DESTINATION})
    endif()
    add_custom_command(OUTPUT ${dest}/${name}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dest}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${dest}/${name}
      DEPENDS ${f} VERBATIM)
    list(APPEND outs ${dest}/${name})
    install(FILES ${f} DESTINATION ${KESH_INSTALL_DATA}/${ARG_DESTINATION})
  endforeach()
  add_custom_target(${target} ALL DEPENDS ${outs})
endfunction()
