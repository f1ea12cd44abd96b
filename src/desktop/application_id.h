// The program's application id: its bus name, the name of its desktop entry
// and icon, and the id its windows carry (X11 WM_CLASS, Wayland app_id), so
// that the desktop shows every window under the entry's name and icon.
#pragma once

namespace kesh {

inline constexpr const char* kApplicationId = "com.quorbel.keshvolume";

}  // namespace kesh
