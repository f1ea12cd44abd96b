// The update client and `kesh-volume --check-update` (its test build, with the
// loopback host and the build folder's test key) against a loopback HTTPS
// server whose certificate authority reaches them through SSL_CERT_FILE.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "support/loopback_https_server.h"
#include "test_signer.h"
#include "update/update_client.h"

namespace kesh {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A file that does not exist reads as an empty string, which lets requests() report no requests
// when there is no log.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
void writeFile(const fs::path& p, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is on file before the
  // next step uses it.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class UpdateCheck : public ::testing::Test {
 protected:
  static inline fs::path dir;
  static inline std::unique_ptr<test::TestSigner> signer;

  // The folder the loopback server works in, and the manifest signer, once
  // for the suite.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/kesh-update-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    signer =
        std::make_unique<test::TestSigner>(test::TestSigner::fromPemFile(KESH_TEST_SIGNING_KEY));
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }

  void SetUp() override {
    // The folder outlives each test, so the old log is removed to keep requests() to the current
    // one.
    fs::remove(dir / "requests.log");
    fs::remove(dir / "ready");
  }
  // Stops the server before the next SetUp clears files in the folder it works in.
  void TearDown() override { server_.reset(); }

  // The server answers with `mode` (see https_server.py) from now on.
  void serve(json mode, const std::string& body = "") {
    if (!body.empty()) {
      // The body is in place before the server is told to send it. With an empty body the mode
      // goes out without a "body" key.
      writeFile(dir / "body", body);
      mode["body"] = (dir / "body").string();
    }
    // The server starts at the first call, so a test that never calls serve() has nothing
    // listening. Later calls keep the server and change only its answer.
    if (!server_) {
      // Its own authority, which the program trusts through SSL_CERT_FILE.
      server_ = std::make_unique<test::LoopbackHttpsServer>(dir);
      ASSERT_TRUE(server_->running()) << server_->error();
    }
    server_->answer(mode);
  }

  static const UpdateSettings& settings() { return builtInUpdateSettings(); }
  static std::string manifest(const std::string& version, bool mirror = false) {
    json p = test::payload(version, settings());
    if (mirror) p["platforms"][settings().platform]["cdnUrl"] = mirrorUrl(version);
    return signer->manifest(p.dump());
  }
  static std::string primaryUrl(const std::string& version) {
    return test::primaryUrl(settings().vendorHost, version, test::kDigest, settings().artifact);
  }
  static std::string mirrorUrl(const std::string& version) {
    return test::mirrorUrl(settings().downloadHost, version, test::kDigest, settings().artifact);
  }
  // The exact line the program must print, including key order and the final newline. The
  // "current" value is fixed, so it has to change along with the version of the tested program.
  static std::string record(const std::string& latest, bool newer, const std::string& url) {
    std::string escaped;
    for (char c : url) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
    return "{\"current\":\"0.2.8\",\"latest\":\"" + latest + "\",\"sha256\":\"" +
           std::string(test::kDigest) +
           "\",\"signatureVerified\":true,\"updateAvailable\":" + (newer ? "true" : "false") +
           ",\"url\":\"" + escaped + "\"}\n";
  }
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir / "requests.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  struct Run {
    std::string out, err;
    int status = -1;
  };
  Run runProgram(const std::string& args = "--check-update", const std::string& wrapper = "",
                 const std::string& otherArgs = "") {
    // `exec` replaces the shell with the command, so a death by signal is seen as such and not as
    // an exit code made by the shell. The wrapper must end with a space, since none is added after
    // it.
    const std::string cmd = "exec " + wrapper + KESH_TESTHOSTS_PROGRAM " " + args + otherArgs +
                            " >" + (dir / "out").string() + " 2>" + (dir / "err").string();
    int raw = std::system(cmd.c_str());
    // Anything but a normal exit gives -1, which matches none of the expected codes.
    return {readFile(dir / "out"), readFile(dir / "err"), WIFEXITED(raw) ? WEXITSTATUS(raw) : -1};
  }

  // Turns a completion that never comes into a test failure after 30 seconds. The error returned
  // then is just a filler for the return type.
  static UpdateClient::Result await(std::future<UpdateClient::Result>& f) {
    if (f.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      return unexpected(UpdateFailure::invalidManifest);
    }
    return f.get();
  }
  // One check on `client`, its completion awaited (and checked to come on
  // another thread than the caller's).
  static UpdateClient::Result checkOnce(UpdateClient& client) {
    std::promise<UpdateClient::Result> done;
    auto f = done.get_future();
    // Taken here and copied into the callback, where get_id() names the thread that delivers the
    // result.
    const auto caller = std::this_thread::get_id();
    client.check([&done, caller](UpdateClient::Result r) {
      EXPECT_NE(std::this_thread::get_id(), caller);
      done.set_value(std::move(r));
    });
    return await(f);
  }
  // The libcurl code of a failed transfer, or -1 for any other outcome.
  static int transferCode(const UpdateClient::Result& r) {
    if (r) return -1;
    // The error is either a TransferError or an UpdateFailure; the second kind has no libcurl code
    // and gives -1.
    auto* t = std::get_if<TransferError>(&r.error());
    return t ? t->code : -1;
  }

  std::unique_ptr<test::LoopbackHttpsServer> server_;
};

const std::string kEndpointPath = "/kesh-volume/updates/stable.json";
const std::string kFailed = "Update check failed\n";

// Each case compares standard output byte for byte. The padded manifest has exactly 65536 bytes
// and must pass, while the failure test announces one byte more and must not. An equal version
// still prints a record, with updateAvailable false, and a mirror takes the place of the primary
// location in "url".
TEST_F(UpdateCheck, ProgramPrintsTheRecordOfAVerifiedRelease) {
  struct Case {
    const char* name;
    json mode;
    std::string body;
    std::string expected;
  } cases[] = {
      {"newer release",
       {{"mode", "body"}},
       manifest("0.2.9"),
       record("0.2.9", true, primaryUrl("0.2.9"))},
      {"equal release",
       {{"mode", "body"}},
       manifest("0.2.8"),
       record("0.2.8", false, primaryUrl("0.2.8"))},
      {"release with a mirror",
       {{"mode", "body"}},
       manifest("1.0.0", true),
       record("1.0.0", true, mirrorUrl("1.0.0"))},
      {"65,536 bytes announced",
       {{"mode", "body"}},
       test::padTo(manifest("0.2.9"), 65536),
       record("0.2.9", true, primaryUrl("0.2.9"))},
      {"no announced length",
       {{"mode", "chunked"}},
       manifest("0.2.9"),
       record("0.2.9", true, primaryUrl("0.2.9"))},
  };
  for (const auto& c : cases) {
    serve(c.mode, c.body);
    Run r = runProgram();
    EXPECT_EQ(r.out, c.expected) << c.name;
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

TEST_F(UpdateCheck, ProgramPrintsTheFailureLine) {
  std::string tampered = manifest("0.2.9");
  // The searched text has 11 characters, so adding 12 lands on the second base64 character. The
  // payload starts with {" and so with "ey"; the flip turns y into x, which is still valid base64
  // but decodes to a different second byte.
  tampered[tampered.find("\"payload\":\"") + 12] ^= 1;
  // The last case has a valid signature, but its one entry is named for macOS and not for the
  // platform in this build's settings, so it must fail like the others.
  struct Case {
    const char* name;
    json mode;
    std::string body;
  } cases[] = {
      {"301", {{"mode", "status"}, {"status", 301}}, ""},
      {"302", {{"mode", "status"}, {"status", 302}}, ""},
      {"404", {{"mode", "status"}, {"status", 404}}, ""},
      {"500", {{"mode", "status"}, {"status", 500}}, ""},
      {"65,537 bytes announced", {{"mode", "announce"}, {"length", 65537}}, ""},
      {"chunked body past the cap", {{"mode", "chunked"}}, std::string(70000, ' ')},
      {"payload changed after signing", {{"mode", "body"}}, tampered},
      {"only the macOS entry",
       {{"mode", "body"}},
       signer->manifest(test::payload("0.2.9", settings().vendorHost).dump())},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the single expected request below belongs to that case alone.
    fs::remove(dir / "requests.log");
    serve(c.mode, c.body);
    Run r = runProgram();
    EXPECT_EQ(r.out, kFailed) << c.name;
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    // One request of the manifest: a redirect's location is never asked for.
    EXPECT_EQ(requests(), std::vector<std::string>{kEndpointPath}) << c.name;
  }
}

TEST_F(UpdateCheck, ProgramFailsWithNothingListening) {
  // No serve() call comes before this, so the connection itself fails. The output and status are
  // the same as for a refused manifest.
  Run r = runProgram();
  EXPECT_EQ(r.out, kFailed);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
}

TEST_F(UpdateCheck, OtherArgumentsStartTheApplicationInstead) {
  // A good manifest is on offer, so a check started by mistake would reach the server and show in
  // its log. The empty log at the end rules that out.
  serve({{"mode", "body"}}, manifest("0.2.9"));
  // The application keeps running until it is stopped; `timeout` ends it with
  // SIGTERM after a while and says so with status 124.
  const fs::path data = dir / "data";
  for (std::string args : {"--check-update extra", "--check-update=1", "--Check-Update", ""}) {
    // XDG_DATA_HOME points into the test folder, which keeps the started application away from the
    // user's own data. `env` comes first so that `timeout` and the program both inherit it.
    Run r = runProgram("", "env XDG_DATA_HOME=" + data.string() + " timeout -s TERM 2 ", args);
    EXPECT_EQ(r.out, "") << args;
    EXPECT_EQ(r.status, 124) << args;
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(UpdateCheck, ClientDeliversTheReleaseOrTheTransferError) {
  // One client serves all four checks. Each is awaited before the next, because a check made
  // during another one is answered with a failure.
  UpdateClient client(settings());
  auto check = [&] { return checkOnce(client); };

  serve({{"mode", "body"}}, manifest("0.2.9"));
  auto r = check();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->version, "0.2.9");

  // Refused responses end as aborted transfers, never reaching the manifest
  // check (a body past the cap would fail it as well).
  serve({{"mode", "chunked"}}, std::string(70000, ' '));
  // libcurl gives this code when a callback accepts less than it was handed, so the client itself
  // ended the transfer: 70000 bytes are past the cap of 65536.
  EXPECT_EQ(transferCode(check()), CURLE_WRITE_ERROR);
  serve({{"mode", "announce"}, {"length", 65537}});
  EXPECT_EQ(transferCode(check()), CURLE_WRITE_ERROR);
  serve({{"mode", "status"}, {"status", 302}});
  EXPECT_EQ(transferCode(check()), CURLE_WRITE_ERROR);
}

TEST_F(UpdateCheck, ClientAnswersASecondCheckAtOnceWhileTheFirstGoesOn) {
  serve({{"mode", "body"}}, manifest("0.2.9"));
  UpdateClient client(settings());
  std::promise<UpdateClient::Result> first;
  auto f = first.get_future();
  client.check([&](UpdateClient::Result r) { first.set_value(std::move(r)); });

  std::optional<UpdateClient::Result> second;
  client.check([&](UpdateClient::Result r) { second = std::move(r); });
  // The second callback has to run inside check() itself, on this thread, which is why a plain
  // local without a lock is enough.
  ASSERT_TRUE(second.has_value()) << "the second check was not answered at once";
  ASSERT_FALSE(*second);
  EXPECT_TRUE(std::holds_alternative<UpdateFailure>(second->error()));

  // The refusal of the second check must not disturb the first, which still delivers its release.
  EXPECT_TRUE(await(f));
}

// The server sends a few bytes of the body and then nothing.
TEST_F(UpdateCheck, ClientEndsAStalledTransferAtTheFirstLimitReached) {
  serve({{"mode", "stall"}});
  // The first limit is the time without data and the second the time for the whole transfer. Here
  // 1 s of silence comes long before 20 s in total, and the client's own callback aborts.
  UpdateClient stallFirst(settings(), TransferLimits{1s, 20s});
  auto r = checkOnce(stallFirst);
  ASSERT_EQ(transferCode(r), CURLE_ABORTED_BY_CALLBACK);
  EXPECT_EQ(std::get<TransferError>(r.error()).message, "no data for 1000 ms");

  // With the limits the other way round the 2 s total is reached first, and libcurl reports its
  // own timeout.
  UpdateClient totalFirst(settings(), TransferLimits{20s, 2s});
  EXPECT_EQ(transferCode(checkOnce(totalFirst)), CURLE_OPERATION_TIMEDOUT);
}

TEST_F(UpdateCheck, ClientMayStartTheNextCheckFromItsCompletion) {
  serve({{"mode", "status"}, {"status", 404}});
  UpdateClient client(settings());
  std::promise<UpdateClient::Result> second;
  auto f = second.get_future();
  client.check([&](UpdateClient::Result) {
    // The answer is changed before the inner check starts; otherwise that check would get the 404
    // again.
    serve({{"mode", "body"}}, manifest("0.2.9"));
    // Runs inside the first completion, so the client must already count the first check as over.
    // If it did not, this one would be answered with a failure and the last line would not hold.
    client.check([&](UpdateClient::Result r) { second.set_value(std::move(r)); });
  });
  EXPECT_TRUE(await(f));
}

TEST_F(UpdateCheck, DestroyingTheClientEndsACheckInFlightOnce) {
  serve({{"mode", "stall"}});
  int calls = 0;
  // Declared outside the inner scope because the completion comes while the client is being
  // destroyed, and it writes to both variables.
  std::optional<UpdateClient::Result> result;
  {
    UpdateClient client(settings());
    client.check([&](UpdateClient::Result r) {
      ++calls;
      result = std::move(r);
    });
    std::this_thread::sleep_for(300ms);  // let the transfer start
  }
  // Read without a lock after the client is gone, so the destructor must not return before the
  // completion has run. A count of 0 would mean a lost completion and 2 a repeated one.
  EXPECT_EQ(calls, 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(transferCode(*result), CURLE_ABORTED_BY_CALLBACK);
}

}  // namespace
}  // namespace kesh
