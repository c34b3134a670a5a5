/*
 * Tests the installer update end to end without a real network or installer. A loopback HTTP
 * server (TinyHttpServer) answers with the package, a 404 page or silence, and a fake process
 * launcher records installer starts instead of running them. The UpdateTest fixture builds
 * Updaters that also allow plain http, writes cached packages into the temporary data folder's
 * installers folder, and reads back the log and the recorded launches. The cases cover MD5
 * digests, the build-number comparison, cache reuse, file modes, stalls, cancellation, the
 * https-only rule, the size bound, update_policy and installer start failures.
 */
#include "update/update.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/testing/error_matchers.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_folder.h"
#include "core/config.h"
#include "core/testing/temp_data_folder.h"
#include "log/logger.h"
#include "log/testing/log_sink.h"
#include "platform/testing/fake_process_launcher.h"

namespace orra::update {
namespace {

using ::orra::base::testing::HasErrorText;
using ::orra::base::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using namespace std::chrono_literals;

// Its build number is 00262, so offers of "262" and "00262" both count as the same build in
// BuildNumberDecides.
constexpr char kVersion[] = "1.0.0-00262";
// Eleven bytes repeated 1000 times gives 11000 bytes, well above the 1000-byte bound used in
// PackageLargerThanTheBoundIsRefused.
const std::string kPackage = [] {
  std::string s;
  for (int i = 0; i < 1000; ++i) s += "package-v2\n";
  return s;
}();
// MD5 values computed independently (python3 hashlib).
constexpr char kPackageMd5[] = "220d0c1b3e8c15bbaadbf60c88def141";
// Served with a 404 status; because downloadFile keeps the body whatever the status, this page's
// MD5 is what the checksum error reports.
constexpr char kErrorPage[] = "<html>404 not found</html>";
constexpr char kErrorPageMd5[] = "a09f2ae2411613ccc9e3427bc93fb4c8";

// A one-thread HTTP/1.0 server on loopback. Each connection gets `mode`: the package, a 404
// page, or nothing at all after the request (a stalled server).
class TinyHttpServer {
 public:
  // kPackageWithoutLength leaves out Content-Length, so the client learns the size only by reading
  // until the server closes.
  enum class Mode { kPackage, kPackageWithoutLength, kNotFound, kStall };

  // sin_port stays zero, so the kernel picks a free port, which getsockname then reads back into
  // port_.
  explicit TinyHttpServer(Mode mode) : mode_(mode) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The serving thread starts only after the socket is listening and port_ is known.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // Stop first so the 50 ms poll loops return, then join before closing the socket the thread is
  // polling.
  ~TinyHttpServer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  // Plain http, so only an Updater whose protocols include "http" may fetch from it.
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/pkg.deb"; }
  // The number of accepted connections, which tests use to prove whether a download reached the
  // server.
  int requests() const { return requests_.load(); }

 private:
  // Polls in 50 ms slices so a stop request is noticed within about that time; returns false only
  // after stop is requested.
  static bool Readable(int fd, std::stop_token& stop) {
    pollfd p{fd, POLLIN, 0};
    while (!stop.stop_requested()) {
      if (::poll(&p, 1, 50) > 0) return true;
    }
    return false;
  }
  // Handles one connection at a time: reads up to the blank line that ends the request head,
  // answers by mode and closes.
  void Serve(std::stop_token stop) {
    while (Readable(fd_, stop)) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      // Counted at accept, before anything is read, so a request to a stalled server still counts;
      // StopCancelsADownloadInProgress waits on this.
      ++requests_;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && Readable(client, stop)) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      // A stalled server sends nothing and just drains the socket until the client hangs up or the
      // server stops, so only the client's stall timeout or cancellation can end the download.
      if (mode_ == Mode::kStall) {
        while (Readable(client, stop) && ::read(client, buf, sizeof buf) > 0) {
        }
      } else {
        const bool ok = mode_ != Mode::kNotFound;
        const std::string body = ok ? kPackage : kErrorPage;
        // Without a length the body ends where the connection does.
        const std::string length = mode_ == Mode::kPackageWithoutLength
                                       ? ""
                                       : "\r\nContent-Length: " + std::to_string(body.size());
        // In kPackage mode the reply is the status line, "Content-Length: 11000", a blank line and
        // the 11000-byte body.
        const std::string reply = std::string(ok ? "HTTP/1.0 200 OK" : "HTTP/1.0 404 Not Found") +
                                  length + "\r\n\r\n" + body;
        (void)!::write(client, reply.data(), reply.size());
      }
      ::close(client);
    }
  }

  const Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  // Atomic because the serving thread increments it while the test thread reads it.
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

// Each test gets its own log sink, temporary data folder and fake launcher; scoped_ installs the
// fake as the process launcher for the test's lifetime.
class UpdateTest : public ::testing::Test {
 protected:
  std::string LogText() const { return logged_.Text(); }

  // Over the plain-HTTP test server: the default allows https only.
  Updater MakeUpdater(std::chrono::seconds stall = 60s, std::stop_token stop = {},
                      int64_t max_bytes = int64_t{512} << 20) {
    // The extra "--flag" lets tests check the argv layout: the program, its flag, then the package
    // path appended last.
    return Updater({.current_version = kVersion,
                    .stall_timeout = stall,
                    .stop = std::move(stop),
                    .installer_command = {"test-installer", "--flag"},
                    .max_package_bytes = max_bytes,
                    .protocols = "http,https"});
  }
  std::string Installers() const { return data_.File("installers"); }
  // Creates the installers folder if needed, then writes one cached package file into it.
  void Cache(const std::string& name, const std::string& content) const {
    std::filesystem::create_directories(Installers());
    data_.Write("installers/" + name, content);
  }
  // The package path is the last argument of each launch, since RunInstaller appends it.
  std::vector<std::string> InstalledPaths() {
    std::vector<std::string> out;
    for (const platform::LaunchRequest& r : launcher_.Requests()) out.push_back(r.argv.back());
    return out;
  }

  log::testing::ScopedLogSink logged_;
  core::testing::TempDataFolder data_;
  platform::fake::FakeProcessLauncher launcher_;
  // Declared after launcher_, so it is built after the fake and torn down before it.
  platform::ScopedProcessLauncherForTesting scoped_{launcher_};
};

TEST(GetMd5, KnownDigests) {
  const base::testing::TempFolder dir("orra-md5");
  const struct {
    std::string content;
    std::string md5;
  } cases[] = {
      // RFC 1321 test suite.
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
      // Longer than one read buffer (python3 hashlib).
      {std::string((1 << 20) + 1, 'a'), "6f0555ac53cecbf068d354c08863805a"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("f", c.content);
    // value_or("error") turns a failure into a visible mismatch; the streamed content size tells
    // which case failed.
    EXPECT_EQ(getMd5(path).value_or("error"), c.md5) << c.content.size();
  }
  // A missing file yields an error rather than a digest.
  EXPECT_FALSE(getMd5(dir.File("missing")).has_value());
}

// Only the build numbers decide; the same build is ignored, any other one installed.
TEST_F(UpdateTest, BuildNumberDecides) {
  // A cached copy with the right MD5 lets each installing case finish without a download, so the
  // URL on port 1 is never fetched.
  Cache("installer-00000000.deb", kPackage);
  const struct {
    std::string current;
    std::string offered;
    bool installs;
    std::string log;
  } cases[] = {
      {kVersion, "262", false, "deviceUpgrade version is the same as current version 262"},
      {kVersion, "00262", false, "deviceUpgrade version is the same as current version 00262"},
      {kVersion, "263", true, "deviceUpgrade from '262' to '263'"},
      {kVersion, "100", true, "deviceUpgrade from '262' to '100'"},  // a downgrade
      {kVersion, "abc", true, "deviceUpgrade from '262' to '0'"},    // not a number: build 0
      {"1.0.0", "262", true, ""},  // no build number of its own: no comparison
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " offered " + c.offered);
    const size_t before = launcher_.Requests().size();
    // Positional fields: current_version, stall_timeout, stop, installer_command; protocols keep
    // the https-only default, which is fine because the cache is hit.
    Updater updater({c.current, 60s, {}, {"test-installer"}});
    EXPECT_THAT(updater.Update("1", "0", "1", c.offered, "http://127.0.0.1:1/unused", kPackageMd5),
                IsOk());
    // A case that installs adds exactly one launch; a skipped one adds none.
    EXPECT_EQ(launcher_.Requests().size(), before + (c.installs ? 1 : 0));
    if (!c.log.empty()) {
      EXPECT_THAT(LogText(), HasSubstr(c.log));
    }
  }
}

// b-package.deb is chosen over c-package.deb by name order; a-other.deb has the wrong MD5 and
// a-folder is a directory, so neither can match.
TEST_F(UpdateTest, CachedPackageIsReusedByChecksumInNameOrder) {
  Cache("b-package.deb", kPackage);
  Cache("a-other.deb", "something else");
  Cache("c-package.deb", kPackage);
  std::filesystem::create_directories(Installers() + "/a-folder");
  Updater updater = MakeUpdater();
  EXPECT_THAT(updater.Update("1", "0", "1", "300", "http://127.0.0.1:1/unused", kPackageMd5),
              IsOk());
  const std::string chosen = Installers() + "/b-package.deb";
  EXPECT_THAT(InstalledPaths(), ElementsAre(chosen));
  EXPECT_THAT(LogText(), HasSubstr("md5 of '" + chosen + "' match, use it"));
  EXPECT_THAT(LogText(), HasSubstr("RunInstaller '" + chosen + "'"));
  EXPECT_THAT(launcher_.Requests()[0].argv, ElementsAre("test-installer", "--flag", chosen));
  // The installer runs with DEBIAN_FRONTEND=noninteractive.
  EXPECT_THAT(launcher_.Requests()[0].extra_env, ElementsAre("DEBIAN_FRONTEND=noninteractive"));
}

TEST_F(UpdateTest, DownloadThenReuse) {
  TinyHttpServer server(TinyHttpServer::Mode::kPackage);
  Updater updater = MakeUpdater();
  ASSERT_THAT(updater.Update("1", "0", "1", "300", server.Url(), kPackageMd5), IsOk());
  ASSERT_EQ(launcher_.Requests().size(), 1u);
  const std::string path = InstalledPaths()[0];
  // A downloaded package is named installer- plus 8 hex digits, with the deb extension.
  EXPECT_THAT(path, MatchesRegex(Installers() + "/installer-[0-9a-f]{8}\\.deb"));
  EXPECT_THAT(LogText(), HasSubstr("No md5-matched file exists, download from '" + server.Url() +
                                   "' to '" + path + "'"));
  // Owner-only: the package runs as root.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The package is owner-only (0600) and the installers folder 0700.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(Installers().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A second announcement of the same package does not download again.
  ASSERT_THAT(updater.Update("1", "0", "1", "300", server.Url(), kPackageMd5), IsOk());
  EXPECT_THAT(InstalledPaths(), ElementsAre(path, path));
  // Still one request: the second Update finds the downloaded file by its MD5 and reuses it.
  EXPECT_EQ(server.requests(), 1);
}

// getMd5 yields lower-case hex, so an upper-case checksum never matches: the cached copy is
// skipped, a download happens and the check then fails, quoting the computed and the offered
// values.
TEST_F(UpdateTest, UpperCaseChecksumNeverMatches) {
  Cache("installer-00000000.deb", kPackage);
  TinyHttpServer server(TinyHttpServer::Mode::kPackage);
  const std::string upper = "220D0C1B3E8C15BBAADBF60C88DEF141";
  Updater updater = MakeUpdater();
  base::Error err = updater.Update("1", "0", "1", "300", server.Url(), upper);
  EXPECT_EQ(server.requests(), 1);  // the cached copy was not taken
  EXPECT_THAT(err.Text(), MatchesRegex("file checksum not match for '" + Installers() +
                                       "/installer-[0-9a-f]{8}\\.deb': '" + kPackageMd5 + "' != '" +
                                       upper + "'"));
  EXPECT_TRUE(launcher_.Requests().empty());
  EXPECT_THAT(LogText(), HasSubstr("getFile failed, file checksum not match"));
}

TEST_F(UpdateTest, ErrorPageFailsTheChecksumAndStays) {
  TinyHttpServer server(TinyHttpServer::Mode::kNotFound);
  Updater updater = MakeUpdater();
  base::Error err = updater.Update("1", "0", "1", "300", server.Url(), kPackageMd5);
  EXPECT_THAT(err.Text(), HasSubstr(std::string("': '") + kErrorPageMd5 + "' != '" + kPackageMd5));
  EXPECT_TRUE(launcher_.Requests().empty());
  int kept = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Installers())) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // The 404 body stays in the cache after the failed check, exactly once.
    kept += text.str() == kErrorPage;
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(UpdateTest, StalledServerFailsWithinTheBound) {
  TinyHttpServer server(TinyHttpServer::Mode::kStall);
  Updater updater = MakeUpdater(1s);
  const auto start = std::chrono::steady_clock::now();
  base::Error err = updater.Update("1", "0", "1", "300", server.Url(), kPackageMd5);
  // 20 s is a loose ceiling against the 1 s stall timeout, enough to show the stalled download did
  // not hang.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_THAT(err.Text(), HasSubstr("made no progress for 1 s"));
  EXPECT_TRUE(launcher_.Requests().empty());
}

TEST_F(UpdateTest, StopCancelsADownloadInProgress) {
  TinyHttpServer server(TinyHttpServer::Mode::kStall);
  std::stop_source stop;
  // A one-hour stall timeout means only the stop token can end this download.
  Updater updater = MakeUpdater(3600s, stop.get_token());
  auto result = std::async(std::launch::async, [&] {
    return updater.Update("1", "0", "1", "300", server.Url(), kPackageMd5);
  });
  const bool downloading = base::testing::Eventually([&] { return server.requests() > 0; });
  // Stop is requested even if the download never began, so the async task cannot block the test;
  // the assertion follows.
  stop.request_stop();
  ASSERT_TRUE(downloading) << "the download never started";
  ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
  EXPECT_THAT(result.get().Text(), HasSubstr("cancelled"));
}

// The package runs as root: it comes over TLS or not at all.
TEST_F(UpdateTest, PlainHttpIsRefusedBeforeAnyConnection) {
  TinyHttpServer server(TinyHttpServer::Mode::kPackage);
  // Default protocols, which allow https only.
  Updater updater(
      {.current_version = kVersion, .stop = {}, .installer_command = {"test-installer"}});
  // Plain http, an upper-case scheme, ftp and a URL with no scheme are all refused before any
  // connection, so the server sees zero requests.
  for (const std::string& url : std::vector<std::string>{server.Url(), "HTTP://127.0.0.1:1/p.deb",
                                                         "ftp://host/p.deb", "127.0.0.1/p.deb"}) {
    EXPECT_THAT(
        updater.Update("1", "0", "1", "300", url, kPackageMd5),
        HasErrorText("download from " + url + " refused: packages are fetched over https only"));
  }
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(launcher_.Requests().empty());
}

// A wrong or hostile URL must not fill the disk, whether or not the server says the length.
TEST_F(UpdateTest, PackageLargerThanTheBoundIsRefused) {
  // With and without a Content-Length, the 11000-byte package exceeds the 1000-byte bound, and no
  // file left in the cache is larger than 1000 bytes.
  for (auto mode : {TinyHttpServer::Mode::kPackage, TinyHttpServer::Mode::kPackageWithoutLength}) {
    TinyHttpServer server(mode);
    Updater updater = MakeUpdater(60s, {}, 1000);
    base::Error err = updater.Update("1", "0", "1", "300", server.Url(), kPackageMd5);
    EXPECT_THAT(err.Text(), HasSubstr("the package is larger than the 1000 bytes allowed"));
    EXPECT_TRUE(launcher_.Requests().empty());
    for (const auto& entry : std::filesystem::directory_iterator(Installers())) {
      EXPECT_LE(std::filesystem::file_size(entry.path()), 1000u) << entry.path();
    }
  }
  // At the bound it is taken.
  TinyHttpServer server(TinyHttpServer::Mode::kPackageWithoutLength);
  // A bound of exactly 11000 bytes admits the package, so the limit is inclusive.
  Updater updater = MakeUpdater(60s, {}, static_cast<int64_t>(kPackage.size()));
  EXPECT_THAT(updater.Update("1", "0", "1", "300", server.Url(), kPackageMd5), IsOk());
}

TEST_F(UpdateTest, UpdatePolicyTurnsAnnouncedUpgradesOff) {
  const struct {
    const char* policy;  // nullptr: no key
    bool allowed;
  } cases[] = {{nullptr, true},  {"auto", true},   {"auto\n", true}, {"off", false},
               {"off\n", false}, {"never", false}, {"", false}};
  for (const auto& c : cases) {
    // A fresh configuration for each case, so a value read in one case does not carry over into
    // the next.
    core::ScopedFreshConfigForTesting restarted;
    std::filesystem::remove(data_.File("update_policy"));
    if (c.policy) data_.Write("update_policy", c.policy);
    EXPECT_EQ(UpdatesAllowed(), c.allowed) << (c.policy ? c.policy : "(no key)");
  }
  EXPECT_THAT(LogText(), HasSubstr("update_policy is 'never', neither 'auto' nor 'off'"));
}

TEST_F(UpdateTest, InstallerThatCannotStartFailsTheUpdate) {
  Cache("installer-00000000.deb", kPackage);
  // Makes the detached installer start fail, so its error should become Update's result.
  launcher_.failures().Fail(platform::fake::FakeProcessLauncher::Op::kStartDetached,
                            base::Error::New("exec: no such file"));
  Updater updater = MakeUpdater();
  EXPECT_THAT(updater.Update("1", "0", "1", "300", "http://127.0.0.1:1/unused", kPackageMd5),
              HasErrorText("exec: no such file"));
  EXPECT_THAT(LogText(),
              HasSubstr("RunInstaller failed for '" + Installers() + "/installer-00000000.deb'"));
}

TEST_F(UpdateTest, MissingDataFolderFailsBeforeAnyDownload) {
  // Without the data folder, Update fails before the server is ever contacted.
  std::filesystem::remove_all(data_.path());
  TinyHttpServer server(TinyHttpServer::Mode::kPackage);
  Updater updater = MakeUpdater();
  EXPECT_TRUE(updater.Update("1", "0", "1", "300", server.Url(), kPackageMd5).failed());
  EXPECT_EQ(server.requests(), 0);
}

}  // namespace
}  // namespace orra::update
