/*
 * Tests which servers a Client will talk to. A listener under the test's own uid is refused unless
 * that uid is trusted, TrustedServerUids follows the owner of the data folder, and a forked child
 * under an unused uid counts the bytes that a Dial with the default trust sends it. The fixture
 * points the system paths at a temporary folder, so the data folder lives there.
 */
#include "logon/client/client.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/testing/error_matchers.h"
#include "base/testing/skip_outside_ci.h"
#include "base/testing/temp_folder.h"
#include "core/files.h"
#include "platform/system_paths.h"

namespace orra::logon {
namespace {

using ::orra::base::testing::IsError;
using ::orra::base::testing::IsOk;
using namespace std::chrono_literals;

// A uid that no account uses.
uid_t UnusedUid(uid_t from) {
  // Scans upward from `from` with no upper bound and returns the first uid that has no passwd
  // entry.
  for (uid_t uid = from;; ++uid) {
    if (::getpwuid(uid) == nullptr) return uid;
  }
}

class ClientTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pointing program_data at the temporary folder makes GetDataFolder resolve inside it, so the
    // tests can create, chown and remove that folder.
    paths_.emplace(platform::SystemPaths{.program_data = temp_.path()});
    data_folder_ = *core::GetDataFolder();
    std::filesystem::create_directories(data_folder_);
  }
  void TearDown() override { paths_.reset(); }

  base::testing::TempFolder temp_{"orra-logon-client"};
  std::string data_folder_;
  std::optional<platform::ScopedSystemPathsForTesting> paths_;
};

TEST_F(ClientTrustTest, OnlyTrustedServerUidsAreSpokenTo) {
  const std::string path = temp_.File("agent.sock");
  auto listener = platform::ListenLocal(path);
  ASSERT_THAT(listener, IsOk());
  const uid_t me = ::geteuid();

  // Trusting only me + 1 must refuse this listener, which runs as me, and the error text must name
  // the peer's uid.
  auto refused = Client::Dial(path, 5s, {me + 1});
  ASSERT_THAT(refused, IsError(ErrUntrustedServer()));
  EXPECT_NE(refused.error().Text().find("uid " + std::to_string(me)), std::string::npos)
      << refused.error().Text();
  // The refused client hung up without a byte.
  auto seen = (*listener)->Accept({});
  ASSERT_THAT(seen, IsOk());
  char buf[64];
  auto n = (*seen)->Read(buf, {});
  ASSERT_THAT(n, IsOk());
  // Zero bytes means end of stream: the refused client closed without writing anything.
  EXPECT_EQ(*n, 0u);

  EXPECT_THAT(Client::Dial(path, 5s, {me}), IsOk());
}

TEST_F(ClientTrustTest, TrustedServersAreRootAndTheDataFolderOwner) {
  uid_t owner = ::geteuid();
  // As root the owner would be 0 and the set would collapse to {0}, which could not be told apart
  // from the no-folder case below, so the folder is given to an unused uid.
  if (owner == 0) {
    owner = UnusedUid(61000);
    ASSERT_EQ(::chown(data_folder_.c_str(), owner, 0), 0);
  }
  EXPECT_EQ(TrustedServerUids(), (std::set<uid_t>{0, owner}));
  std::filesystem::remove_all(data_folder_);
  EXPECT_EQ(TrustedServerUids(), (std::set<uid_t>{0}));
}

// A false server under another uid on a path that uid can write: the client must hang up
// before it sends anything that could be used to guess a password.
TEST_F(ClientTrustTest, AServerUnderAnotherUidGetsNothing) {
  if (::geteuid() != 0) {
    ORRA_SKIP_OUTSIDE_CI("running a server as another uid needs root (setuid in a child)");
  }
  const uid_t impostor = UnusedUid(61000);
  const std::string folder = temp_.File("writable");
  const std::string path = folder + "/agent.sock";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chown(folder.c_str(), impostor, impostor), 0);
  // Mode 0711 lets the impostor pass through the temporary folder to reach its own writable
  // subfolder.
  ASSERT_EQ(::chmod(temp_.path().c_str(), 0711), 0);

  // `ready` tells the parent that the socket is listening; `report` carries the byte count back.
  int ready[2], report[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(report), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Plain system calls only: this child of a threaded process listens as `impostor`, counts
    // the bytes its one client sends and reports the count.
    if (::setresgid(impostor, impostor, impostor) != 0 ||
        ::setresuid(impostor, impostor, impostor) != 0) {
      ::_exit(1);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 1) != 0) {
      ::_exit(2);
    }
    (void)!::write(ready[1], "r", 1);
    const int client = ::accept(fd, nullptr, nullptr);
    // The 10-second receive timeout ends the count even if the client never hangs up.
    timeval tv{10, 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    long total = 0;
    char buf[512];
    for (ssize_t n; (n = ::read(client, buf, sizeof buf)) > 0;) total += n;
    (void)!::write(report[1], &total, sizeof total);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the false server did not start";

  // Dial with the default trust, root and the owner of the data folder SetUp made, must refuse the
  // impostor's uid.
  auto client = Client::Dial(path, 5s);
  // If Dial wrongly succeeded, this first logon message would make the child's count nonzero.
  if (client) {
    // What a logon would send first.
    (*client)->Write(R"({"action":"auth","data":{"username":"alice"}})").IgnoreError();
    client->reset();
  }
  long received = -1;
  EXPECT_EQ(::read(report[0], &received, sizeof received), ssize_t(sizeof received));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(report[0]);

  EXPECT_THAT(client, IsError(ErrUntrustedServer()));
  EXPECT_EQ(received, 0);
}

}  // namespace
}  // namespace orra::logon
