// A child process that a test or benchmark starts, with its output in a file
// of its own, ended (SIGTERM, then SIGKILL after 10 s) and reaped when the
// object goes; how it ended and the end of its output for failure messages.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kesh::test {

class SpawnedProcess {
 public:
  SpawnedProcess() = default;
  ~SpawnedProcess() { stop(); }
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  // Starts `argv` (argv[0] a path) with this process's environment, its
  // standard output and error going to `log`; the reason when it cannot.
  std::optional<std::string> start(const std::vector<std::string>& argv,
                                   const std::filesystem::path& log) {
    stop();
    log_ = log;
    status_.reset();
    struct FileActions {
      posix_spawn_file_actions_t actions;
      FileActions() { posix_spawn_file_actions_init(&actions); }
      ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    } fa;
    posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa.actions, STDOUT_FILENO, STDERR_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (const int e =
            posix_spawn(&pid_, argv.at(0).c_str(), &fa.actions, nullptr, args.data(), environ)) {
      pid_ = 0;
      return "cannot start " + argv.at(0) + ": " + std::strerror(e);
    }
    return std::nullopt;
  }

  pid_t pid() const { return pid_; }

  // Whether it has ended (reaped here); false before any start.
  bool ended() {
    if (pid_ <= 0) return false;
    int raw = 0;
    if (!status_ && waitpid(pid_, &raw, WNOHANG) == pid_) status_ = raw;
    return status_.has_value();
  }

  // Ends it with SIGTERM (SIGKILL after 10 s); whether it ended on SIGTERM.
  bool stop() {
    if (pid_ <= 0 || ended()) return true;
    kill(pid_, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (ended()) return true;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    status_ = 0;
    return false;
  }

  // What it wrote so far.
  std::string output() const {
    std::ifstream in(log_);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  // How it ended, and its last lines of output.
  std::string howItEnded() {
    std::ostringstream out;
    if (!ended())
      out << "it still runs";
    else if (WIFSIGNALED(*status_))
      out << "it died of signal " << WTERMSIG(*status_) << " (" << strsignal(WTERMSIG(*status_))
          << ")";
    else
      out << "it exited with status " << WEXITSTATUS(*status_);
    std::istringstream text(output());
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);)
      if (!line.empty()) lines.push_back(line);
    out << "; its last words:";
    for (std::size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i)
      out << "\n  " << lines[i];
    return out.str();
  }

 private:
  pid_t pid_ = 0;
  std::optional<int> status_;
  std::filesystem::path log_;
};

}  // namespace kesh::test
