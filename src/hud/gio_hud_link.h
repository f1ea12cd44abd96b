// The HUD link on GIO: each link spawns the helper program with GSubprocess,
// hands it one end of a socketpair as file descriptor 3, and speaks the
// framed protocol over the other. The helper dies with the program (parent
// death signal) and ends when its connection closes.
#pragma once

#include <filesystem>

#include "hud/hud_link.h"

namespace kesh {

// The factory of links to the helper at `helper`.
HudLinkFactory makeGioHudLinkFactory(std::filesystem::path helper);

// Where the helper lives below an installation (or the build tree).
std::filesystem::path hudHelperPath(const std::filesystem::path& prefix);

}  // namespace kesh
