// Shell commands for tests that run inside a harness session: the tree the
// session was given, and a command's exit status and standard output.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace kesh::test {

// KESH_TEST_TREE: the installation-shaped folder the session uses (or its copy).
inline std::filesystem::path sessionTree() {
  const char* t = std::getenv("KESH_TEST_TREE");
  return t && *t ? std::filesystem::path(t) : std::filesystem::path();
}

struct CommandResult {
  int status = -1;  // the exit status, or -1 when it did not exit normally
  std::string out;
};

inline CommandResult runCommand(const std::string& command) {
  CommandResult r;
  int status = -1;
  {
    auto close = [&status](FILE* f) { status = pclose(f); };
    std::unique_ptr<FILE, decltype(close)> pipe(popen(command.c_str(), "r"), close);
    if (!pipe) return r;
    char buf[4096];
    while (fgets(buf, sizeof buf, pipe.get())) r.out += buf;
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace kesh::test
