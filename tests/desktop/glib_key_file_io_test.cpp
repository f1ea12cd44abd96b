// The key-file reader on real items in a temporary folder: what reads as
// loaded, absent or unreadable, and that nothing but a regular file is opened,
// so a FIFO at the path (no writer will ever come) never stops the reader.
// Moving aside: never over anything, the item itself moved, links as links.
#include "desktop/glib_key_file_io.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <set>
#include <vector>

#include "support/temporary_folder.h"

namespace kesh::desktop {
namespace {

namespace fs = std::filesystem;
using Outcome = KeyFileRead::Outcome;
using testing::readBytes;
using testing::writeBytes;

// Runs `read` with a bound: a reader stuck opening one of `fifos` is freed by
// opening them for writing, so a fault fails the test instead of hanging it.
::testing::AssertionResult finishes(const std::function<void()>& read,
                                    const std::vector<fs::path>& fifos) {
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
    return ::testing::AssertionSuccess();
  }
  for (const auto& fifo : fifos) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.wait();
  return ::testing::AssertionFailure() << "the read waited on a FIFO";
}

bool isFifo(const fs::path& path) { return fs::is_fifo(fs::symlink_status(path)); }

class KeyFileIoTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return temp.path() / name; }
  fs::path fifo(const std::string& name) const {
    const fs::path path = at(name);
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return path;
  }

  testing::TemporaryFolder temp;
};

TEST_F(KeyFileIoTest, OnlyARegularKeyFileLoadsAndNothingElseIsWaitedOn) {
  writeBytes(at("good.ini"), "# note\n[Defaults]\nCount=3\n");
  writeBytes(at("text.txt"), "Shopping: milk, bread\n");
  writeBytes(at("large.ini"), "[Defaults]\n" + std::string(kMaxKeyFileBytes, '#'));
  fs::create_directories(at("folder"));
  const fs::path pipe = fifo("pipe");
  fs::create_symlink(pipe, at("link-to-pipe"));
  fs::create_symlink(at("good.ini"), at("link-to-good"));
  fs::create_symlink(at("nowhere"), at("dangling"));
  writeBytes(at("file"), "");
  // A socket: another item that opening would not read.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socketPath = at("socket").string();
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  struct Case {
    const char* name;
    Outcome expected;
  };
  const Case cases[] = {
      {"good.ini", Outcome::loaded},      {"link-to-good", Outcome::loaded},
      {"absent", Outcome::absent},        {"dangling", Outcome::absent},
      {"file/below", Outcome::absent},    {"text.txt", Outcome::unreadable},
      {"large.ini", Outcome::unreadable}, {"folder", Outcome::unreadable},
      {"pipe", Outcome::unreadable},      {"link-to-pipe", Outcome::unreadable},
      {"socket", Outcome::unreadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyFileRead read;
    ASSERT_TRUE(finishes([&] { read = readKeyFile(at(c.name)); }, {pipe}));
    EXPECT_EQ(read.outcome, c.expected);
    ASSERT_NE(read.keyFile, nullptr);
    EXPECT_EQ(g_key_file_has_group(read.keyFile.get(), "Defaults") != FALSE,
              c.expected == Outcome::loaded);
  }
  ::close(sock);
  EXPECT_TRUE(isFifo(pipe));
}

TEST_F(KeyFileIoTest, MovingAsideKeepsTheItemWhateverItIsAndOverwritesNothing) {
  writeBytes(at("entry"), "first");
  ASSERT_TRUE(moveAside(at("entry"), "foreign").has_value());
  writeBytes(at("entry"), "second");
  ASSERT_TRUE(moveAside(at("entry"), "foreign").has_value());
  const fs::path pipe = fifo("entry");
  ASSERT_TRUE(moveAside(pipe, "foreign").has_value());
  const fs::path elsewhere = at("elsewhere");
  writeBytes(elsewhere, "linked");
  fs::create_symlink(elsewhere, at("entry"));
  ASSERT_TRUE(moveAside(at("entry"), "foreign").has_value());
  EXPECT_TRUE(moveAside(at("entry"), "foreign").has_value()) << "nothing there is no failure";

  std::multiset<std::string> kept;
  for (const auto& item : fs::directory_iterator(temp.path())) {
    const std::string name = item.path().filename().string();
    if (name.rfind("entry.foreign-", 0) != 0) continue;
    if (isFifo(item.path()))
      kept.insert("<fifo>");
    else if (fs::is_symlink(item.path()))
      kept.insert("-> " + fs::read_symlink(item.path()).string());
    else
      kept.insert(readBytes(item.path()));
  }
  EXPECT_EQ(kept,
            (std::multiset<std::string>{"first", "second", "<fifo>", "-> " + elsewhere.string()}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(at("entry"))));
  EXPECT_EQ(readBytes(elsewhere), "linked") << "the link moved, not what it leads to";
}

TEST_F(KeyFileIoTest, AFailureToMoveAsideIsItsErrno) {
  writeBytes(at("entry"), "kept");
  // A name too long for the file system: refused for root too.
  const auto refused = moveAside(at("entry"), std::string(300, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ENAMETOOLONG);
  EXPECT_EQ(readBytes(at("entry")), "kept");
}

}  // namespace
}  // namespace kesh::desktop
