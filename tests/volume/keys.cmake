# Volume key capture: the interception rules against a fake tap, and the X11
# grabber against Xvfb with XTest key injection (openbox gives the focus).
kesh_unit_test(volume_keys_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/volume_keys_test.cpp
  LIBS kesh_volume_keys)
kesh_integration_test(x11_key_grabber_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/x11_key_grabber_test.cpp
  LIBS kesh_volume_x11 PkgConfig::X11
  HARNESS_ARGS --wm
  TIMEOUT 180)
