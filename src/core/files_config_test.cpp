/*
 * Tests data-folder paths, file writes, configuration reads, device status and version files. Each
 * test works in a TempDataFolder that acts as the data folder for its scope. Most tests run a
 * table of cases in a loop and stream the case's input into the failure message.
 * FailedWriteKeepsOldValue injects a disk-full fault partway through each writer. The
 * secret-reading test runs the reader on a thread whose stack the test maps itself, so it can scan
 * that memory afterwards.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/testing/error_matchers.h"
#include "base/text.h"
#include "core/config.h"
#include "core/config_seconds.h"
#include "core/device_status.h"
#include "core/files.h"
#include "core/migrations.h"
#include "core/testing/temp_data_folder.h"
#include "log/logger.h"
#include "log/testing/log_sink.h"
#include "platform/file_system.h"

namespace orra::core {
namespace {

using ::orra::base::testing::IsOk;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::TempDataFolder;

TEST(DataFolder, JoinsAndCleansSubPaths) {
  TempDataFolder folder;
  // The empty sub-path gives the folder itself. A backslash counts as a separator, and "//", "."
  // and ".." are folded away.
  const struct {
    const char* sub;
    std::string want;
  } cases[] = {
      {"", folder.path()},
      {"data/verifier.db", folder.path() + "/data/verifier.db"},
      {"data\\verifier.db", folder.path() + "/data/verifier.db"},
      {"log//./service.log", folder.path() + "/log/service.log"},
      {"data/../tenant", folder.path() + "/tenant"},
  };
  for (const auto& c : cases) {
    auto got = GetDataFolder(c.sub);
    ASSERT_TRUE(got) << c.sub;
    EXPECT_EQ(*got, c.want) << c.sub;
  }
}

TEST(WriteFile, WritesWholeFileWithModeAndReportsFailures) {
  TempDataFolder folder;
  ASSERT_THAT(WriteFile(folder.File("x"), "first long text"), IsOk());
  // The shorter second write must leave exactly "short", not a tail of the first text, which shows
  // that the default flags truncate.
  ASSERT_THAT(WriteFile(folder.File("x"), "short"), IsOk());
  EXPECT_EQ(folder.Read("x"), "short");
  struct stat st {};
  ASSERT_EQ(::stat(folder.File("x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The parent folder does not exist, so the open fails and its error comes back wrapped.
  const base::Error err = WriteFile(folder.File("missing/x"), "v");
  ASSERT_TRUE(err.failed());
  // An rfind at position 0 is a prefix test: the text must begin with the open-failure wording for
  // this path.
  EXPECT_EQ(err.Text().rfind("Failed to open file '" + folder.File("missing/x") + "' (", 0), 0u)
      << err.Text();
  EXPECT_TRUE(err.Cause().failed()) << "the cause is kept";
}

TEST(Config, CachesFirstSuccessfulReadOnly) {
  TempDataFolder folder;
  // The first read misses, and the next read must go to the disk again rather than remember the
  // failure.
  EXPECT_FALSE(GetConfig("tenant")) << "missing file";
  folder.Write("tenant", "t1");
  ASSERT_TRUE(GetConfig("tenant")) << "a failed read is not remembered";
  EXPECT_EQ(*GetConfig("tenant"), "t1");
  folder.Write("tenant", "t2");
  // The cached "t1" wins over the file until the cache is rebuilt.
  EXPECT_EQ(*GetConfig("tenant"), "t1") << "changes on disk are seen at the next start";

  // SetConfig updates the file and the cache together.
  ASSERT_THAT(SetConfig("tenant", "t3"), IsOk());
  EXPECT_EQ(*GetConfig("tenant"), "t3");
  EXPECT_EQ(folder.Read("tenant"), "t3");
}

// Each data folder is read through a cache of its own: another folder never answers with the
// values of the one before, and the outer folder's values are back when the inner one goes.
TEST(Config, ADataFolderNeverSeesAnotherFoldersValues) {
  TempDataFolder outer;
  outer.Write("tenant", "outer");
  ASSERT_EQ(*GetConfig("tenant"), "outer");
  {
    TempDataFolder inner;
    EXPECT_FALSE(GetConfig("tenant")) << "nothing written in this folder";
    inner.Write("tenant", "inner");
    EXPECT_EQ(*GetConfig("tenant"), "inner");
  }
  outer.Write("tenant", "changed on disk");
  EXPECT_EQ(*GetConfig("tenant"), "outer") << "the outer folder's cache is back";
  {
    // A fresh cache in the same folder reads the value as it was changed on disk above.
    ScopedFreshConfigForTesting restarted;
    EXPECT_EQ(*GetConfig("tenant"), "changed on disk") << "a restart reads the disk again";
  }
}

// The disk fills up in the middle of a write: the value stays what it was, on disk and in
// memory (an empty config_version would idle the agent at every start, an empty status
// would lose "removed").
TEST(Config, FailedWriteKeepsOldValue) {
  DeviceStatusStore status;
  const struct {
    const char* file;
    std::function<base::Error(std::string_view)> set;
    std::function<std::string()> in_memory;  // empty: nothing kept in memory
  } writers[] = {
      {"domain", [](std::string_view v) { return SetConfig("domain", v); },
       [] { return *GetConfig("domain"); }},
      {"device_status", [&](std::string_view v) { return status.Set(v); },
       [&] { return status.Get(); }},
      {"config_version",
       [](std::string_view v) { return WriteVersionFile("config_version", *base::ParseInt(v)); },
       nullptr},
      {"verifierdb_version",
       [](std::string_view v) {
         return WriteVersionFile("verifierdb_version", *base::ParseInt(v));
       },
       nullptr},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.file);
    TempDataFolder folder;
    // Each writer first stores "1234" in its own fresh folder; every failed write must leave that
    // value in place.
    ASSERT_THAT(w.set("1234"), IsOk());
    // The fault strikes before any byte and after two bytes of the longer "567890", so both an
    // empty and a partial temporary file are tried.
    for (const size_t after : {size_t{0}, size_t{2}}) {
      base::Error err;
      {
        platform::ScopedWriteFaultForTesting disk_full(folder.path(), after, ENOSPC);
        err = w.set("567890");
      }
      // The writer must hand back the disk-full code itself, not only a generic failure.
      EXPECT_EQ(err.Code(), ENOSPC) << err.Text();
      EXPECT_EQ(folder.Read(w.file), "1234") << "after " << after << " bytes";
      if (w.in_memory) {
        EXPECT_EQ(w.in_memory(), "1234");
      }
    }
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder.path())) {
      names.push_back(e.path().filename());
    }
    // A failed replacement must also remove its temporary file from the folder.
    EXPECT_THAT(names, Not(Contains(HasSubstr(".tmp")))) << "no temporary left behind";
  }
}

// Runs `read` on a thread whose stack is memory the test owns, then tells whether `secret` is
// still anywhere on that stack.
bool LeftOnStack(void (*read)(void*), void* arg, std::string_view secret) {
  constexpr size_t kStackSize = 1 << 20;
  // Mapping the stack here keeps it readable after the thread ends, and limits the search to
  // exactly the memory the reader ran on.
  void* stack =
      ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(stack, MAP_FAILED);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, stack, kStackSize);
  // The thread entry takes one pointer, so the function and its argument travel together in this
  // struct.
  struct Call {
    void (*read)(void*);
    void* arg;
  } call{read, arg};
  pthread_t thread;
  EXPECT_EQ(pthread_create(
                &thread, &attr,
                [](void* c) -> void* {
                  static_cast<Call*>(c)->read(static_cast<Call*>(c)->arg);
                  return nullptr;
                },
                &call),
            0);
  // The thread is joined before the scan, so the reader has finished and its old frames are left
  // as they were.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  // Searches the whole 1 MiB region, including frames the reader has already returned from.
  const bool found = ::memmem(stack, kStackSize, secret.data(), secret.size()) != nullptr;
  ::munmap(stack, kStackSize);
  return found;
}

TEST(ReadFiles, SecretsPassThroughNoStackBuffer) {
  TempDataFolder folder;
  // Long enough to live outside any small-string buffer, and unlike anything else in memory.
  std::string secret;
  // Builds 256 two-digit hex values, 512 characters in all.
  for (int i = 0; i < 256; ++i) secret += fmt::format("{:02x}", (i * 151 + 7) % 256);
  folder.Write("private.key", secret);

  struct Read {
    std::string path;
    const std::string* want;
    bool by_descriptor;
    bool ok = false;
  };
  for (const bool by_descriptor : {false, true}) {
    SCOPED_TRACE(by_descriptor ? "ReadToBytes" : "ReadFileToBytes");
    // The same Read is filled in by the thread and checked here after the join.
    Read r{folder.File("private.key"), &secret, by_descriptor};
    // Only the first 64 characters are searched, since any leftover copy of the content would
    // contain them.
    const bool left = LeftOnStack(
        [](void* arg) {
          auto* r = static_cast<Read*>(arg);
          if (r->by_descriptor) {
            // The descriptor path opens the file itself, so both readers are checked against the
            // same content.
            const int fd = ::open(r->path.c_str(), O_RDONLY | O_CLOEXEC);
            auto got = ReadToBytes(fd);
            ::close(fd);
            // The comparison runs on the reading thread, so the result string is destroyed there
            // too; only the ok flag crosses back.
            r->ok = got.has_value() && *got == *r->want;
          } else {
            auto got = ReadFileToBytes(r->path);
            r->ok = got.has_value() && *got == *r->want;
          }
        },
        &r, std::string_view(secret).substr(0, 64));
    EXPECT_TRUE(r.ok) << "the whole content arrives";
    EXPECT_FALSE(left) << "a copy of the content stayed on the reading thread's stack";
  }
}

TEST(Config, IntegerValuesAndDefaults) {
  // A missing file, a non-number, empty text and a value past the int64 range all give the
  // default. Surrounding white space and a leading sign are accepted.
  const struct {
    const char* content;  // nullptr: no file
    int64_t want;
  } cases[] = {
      {nullptr, 3600}, {"60", 60}, {"60\n", 60},
      {" 60\r\n", 60}, {"-7", -7}, {"+7", 7},
      {"abc", 3600},   {"", 3600}, {"99999999999999999999", 3600},
  };
  for (const auto& c : cases) {
    TempDataFolder folder;
    if (c.content) folder.Write("report_status_period", c.content);
    EXPECT_EQ(GetIntConfig("report_status_period", 3600), c.want)
        << (c.content ? c.content : "(missing)");
  }
}

// A value written with `echo` or an editor ends in a line break: every key reads the same
// without it, text keys as much as numbers.
TEST(Config, EveryKeyIsTrimmedOfSurroundingWhiteSpace) {
  // The last case shows that a file of only white space reads as a present, empty value, not as a
  // missing one.
  const struct {
    const char* key;
    const char* content;
    const char* want;
  } cases[] = {
      {"domain", "cloud.example:8443\n", "cloud.example:8443"},
      {"tenant", "\t tenant-1 \r\n", "tenant-1"},
      {"file_protection", "system\n", "system"},
      {"agent_version", "1.0.0-00262", "1.0.0-00262"},
      {"pipe_allowed_uids", " 1000, 1001 \n", "1000, 1001"},
      {"domain", "\n", ""},
  };
  for (const auto& c : cases) {
    TempDataFolder folder;
    folder.Write(c.key, c.content);
    auto value = GetConfig(c.key);
    ASSERT_TRUE(value) << c.key;
    EXPECT_EQ(*value, c.want) << c.key;
  }
}

// Periods and time-outs: an absurd value must neither overflow a clock (9999999999 s is past
// the nanosecond range) nor pass silently.
TEST(Config, SecondsAreBoundedWithOneWarningPerKey) {
  // With min 5 and the 30-day max of 2592000, "4", "0" and "-1" fall below min and get the default
  // 3600. "9999999999" is capped at 2592000. A number past int64 and "1h" are not integers, so
  // they get the default too.
  const struct {
    const char* content;  // nullptr: no file
    int64_t want;
    bool warns;
  } cases[] = {
      {nullptr, 3600, false},
      {"60\n", 60, false},
      {"5", 5, false},
      {"4", 3600, true},
      {"0", 3600, true},
      {"-1", 3600, true},
      {"2592000", 2592000, false},
      {"2592001", 2592000, true},
      {"9999999999", 2592000, true},
      {"99999999999999999999", 3600, true},
      {"1h", 3600, true},
  };
  for (const auto& c : cases) {
    log::testing::ScopedLogSink logged;
    TempDataFolder folder;
    if (c.content) folder.Write("report_status_period", c.content);
    const std::string label = c.content ? c.content : "(missing)";
    // The call is made twice so that the log can show the warning is not repeated.
    EXPECT_EQ(GetSecondsConfig("report_status_period", 3600, 5), c.want) << label;
    EXPECT_EQ(GetSecondsConfig("report_status_period", 3600, 5), c.want) << label;
    const std::string log = logged.Text();
    // Finds the warning text; a second match after this one would mean a repeated warning.
    const size_t first = log.find("configuration report_status_period is");
    EXPECT_EQ(first != std::string::npos, c.warns) << label << "\n" << log;
    if (first != std::string::npos) {
      EXPECT_EQ(log.find("configuration report_status_period is", first + 1), std::string::npos)
          << "warned twice: " << label;
      EXPECT_THAT(log, HasSubstr("level=warning")) << label;
    }
  }
}

TEST(DeviceStatus, LoadsStoresAndKeepsOldValueOnFailure) {
  TempDataFolder folder;
  DeviceStatusStore status;
  EXPECT_EQ(status.Get(), "init") << "before the file is loaded";
  // With no file, Reload fails and the value stays "init".
  EXPECT_TRUE(status.Reload().failed()) << "no file";
  EXPECT_EQ(status.Get(), "init");

  folder.Write("device_status", "newly_installed");
  ASSERT_THAT(status.Reload(), IsOk());
  EXPECT_EQ(status.Get(), "newly_installed");

  ASSERT_THAT(status.Set("approved"), IsOk());
  EXPECT_EQ(status.Get(), "approved");
  EXPECT_EQ(folder.Read("device_status"), "approved");
  struct stat st {};
  ASSERT_EQ(::stat(folder.File("device_status").c_str(), &st), 0);
  // Set creates the file owner-only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder in the way of the file makes the write fail.
  ::unlink(folder.File("device_status").c_str());
  // A folder at the file's path makes the replacement fail, and the value in memory must stay the
  // last one stored.
  ASSERT_EQ(::mkdir(folder.File("device_status").c_str(), 0700), 0);
  EXPECT_TRUE(status.Set("staged").failed());
  EXPECT_EQ(status.Get(), "approved");
}

}  // namespace
}  // namespace orra::core
