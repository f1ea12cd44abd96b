// Processes by PID, read from /proc: whether one runs, what it runs, which
// ones descend from a process (the HUD process is the test's child, and
// WebKit's processes are that helper's children), and which libraries one maps.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kesh::test {

// Fields of /proc/PID/stat after the command name; empty once it is reaped.
inline std::vector<std::string> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;  // [0] state, [1] parent
}

// Running: neither reaped nor a zombie.
inline bool alive(pid_t pid) {
  const auto f = statFields(pid);
  return !f.empty() && f[0] != "Z";
}

// The file name of the program `pid` runs; "" once it has ended.
inline std::string programOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec)
      .filename()
      .string();
}

// The live processes below `root` (children, their children, ...), those
// running `program` only when it is given.
inline std::vector<pid_t> descendants(pid_t root, const std::string& program = "") {
  std::map<pid_t, pid_t> parentOf;
  std::error_code ec;
  for (std::filesystem::directory_iterator e("/proc", ec), end; !ec && e != end; e.increment(ec)) {
    const std::string name = e->path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto f = statFields(pid);
    if (f.size() < 2 || f[0] == "Z") continue;
    parentOf[pid] = std::stoi(f[1]);
  }
  std::vector<pid_t> found;
  for (const auto& [pid, parent] : parentOf) {
    bool below = false;
    for (pid_t up = parent; up > 1 && !below; up = parentOf.contains(up) ? parentOf[up] : 0)
      below = up == root;
    if (below && (program.empty() || programOf(pid) == program)) found.push_back(pid);
  }
  return found;
}

// Whether `pid` maps a file whose name contains `library` ("self" for this process).
inline bool mapsLibrary(const std::string& pid, const std::string& library) {
  std::ifstream maps("/proc/" + pid + "/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(library) != std::string::npos) return true;
  return false;
}

}  // namespace kesh::test
