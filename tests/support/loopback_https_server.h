// The update tests' loopback HTTPS server (https_server.py on 127.0.0.1:443)
// with a test certificate authority of its own, which the process trusts
// through SSL_CERT_FILE. Needs root for the port and KESH_SOURCE_DIR for the
// script. For tests and benchmarks.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace kesh::test {

class LoopbackHttpsServer {
 public:
  // Makes the authority and a certificate for 127.0.0.1 in `folder`, points
  // SSL_CERT_FILE at the authority and starts the server, which answers 404
  // until told otherwise. While another run holds the port the server waits
  // its turn, up to `wait`. See error() when running() is false. A benchmark
  // may have the server run at nice 19 (`niced`), as the stand-in for a remote
  // host whose work is not on this machine.
  explicit LoopbackHttpsServer(std::filesystem::path folder,
                               std::chrono::seconds wait = std::chrono::seconds(150),
                               bool niced = false)
      : folder_(std::move(folder)) {
    std::ofstream(folder_ / "san.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    const std::string in = "cd '" + folder_.string() + "' && ";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ";
    for (const std::string& command : {
             in + "openssl req -x509" + ec +
                 "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Kesh Test CA' 2>/dev/null",
             in + "openssl req" + ec +
                 "-keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null",
             in + "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
                  "-out server.pem -days 2 -extfile san.ext 2>/dev/null",
         })
      if (std::system(command.c_str()) != 0) {
        error_ = "failed: " + command;
        return;
      }
    setenv("SSL_CERT_FILE", caFile().c_str(), 1);
    answer({{"mode", "status"}, {"status", 404}});
    std::filesystem::remove(folder_ / "ready");
    pid_ = fork();
    if (pid_ < 0) {
      error_ = "cannot fork";
      return;
    }
    if (pid_ == 0) {
      // Ends with the test even when it crashes, so port 443 is not left taken.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      errno = 0;
      if (niced && nice(19) == -1 && errno != 0) _exit(126);
      execlp("python3", "python3", KESH_SOURCE_DIR "/tests/update/https_server.py",
             (folder_ / "server.pem").c_str(), (folder_ / "server.key").c_str(), folder_.c_str(),
             nullptr);
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!std::filesystem::exists(folder_ / "ready")) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "the loopback server ended (see its output)";
        return;
      }
      if (std::chrono::steady_clock::now() > until) {
        error_ = "the loopback server did not start listening";
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~LoopbackHttpsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  bool running() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // Every request from now on is answered by `mode` (see https_server.py).
  // Replaced whole, so a request never reads half of it.
  void answer(const nlohmann::json& mode) const {
    std::ofstream(folder_ / "mode.json.new", std::ios::trunc) << mode.dump();
    std::filesystem::rename(folder_ / "mode.json.new", folder_ / "mode.json");
  }

  std::filesystem::path caFile() const { return folder_ / "ca.pem"; }
  // Where the certificates, the mode and the request log live; bodies may go
  // here too.
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace kesh::test
