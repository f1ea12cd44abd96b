#include "login/desktop_exec.h"

namespace kesh {

// Quoting every argument, not only those with a reserved character, keeps one
// rule for all paths; the rules allow it.
std::string quoteExecArgument(std::string_view argument) {
  std::string quoted = "\"";
  for (char c : argument) {
    switch (c) {
      case '"':
      case '`':
      case '$':
      case '\\':
        quoted += '\\';
        quoted += c;
        break;
      case '%':
        quoted += "%%";
        break;
      default:
        quoted += c;
    }
  }
  quoted += '"';
  return quoted;
}

}  // namespace kesh
