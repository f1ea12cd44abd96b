// ReleaseDownload against the loopback HTTPS server: the verified
// file lands under its final name and never over another file; every refusal
// and every cancel leaves the folder as it was.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>
#include <vector>

#include "support/loopback_https_server.h"
#include "support/temporary_folder.h"
#include "update/release_download.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::readBytes;
using testing::writeBytes;

// The same constant is the route key in serveRelease() and the tail of the URL in request(), so
// the two must stay one value or the server would have no answer for the download. Its last
// segment is kName, the name the finished file is expected to get.
constexpr const char* kPath = "/kesh-volume/releases/KeshVolume-0.3.0-linux-x86_64.tar.gz";
constexpr const char* kName = "KeshVolume-0.3.0-linux-x86_64.tar.gz";

// Gives the digest as lowercase hex, two characters per byte, so the 32 bytes of SHA-256 become 64
// characters.
std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  // The high four bits come first: a byte of 0x5a adds "5a". The digest must stay unsigned char,
  // since a negative char shifted right would index before the table.
  for (unsigned i = 0; i < length; ++i) text += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return text;
}

// The fixed seed gives the same bytes in every run, so a failure can be repeated. Two calls with
// different sizes share their beginning.
std::string randomBytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before a test compares them
  // with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// What one download reported.
struct Outcome {
  // Empty until a completion arrives; then it holds either the final path or the error. Tests
  // therefore unwrap twice, as in **o.result.
  std::optional<Expected<fs::path, DownloadError>> result;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  // Counts past the first completion too, so a second one shows up as 2 instead of being lost.
  int completions = 0;
  bool completedOnCallerThread = false;
  std::chrono::steady_clock::duration took{};
};

class ReleaseDownloadTest : public ::testing::Test {
 protected:
  // The server's working folder, which also holds the body files. It is separate from folder_,
  // where downloads land, so a listing of folder_ shows nothing that the tests put here.
  static inline fs::path dir;
  static inline std::unique_ptr<test::LoopbackHttpsServer> server;

  // One server for the suite; each test says what it answers.
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/kesh-download-test.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so the pattern has to be a writable
    // array and not a string literal.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    server = std::make_unique<test::LoopbackHttpsServer>(dir);
    ASSERT_TRUE(server->running()) << server->error();
  }
  static void TearDownTestSuite() {
    // The server goes first, so that its folder is not deleted while it still runs there.
    server.reset();
    fs::remove_all(dir);
  }

  // The server answers the release's path with `route` from now on.
  static void serveRelease(const json& route) {
    server->answer({{"mode", "routes"}, {"routes", {{kPath, route}}}});
  }
  // A body file for the server.
  static std::string bodyFile(const std::string& name, const std::string& bytes) {
    writeBytes(dir / name, bytes);
    return (dir / name).string();
  }

  // Size and digest come from the bytes the test expects, not from what the server sends. A test
  // provokes a mismatch by serving a different body or by editing the returned request.
  DownloadRequest request(const std::string& bytes) const {
    return {std::string("https://127.0.0.1") + kPath, sha256(bytes),
            static_cast<std::int64_t>(bytes.size()), folder_.path()};
  }

  // Runs one download to its end; `whileRunning` gets the download and the
  // first progress report's promise, for a cancel.
  static Outcome download(DownloadRequest request, TransferLimits limits = {},
                          const std::function<void(std::unique_ptr<ReleaseDownload>&,
                                                   std::future<void>&)>& whileRunning = nullptr) {
    // The state is shared because both callbacks run on another thread and copy these pointers, so
    // it lives as long as either callback does.
    auto outcome = std::make_shared<Outcome>();
    auto mutex = std::make_shared<std::mutex>();
    auto done = std::make_shared<std::promise<void>>();
    auto firstData = std::make_shared<std::promise<void>>();
    // Both futures are taken before the download is built, as its callbacks may fire as soon as it
    // exists.
    std::future<void> finished = done->get_future(), started = firstData->get_future();
    const auto caller = std::this_thread::get_id();
    const auto start = std::chrono::steady_clock::now();
    auto d = std::make_unique<ReleaseDownload>(
        std::move(request),
        [=](std::int64_t received, std::int64_t total) {
          std::lock_guard lock(*mutex);
          // Only the first report sets the promise, because setting it again would throw. The list
          // being empty marks that first report, so this test has to come before the append.
          if (outcome->progress.empty()) firstData->set_value();
          outcome->progress.emplace_back(received, total);
        },
        [=](Expected<fs::path, DownloadError> result) {
          std::lock_guard lock(*mutex);
          outcome->completedOnCallerThread = std::this_thread::get_id() == caller;
          // The result and the time are taken from the first completion. A later one is still
          // counted but must not touch the promise, which can be set once.
          if (++outcome->completions == 1) {
            outcome->result = std::move(result);
            outcome->took = std::chrono::steady_clock::now() - start;
            done->set_value();
          }
        },
        limits);
    // The callback gets the owning pointer itself, so a test can destroy the download as well as
    // cancel it.
    if (whileRunning) whileRunning(d, started);
    // A missing completion is recorded as a failure after 30 seconds instead of hanging the suite.
    // ASSERT_EQ cannot be used here because the function returns a value.
    EXPECT_EQ(finished.wait_for(30s), std::future_status::ready) << "no completion";
    // Destroying the download before the outcome is copied lets a stray completion from the
    // destructor be counted. If whileRunning already destroyed it, this does nothing.
    d.reset();
    std::lock_guard lock(*mutex);
    return *outcome;
  }

  // Made anew for each test, since googletest builds a fresh fixture object per test. The cases
  // inside one test share it.
  testing::TemporaryFolder folder_;
};

TEST_F(ReleaseDownloadTest, AVerifiedFileLandsUnderItsNameWithItsExactBytes) {
  const std::string bytes = randomBytes(3 << 20);
  serveRelease({{"mode", "body"}, {"body", bodyFile("release", bytes)}});
  Outcome o = download(request(bytes));

  ASSERT_TRUE(o.result && o.result->has_value()) << (*o.result).error().message;
  EXPECT_EQ(**o.result, folder_.path() / kName);
  EXPECT_EQ(listing(folder_.path()), std::vector<std::string>{kName});
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(readBytes(folder_.path() / kName) == bytes);
  struct stat st {};
  ASSERT_EQ(stat((folder_.path() / kName).c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, which must be exactly read and
  // write for the owner and read for the rest.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(o.completions, 1);
  EXPECT_FALSE(o.completedOnCallerThread);

  // Progress rises to the whole size, a few times a second rather than per read.
  ASSERT_FALSE(o.progress.empty());
  EXPECT_EQ(o.progress.back(),
            std::make_pair(std::int64_t(bytes.size()), std::int64_t(bytes.size())));
  // Strictly rising, so two reports with the same count fail as well.
  for (std::size_t i = 1; i < o.progress.size(); ++i)
    EXPECT_LT(o.progress[i - 1].first, o.progress[i].first);
  // Allows one report per full 50 ms plus two. A download that took 120 ms gives 120 / 50 = 2, so
  // up to 4 reports pass.
  EXPECT_LE(o.progress.size(), static_cast<std::size_t>(o.took / 50ms) + 2);
}

TEST_F(ReleaseDownloadTest, AnExistingFileIsKeptAndTheDownloadTakesTheNextNumber) {
  const std::string bytes = randomBytes(100000);
  serveRelease({{"mode", "body"}, {"body", bodyFile("release", bytes)}});
  writeBytes(folder_.path() / kName, "mine");
  writeBytes(folder_.path() / "KeshVolume-0.3.0-linux-x86_64 (1).tar.gz", "mine too");

  Outcome o = download(request(bytes));
  ASSERT_TRUE(o.result && o.result->has_value()) << (*o.result).error().message;
  // Both the plain name and number 1 are taken, so 2 is the first free one. The number goes before
  // the whole ".tar.gz", not between ".tar" and ".gz".
  const fs::path expected = folder_.path() / "KeshVolume-0.3.0-linux-x86_64 (2).tar.gz";
  EXPECT_EQ(**o.result, expected);
  EXPECT_EQ(readBytes(folder_.path() / kName), "mine");
  EXPECT_EQ(readBytes(folder_.path() / "KeshVolume-0.3.0-linux-x86_64 (1).tar.gz"), "mine too");
  EXPECT_TRUE(readBytes(expected) == bytes);
  // Two old files and the new one: a leftover partial file would make it four.
  EXPECT_EQ(listing(folder_.path()).size(), 3u);
}

// Each refusal ends with its kind, one completion, and the folder as it was
// (no partial file either).
TEST_F(ReleaseDownloadTest, RefusalsLeaveNothingBehind) {
  const std::string bytes = randomBytes(200000);
  const std::string release = bodyFile("release", bytes);
  const std::string shorter = bodyFile("shorter", bytes.substr(0, 150000));
  std::string otherBytes = bytes;
  // Flipping one bit keeps the size at 200000 bytes, so the digest is what tells this body from
  // the right one.
  otherBytes[0] ^= 1;
  const std::string other = bodyFile("other", otherBytes);
  // `change` edits the request after it was built from the right bytes, and `limits` replaces the
  // default time limits. Cases that leave them out differ in the server's answer alone.
  struct Case {
    const char* what;
    json route;
    DownloadFailure kind;
    std::function<void(DownloadRequest&)> change = nullptr;
    TransferLimits limits = {};
  };
  // The request announces 200000 bytes unless a case changes it. "%2e%2e" is ".." percent-encoded,
  // so that URL ends in a parent folder and not in a file name. For the missing folder the final
  // listing must still be empty, which also means the folder was not created. The stall case has a
  // 1 s limit without data, well inside its 20 s total.
  const Case cases[] = {
      {"other bytes of the same size",
       {{"mode", "body"}, {"body", other}},
       DownloadFailure::digestMismatch},
      {"more than announced, with a length saying so",
       {{"mode", "oversize"}, {"body", release}, {"extra", 1}},
       DownloadFailure::tooLarge},
      {"more than announced, without a length",
       {{"mode", "oversize"}, {"body", release}, {"length", "none"}, {"extra", 300000}},
       DownloadFailure::tooLarge},
      {"a shorter body, its length saying so",
       {{"mode", "body"}, {"body", shorter}},
       DownloadFailure::sizeMismatch},
      {"a shorter body, chunked",
       {{"mode", "chunked"}, {"body", shorter}},
       DownloadFailure::sizeMismatch},
      {"a redirect",
       {{"mode", "redirect"}, {"location", std::string("https://127.0.0.1/elsewhere/") + kName}},
       DownloadFailure::refused},
      {"a status other than 200", {{"mode", "status"}, {"status", 404}}, DownloadFailure::refused},
      {"plain http",
       {{"mode", "body"}, {"body", release}},
       DownloadFailure::refused,
       [](DownloadRequest& r) { r.url.replace(0, 5, "http"); }},
      {"a URL naming no file",
       {{"mode", "body"}, {"body", release}},
       DownloadFailure::refused,
       [](DownloadRequest& r) { r.url = "https://127.0.0.1/kesh-volume/releases/%2e%2e"; }},
      {"a missing folder",
       {{"mode", "body"}, {"body", release}},
       DownloadFailure::file,
       [](DownloadRequest& r) { r.folder /= "missing"; }},
      {"a stall",
       {{"mode", "stall"}},
       DownloadFailure::transfer,
       [](DownloadRequest& r) { r.size = 1000; },
       TransferLimits{1s, 20s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    serveRelease(c.route);
    DownloadRequest r = request(bytes);
    // Calling an empty std::function throws, so cases without a change are skipped here.
    if (c.change) c.change(r);
    Outcome o = download(r, c.limits);
    ASSERT_TRUE(o.result);
    ASSERT_FALSE(o.result->has_value());
    EXPECT_EQ(o.result->error().kind, c.kind) << o.result->error().message;
    EXPECT_EQ(o.completions, 1);
    // The cases share folder_, so a file left by one of them would also fail those after it.
    EXPECT_EQ(listing(folder_.path()), std::vector<std::string>{});
  }
}

TEST_F(ReleaseDownloadTest, CancelOrDestructionDuringATransferLeavesNothing) {
  const std::string bytes = randomBytes(1 << 20);
  // The body is sixteen times the rate value, which leaves most of it unsent when the first
  // progress report comes.
  serveRelease({{"mode", "slow"}, {"body", bodyFile("release", bytes)}, {"rate", 65536}});
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
    Outcome o = download(request(bytes), {},
                         [&](std::unique_ptr<ReleaseDownload>& d, std::future<void>& started) {
                           // Waiting for the first report makes sure that the cancel hits a
                           // running transfer and not one still connecting. A failed ASSERT here
                           // leaves only the lambda; download() still waits for the completion.
                           ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
                           if (destroy)
                             d.reset();
                           else
                             d->cancel();
                         });
    ASSERT_TRUE(o.result);
    ASSERT_FALSE(o.result->has_value());
    EXPECT_EQ(o.result->error().kind, DownloadFailure::cancelled);
    EXPECT_EQ(o.completions, 1);
    // The last report stays below 1048576 bytes, which shows the transfer was cut short and not
    // merely discarded at its end.
    EXPECT_LT(o.progress.back().first, std::int64_t(bytes.size()));
    EXPECT_EQ(listing(folder_.path()), std::vector<std::string>{});
  }
}

TEST_F(ReleaseDownloadTest, ACancelAfterTheCompletionChangesNothing) {
  const std::string bytes = randomBytes(1000);
  serveRelease({{"mode", "body"}, {"body", bodyFile("release", bytes)}});
  Outcome o = download(request(bytes), {},
                       [](std::unique_ptr<ReleaseDownload>& d, std::future<void>& started) {
                         started.wait();
                         // The first progress report comes before the completion, so the pause
                         // gives 1000 bytes time to be checked and put in place before the cancel.
                         std::this_thread::sleep_for(500ms);
                         d->cancel();
                       });
  ASSERT_TRUE(o.result && o.result->has_value());
  // A cancel that comes too late must neither report a second time nor, as the next check shows,
  // remove the finished file.
  EXPECT_EQ(o.completions, 1);
  EXPECT_TRUE(readBytes(**o.result) == bytes);
}

// A completion that drops the download (rather than moving to another thread
// first) must not make the download thread join itself.
TEST_F(ReleaseDownloadTest, TheCompletionMayDestroyTheDownload) {
  const std::string bytes = randomBytes(1000);
  serveRelease({{"mode", "body"}, {"body", bodyFile("release", bytes)}});
  std::unique_ptr<ReleaseDownload> d;
  // `assigned` holds the completion back until d has its value. Without it a quick completion
  // could reset a still empty d, and the assignment would then keep the download alive.
  std::promise<void> assigned, destroyed;
  std::shared_future<void> ready = assigned.get_future().share();
  std::optional<Expected<fs::path, DownloadError>> result;
  d = std::make_unique<ReleaseDownload>(request(bytes), nullptr,
                                        [&](Expected<fs::path, DownloadError> r) {
                                          ready.wait();
                                          // The result is stored before the download is destroyed,
                                          // and the promise is set after both. The test thread
                                          // reads `result` only once that promise is ready, so it
                                          // needs no lock.
                                          result = std::move(r);
                                          d.reset();
                                          destroyed.set_value();
                                        });
  assigned.set_value();
  // If the destructor blocked on its own thread, the promise would stay unset and this wait would
  // fail after 30 seconds.
  ASSERT_EQ(destroyed.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(result && result->has_value());
  EXPECT_TRUE(readBytes(**result) == bytes);
}

}  // namespace
}  // namespace kesh
