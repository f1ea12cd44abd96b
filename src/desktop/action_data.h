// What kesh-volume-ctl and the program agree on beyond GApplication's own
// action interface: the platform-data key of an action call that carries when
// the command started (g_get_monotonic_time(), an int64 of microseconds, the
// same clock in every process of the machine).
#pragma once

namespace kesh {

inline constexpr const char* kActionStartedAtKey = "kesh-volume-ctl-started-at";

}  // namespace kesh
