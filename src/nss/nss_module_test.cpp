// libnss_orra.so.2 as glibc loads it: the test build of the module, pointed at a throw-away
// snapshot, called through its entry points.

#include <dlfcn.h>
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <nss.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "nss/directory_snapshot.h"

// The sanitizer builds leave the modules out (a host program would lack their runtime).
#if defined(ORRA_NSS_MODULE) && defined(ORRA_NSS_TESTING_MODULE)

namespace orra::nss {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

using GetPwNam = nss_status (*)(const char*, passwd*, char*, size_t, int*);
using GetPwUid = nss_status (*)(uid_t, passwd*, char*, size_t, int*);
using GetGrNam = nss_status (*)(const char*, group*, char*, size_t, int*);
using GetGrGid = nss_status (*)(gid_t, group*, char*, size_t, int*);
using UseSnapshot = void (*)(const char*, uid_t);

// This entry is written as the snapshot before each test.
const SnapshotEntry kAlice{"alice", 70001, 70001, "Alice Liddell", "/home/alice", "/bin/bash"};

class NssModuleTest : public ::testing::Test {
 public:
  // Each test gets its own folder, snapshot and loaded module, and trusts the current user as the
  // snapshot's owner.
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, which is why it is given the string's own buffer.
    std::string pattern = (fs::temp_directory_path() / "orra-nss-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    snapshot_ = folder_ / "directory-users";
    // RTLD_NOW resolves all of the module's symbols at load time, so a missing import fails here
    // and not during a lookup.
    module_ = dlopen(ORRA_NSS_TESTING_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    getpwnam_ = symbol<GetPwNam>("_nss_orra_getpwnam_r");
    getpwuid_ = symbol<GetPwUid>("_nss_orra_getpwuid_r");
    getgrnam_ = symbol<GetGrNam>("_nss_orra_getgrnam_r");
    getgrgid_ = symbol<GetGrGid>("_nss_orra_getgrgid_r");
    // The test hook points the module at this snapshot path and names the owner it should trust.
    trust(getuid());
    write(EncodeSnapshot({kAlice}), 0644);
  }
  void TearDown() override {
    if (module_) dlclose(module_);
    fs::remove_all(folder_);
  }

  template <typename T>
  T symbol(const char* name) {
    void* found = dlsym(module_, name);
    EXPECT_NE(found, nullptr) << name;
    return reinterpret_cast<T>(found);
  }
  void trust(uid_t owner) {
    symbol<UseSnapshot>("orra_nss_use_snapshot_for_testing")(snapshot_.c_str(), owner);
  }
  void write(const std::string& text, mode_t mode) {
    // The file is removed and created anew, then chmod sets the exact mode, because the mode at
    // creation depends on the umask.
    fs::remove(snapshot_);
    std::ofstream(snapshot_) << text;
    ASSERT_EQ(chmod(snapshot_.c_str(), mode), 0);
  }
  nss_status byName(const char* name, passwd* pw, size_t size = 1024) {
    // The buffer is filled with a non-zero byte so that only strings the module wrote and
    // terminated read back correctly. errno_ is reset so a stale value cannot pass.
    buffer_.assign(size, '\xAA');
    errno_ = 0;
    return getpwnam_(name, pw, buffer_.data(), buffer_.size(), &errno_);
  }

  fs::path folder_, snapshot_;
  void* module_ = nullptr;
  GetPwNam getpwnam_ = nullptr;
  GetPwUid getpwuid_ = nullptr;
  GetGrNam getgrnam_ = nullptr;
  GetGrGid getgrgid_ = nullptr;
  std::string buffer_;
  int errno_ = 0;
};

TEST_F(NssModuleTest, AnswersPasswdAndPrivateGroupOfASnapshotUser) {
  passwd pw{};
  ASSERT_EQ(byName("alice", &pw), NSS_STATUS_SUCCESS);
  EXPECT_STREQ(pw.pw_name, "alice");
  // The password field of an answer is always "x".
  EXPECT_STREQ(pw.pw_passwd, "x") << "never a hash";
  EXPECT_EQ(pw.pw_uid, 70001u);
  EXPECT_EQ(pw.pw_gid, 70001u);
  EXPECT_STREQ(pw.pw_gecos, "Alice Liddell");
  EXPECT_STREQ(pw.pw_dir, "/home/alice");
  EXPECT_STREQ(pw.pw_shell, "/bin/bash");

  passwd by_uid{};
  std::string buffer(1024, '\0');
  int err = 0;
  ASSERT_EQ(getpwuid_(70001, &by_uid, buffer.data(), buffer.size(), &err), NSS_STATUS_SUCCESS);
  EXPECT_STREQ(by_uid.pw_name, "alice");

  // Looks up the private group both by gid and by name.
  for (bool by_gid : {false, true}) {
    group gr{};
    const nss_status status = by_gid ? getgrgid_(70001, &gr, buffer.data(), buffer.size(), &err)
                                     : getgrnam_("alice", &gr, buffer.data(), buffer.size(), &err);
    ASSERT_EQ(status, NSS_STATUS_SUCCESS) << by_gid;
    EXPECT_STREQ(gr.gr_name, "alice");
    EXPECT_EQ(gr.gr_gid, 70001u);
    ASSERT_NE(gr.gr_mem, nullptr);
    EXPECT_EQ(gr.gr_mem[0], nullptr) << "a private group has no listed members";
  }
}

TEST_F(NssModuleTest, NamesAndNumbersTheSnapshotLacksAreNotFound) {
  passwd pw{};
  for (const char* name : {"bob", "ALICE", "root", ""}) {
    EXPECT_EQ(byName(name, &pw), NSS_STATUS_NOTFOUND) << name;
    // A name the snapshot lacks gives ENOENT as well as NOTFOUND.
    EXPECT_EQ(errno_, ENOENT);
  }
  std::string buffer(1024, '\0');
  int err = 0;
  EXPECT_EQ(getpwuid_(0, &pw, buffer.data(), buffer.size(), &err), NSS_STATUS_NOTFOUND);
  group gr{};
  EXPECT_EQ(getgrgid_(70002, &gr, buffer.data(), buffer.size(), &err), NSS_STATUS_NOTFOUND);
}

// The module keeps the snapshot it read while the file stays the same; the agent's atomic
// replacement is a new file, and the next lookup reads it.
TEST_F(NssModuleTest, ASnapshotReplacedWholeIsReadAgain) {
  passwd pw{};
  for (const uint32_t uid : {70011u, 70012u, 70013u}) {
    const fs::path next = folder_ / "directory-users.new";
    std::ofstream(next) << nss::EncodeSnapshot(
        {{"alice", uid, uid, "Alice Liddell", "/home/alice", "/bin/bash"}});
    // The file is made 0644, since a group- or world-writable snapshot is not read.
    ASSERT_EQ(chmod(next.c_str(), 0644), 0);
    // rename swaps in a different file atomically, and the new uid of each round shows the next
    // lookup read it.
    fs::rename(next, snapshot_);
    ASSERT_EQ(byName("alice", &pw), NSS_STATUS_SUCCESS);
    EXPECT_EQ(pw.pw_uid, uid);
  }
}

// A snapshot anyone but its trusted owner could have written is not read at all.
TEST_F(NssModuleTest, UntrustedOrMissingSnapshotIsUnavailable) {
  struct Case {
    const char* what;
    std::function<void(NssModuleTest&)> arrange;
  } cases[] = {
      {"missing", [](NssModuleTest& t) { fs::remove(t.snapshot_); }},
      {"another owner", [](NssModuleTest& t) { t.trust(getuid() + 1); }},
      {"group-writable", [](NssModuleTest& t) { t.write(EncodeSnapshot({kAlice}), 0664); }},
      {"world-writable", [](NssModuleTest& t) { t.write(EncodeSnapshot({kAlice}), 0646); }},
      {"a link",
       [](NssModuleTest& t) {
         const fs::path real = t.folder_ / "real";
         fs::rename(t.snapshot_, real);
         fs::create_symlink(real, t.snapshot_);
       }},
      {"a folder",
       [](NssModuleTest& t) {
         fs::remove(t.snapshot_);
         fs::create_directory(t.snapshot_);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts again from a fresh 0644 snapshot trusted for the current user before its
    // own change is made.
    fs::remove_all(snapshot_);
    fs::remove(folder_ / "real");
    write(EncodeSnapshot({kAlice}), 0644);
    trust(getuid());
    c.arrange(*this);
    passwd pw{};
    // Each of the six cases makes every lookup report UNAVAIL, not NOTFOUND.
    EXPECT_EQ(byName("alice", &pw), NSS_STATUS_UNAVAIL);
  }
}

TEST_F(NssModuleTest, ABufferTooSmallAsksForALargerOne) {
  passwd pw{};
  // A buffer of 20 bytes cannot hold alice's strings, so the module asks for a retry with ERANGE.
  // 64 bytes is enough.
  EXPECT_EQ(byName("alice", &pw, 20), NSS_STATUS_TRYAGAIN);
  EXPECT_EQ(errno_, ERANGE);
  std::string buffer(4, '\0');
  group gr{};
  int err = 0;
  EXPECT_EQ(getgrnam_("alice", &gr, buffer.data(), buffer.size(), &err), NSS_STATUS_TRYAGAIN);
  EXPECT_EQ(err, ERANGE);
  EXPECT_EQ(byName("alice", &pw, 64), NSS_STATUS_SUCCESS) << "enough for the whole entry";
}

// A real program (getent) under nss_wrapper: the wrapper's passwd and group files stand for
// `files`, the test build of the module comes after them.
TEST_F(NssModuleTest, GetentAnswersLocalAccountsFirstThenTheSnapshot) {
  // carol is in both the snapshot and the local passwd file, with different uids, so the answer
  // shows which source wins.
  write(EncodeSnapshot({kAlice, {"carol", 70002, 70002, "", "/home/carol", "/bin/sh"}}), 0644);
  std::ofstream(folder_ / "passwd") << "root:x:0:0:root:/root:/bin/bash\n"
                                    << "carol:x:1000:1000:Carol:/home/carol:/bin/bash\n";
  std::ofstream(folder_ / "group") << "root:x:0:\ncarol:x:1000:\n";
  // The test build reads the snapshot that lies beside the copy of it a program loads.
  const fs::path module = folder_ / "libnss_orra.so.2";
  fs::copy_file(ORRA_NSS_TESTING_MODULE, module);
  auto getent = [&](const std::string& what) {
    // env -i starts getent with only these variables. nss_wrapper reads its passwd and group files
    // and the module path and prefix from them.
    const std::string command =
        "env -i LD_PRELOAD=libnss_wrapper.so NSS_WRAPPER_PASSWD=" + (folder_ / "passwd").string() +
        " NSS_WRAPPER_GROUP=" + (folder_ / "group").string() +
        " NSS_WRAPPER_MODULE_SO_PATH=" + module.string() +
        " NSS_WRAPPER_MODULE_FN_PREFIX=orra getent " + what + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char chunk[512];
    while (size_t n = fread(chunk, 1, sizeof chunk, pipe)) out.append(chunk, n);
    pclose(pipe);
    return out;
  };
  EXPECT_EQ(getent("passwd alice"), "alice:x:70001:70001:Alice Liddell:/home/alice:/bin/bash\n");
  EXPECT_EQ(getent("passwd 70001"), "alice:x:70001:70001:Alice Liddell:/home/alice:/bin/bash\n");
  EXPECT_EQ(getent("group alice"), "alice:x:70001:\n");
  EXPECT_EQ(getent("passwd carol"), "carol:x:1000:1000:Carol:/home/carol:/bin/bash\n")
      << "the local account wins";
  // An unknown name prints nothing, and stderr is captured too, so no error text appears either.
  EXPECT_EQ(getent("passwd nobody-here"), "");
}

// Loaded into every program: it must carry the lookups alone, not the agent.
TEST(NssModuleSymbolsTest, ExportsOnlyTheLookupsAndNeedsNoAgentLibrary) {
  auto run = [](const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << command;
    if (!pipe) return out;
    std::array<char, 4096> chunk{};
    while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) out.append(chunk.data(), n);
    // pclose returning 0 means the command exited with status 0.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
  };
  const std::string module = ORRA_NSS_MODULE;
  // Takes the names from nm's third column. nm sorts them by name, which gives the order expected
  // below.
  const std::string exported = run("nm -D --defined-only " + module + " | awk '{print $3}'");
  EXPECT_EQ(exported,
            "_nss_orra_getgrgid_r\n_nss_orra_getgrnam_r\n_nss_orra_getpwnam_r\n"
            "_nss_orra_getpwuid_r\n")
      << "no enumeration, no test hook";
  const std::string needed = run("nm -D --undefined-only " + module);
  // " open" must appear, which shows the listing does hold the module's imports.
  EXPECT_THAT(needed, HasSubstr(" open")) << "the listing is the module's imports";
  // None of these library prefixes or calls may be imported by the module.
  for (const char* foreign : {"sqlite3", "curl_", "SSL_", "EVP_", "getenv", "socket"}) {
    EXPECT_THAT(needed, Not(HasSubstr(foreign)));
  }
  EXPECT_THAT(run("nm -D --undefined-only " ORRA_NSS_TESTING_MODULE), Not(HasSubstr("getenv")))
      << "the test build reads no environment either";
}

}  // namespace
}  // namespace orra::nss

#endif  // ORRA_NSS_MODULE && ORRA_NSS_TESTING_MODULE
