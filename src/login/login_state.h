// The start-at-login state as the menu and the welcome window show it.
#pragma once

namespace kesh {

enum class LoginState { off = 0, on = 1, needsApproval = 2 };

}  // namespace kesh
