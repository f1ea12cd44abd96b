# Volume key capture: the interception rules against a fake tap, and the X11
# grabber against Xvfb with XTest key injection (openbox gives the focus).
kesh_unit_test(volume_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/volume_keys_test.cpp
  LIBS kesh_volume_keys)
kesh_integration_test(x11_key_grabber_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_key_grabber_test.cpp
  LIBS kesh_volume_x11 PkgConfig::X11
  HARNESS_ARGS --wm
  TIMEOUT 180)

# The GlobalShortcuts portal tap against a stand-in portal on the private bus.
if(NOT KESH_UNIT_ONLY)
  add_library(kesh_test_shortcuts_portal STATIC ${CMAKE_CURRENT_LIST_DIR}/fake_shortcuts_portal.cpp)
  target_include_directories(kesh_test_shortcuts_portal PUBLIC ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(kesh_test_shortcuts_portal PUBLIC kesh_desktop PkgConfig::GLIB GTest::gtest)
  kesh_integration_test(portal_global_shortcuts_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/portal_global_shortcuts_test.cpp
    LIBS kesh_volume_portal kesh_test_shortcuts_portal
    TIMEOUT 120)
endif()
