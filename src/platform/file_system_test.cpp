/*
 * Tests the file helpers against the real file system, each in a fresh temporary folder. They
 * cover descriptor ownership, whole-file reads of regular files, kernel files and pipes, failures
 * that carry errno, creation modes, atomic replacement under injected write faults, removal, and
 * sending standard output to standard error. Most checks read results back through std::ifstream,
 * stat, fcntl or a folder listing rather than through the code under test. Tests that depend on
 * the creation mask set it with ScopedUmask first.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/error_matchers.h"
#include "base/testing/temp_folder.h"
#include "platform/testing/scoped_umask.h"

namespace orra::platform {
namespace {

namespace fs = std::filesystem;
using ::orra::base::testing::IsOk;
using ::orra::platform::testing::ScopedUmask;
using ::testing::ElementsAre;

// A temporary folder that also lists what it holds.
class TempDir : public base::testing::TempFolder {
 public:
  TempDir() : TempFolder("orra-fs") {}
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path())) names.push_back(e.path().filename());
    // Sorted because a folder lists its entries in no fixed order; a temporary left behind by
    // ReplaceFile would show here as an extra name.
    std::sort(names.begin(), names.end());
    return names;
  }
};

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // Keeps only the permission, set-id and sticky bits, so the file-type bits of st_mode do not
  // spoil comparisons with values like 0640.
  return st.st_mode & 07777;
}

// F_GETFD fails on a descriptor that is not open, so this tells open from closed without touching
// the file.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(ScopedFdTest, ClosesOnEveryWayOutButNotAfterRelease) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  { ScopedFd fd(raw); }
  EXPECT_FALSE(IsOpen(raw)) << "closed when it went out of scope";

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ScopedFd first(raw);
  ScopedFd second = std::move(first);
  // A moved-from ScopedFd holds -1, because the move constructor takes the number through release.
  EXPECT_FALSE(first.is_valid());
  EXPECT_TRUE(IsOpen(raw)) << "a move hands it on without closing";
  // Move-assigning an empty ScopedFd calls reset with -1, which closes the descriptor second held.
  second = ScopedFd();
  EXPECT_FALSE(IsOpen(raw)) << "assigning over it closes the old one";

  raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    ScopedFd fd(raw);
    // release hands back the number and sets fd_ to -1, so the destructor at the brace closes
    // nothing.
    EXPECT_EQ(fd.release(), raw);
  }
  EXPECT_TRUE(IsOpen(raw));
  ::close(raw);
}

TEST(ReadTest, ReadsWholeFilesAndStreamsWhateverTheirSizeSays) {
  TempDir dir;
  // An odd length, so a read that stopped at a buffer boundary would show as a wrong size.
  const std::string big(300 * 1024 + 7, 'b');
  const struct {
    const char* name;
    std::string content;
  } cases[] = {{"empty", ""}, {"small", "x"}, {"big", big}};
  for (const auto& c : cases) {
    std::ofstream(dir.File(c.name), std::ios::binary) << c.content;
    auto got = ReadFile(dir.File(c.name));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->size(), c.content.size()) << c.name;
    // EXPECT_TRUE rather than EXPECT_EQ, so a mismatch does not print 300 KiB of content.
    EXPECT_TRUE(*got == c.content) << c.name;
    // The same read into std::vector<char>, the other buffer type ReadAll accepts.
    auto bytes = ReadFile<std::vector<char>>(dir.File(c.name));
    ASSERT_TRUE(bytes.has_value()) << c.name;
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), c.content) << c.name;
  }

  // The kernel reports size 0 for its own files, which are not empty.
  auto status = ReadFile("/proc/self/status");
  ASSERT_TRUE(status.has_value());
  // With a hint of 0 the buffer starts at one byte and must double repeatedly, so this passes only
  // if that growth works.
  EXPECT_THAT(*status, ::testing::HasSubstr("Pid:"));

  // A pipe has no size at all; the writer sends more than any first guess.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ScopedFd reader(ends[0]);
  // The writer owns its end of the pipe; the end closes once the thread has run, and that close is
  // what ends ReadAll's loop with a zero-byte read.
  std::thread writer(
      [fd = ScopedFd(ends[1]), &big]() mutable { (void)WriteAll(fd.get(), big, "pipe"); });
  auto streamed = ReadAll(reader.get(), "pipe");
  writer.join();
  ASSERT_TRUE(streamed.has_value());
  EXPECT_TRUE(*streamed == big);
}

TEST(ReadTest, FailuresCarryErrno) {
  TempDir dir;
  auto missing = ReadFile(dir.File("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Code(), ENOENT);
  EXPECT_EQ(missing.error().Text(), "open " + dir.File("missing") + ": No such file or directory");

  // open(2) accepts a folder read-only, so the EISDIR comes from the read, not from the open.
  auto folder = ReadFile(dir.path());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().Code(), EISDIR);
}

TEST(CreateTest, NewFilesHaveTheirModeFromTheStartAndNeverReplaceAnother) {
  // With a zero creation mask every mode below is exactly the one passed, so 0640 tests CreateNew
  // and not the mask.
  ScopedUmask mask(0);
  TempDir dir;
  auto made = CreateNew(dir.File("key"), 0640);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(ModeOf(dir.File("key")), 0640u);
  ASSERT_THAT(WriteAll(made->get(), "first", "key"), IsOk());

  // A second CreateNew on the same path fails even when it asks for a wider mode, and the first
  // file's content and mode stay as they were.
  auto again = CreateNew(dir.File("key"), 0666);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Code(), EEXIST);
  EXPECT_EQ(Slurp(dir.File("key")), "first");
  EXPECT_EQ(ModeOf(dir.File("key")), 0640u);

  auto log = OpenForAppend(dir.File("log"), 0600);
  ASSERT_TRUE(log.has_value());
  ASSERT_THAT(WriteAll(log->get(), "a", "log"), IsOk());
  // Opened for appending, so "b" follows "a" instead of overwriting it from offset 0.
  auto reopened = OpenForAppend(dir.File("log"), 0666);
  ASSERT_TRUE(reopened.has_value());
  ASSERT_THAT(WriteAll(reopened->get(), "b", "log"), IsOk());
  EXPECT_EQ(Slurp(dir.File("log")), "ab");
  EXPECT_EQ(ModeOf(dir.File("log")), 0600u) << "an existing file keeps its mode";

  ASSERT_THAT(MakeFolder(dir.File("sub"), 0750), IsOk());
  EXPECT_EQ(ModeOf(dir.File("sub")), 0750u);
  EXPECT_EQ(MakeFolder(dir.File("sub"), 0750).Code(), EEXIST);
  ASSERT_THAT(SetMode(dir.File("sub"), 0755), IsOk());
  EXPECT_EQ(ModeOf(dir.File("sub")), 0755u);
}

TEST(CreationMaskTest, NewFilesAndFoldersGetNoAccessForOthers) {
  // The mask is cleared first so only RestrictCreationModeToOwner decides the results: 0666 gives
  // 0600, 0777 gives 0700, and ReplaceFile's 0644 gives 0600.
  ScopedUmask restore(0);
  RestrictCreationModeToOwner();
  TempDir dir;
  ASSERT_TRUE(OpenForAppend(dir.File("f"), 0666).has_value());
  ASSERT_THAT(MakeFolder(dir.File("d"), 0777), IsOk());
  ASSERT_THAT(ReplaceFile(dir.File("r"), "v", 0644), IsOk());
  EXPECT_EQ(ModeOf(dir.File("f")), 0600u);
  EXPECT_EQ(ModeOf(dir.File("d")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("r")), 0600u);
}

TEST(ReplaceTest, NewContentWithTheAskedModeAndNothingLeftBeside) {
  ScopedUmask mask(0);
  TempDir dir;
  const std::string path = dir.File("device_status");
  // Old content longer than the new, so a rewrite in place without truncation would leave a tail.
  std::ofstream(path) << "a much longer old content";
  // Widened to 0666 so that keeping the old file's mode would show.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

  ASSERT_THAT(ReplaceFile(path, "new", 0600), IsOk());
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(ModeOf(path), 0600u) << "a new file, not the old one rewritten";
  // Only the target is left: the temporary was renamed over it.
  EXPECT_THAT(dir.Names(), ElementsAre("device_status"));

  // An empty replacement of a file that did not exist yet creates it.
  ASSERT_THAT(ReplaceFile(dir.File("fresh"), "", 0640), IsOk());
  EXPECT_EQ(Slurp(dir.File("fresh")), "");
  EXPECT_EQ(ModeOf(dir.File("fresh")), 0640u);

  // The folder is missing, so creating the temporary beside the path fails with ENOENT.
  const base::Error err = ReplaceFile(dir.File("missing/x"), "v");
  EXPECT_EQ(err.Code(), ENOENT) << err.Text();
}

TEST(ReplaceTest, AFailureMidwayLeavesTheOldContentAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.File("config_version");
  ASSERT_THAT(ReplaceFile(path, "3"), IsOk());
  const std::string long_value(10000, '7');
  // Faults at the first byte, after one byte and after 4096 bytes of the 10000-byte value, so
  // failures both at the start and midway must leave "3" and no temporary.
  for (const size_t after : {size_t{0}, size_t{1}, size_t{4096}}) {
    SCOPED_TRACE(after);
    base::Error err;
    {
      // The fault lasts only for this scope, so the ReplaceFile after the loop writes normally.
      ScopedWriteFaultForTesting disk_full(dir.path(), after, ENOSPC);
      err = ReplaceFile(path, long_value);
    }
    EXPECT_EQ(err.Code(), ENOSPC) << err.Text();
    EXPECT_EQ(Slurp(path), "3");
    EXPECT_THAT(dir.Names(), ElementsAre("config_version"));
  }
  // Without the fault the same write goes through.
  ASSERT_THAT(ReplaceFile(path, long_value), IsOk());
  EXPECT_EQ(Slurp(path), long_value);
}

TEST(WriteFaultTest, WritesStopAtTheGivenByte) {
  TempDir dir;
  auto fd = CreateNew(dir.File("f"), 0600);
  ASSERT_TRUE(fd.has_value());
  {
    ScopedWriteFaultForTesting disk_full(dir.path(), 3, ENOSPC);
    // With 3 bytes allowed, "abc" is written and the rest fails with ENOSPC.
    EXPECT_EQ(WriteAll(fd->get(), "abcdef", dir.File("f")).Code(), ENOSPC);
  }
  EXPECT_EQ(Slurp(dir.File("f")), "abc");
  // Once the fault is gone the same descriptor goes on writing at offset 3.
  ASSERT_THAT(WriteAll(fd->get(), "def", dir.File("f")), IsOk());
  EXPECT_EQ(Slurp(dir.File("f")), "abcdef");
}

TEST(RemoveTest, RemovesAndNamesTheMissingFile) {
  TempDir dir;
  std::ofstream(dir.File("x")) << "x";
  ASSERT_THAT(RemoveFile(dir.File("x")), IsOk());
  EXPECT_FALSE(fs::exists(dir.File("x")));
  const base::Error err = RemoveFile(dir.File("x"));
  EXPECT_EQ(err.Code(), ENOENT);
  EXPECT_EQ(err.Text(), "remove " + dir.File("x") + ": No such file or directory");
}

// Lines printed while standard output is set aside land on standard error; the command's own text
// and whatever follows it reach standard output, in order.
TEST(StdoutToStderrTest, KeepsLogLinesOutOfWhatACommandPrints) {
  TempDir dir;
  // Flushed first so nothing already buffered lands in the files set up below.
  std::fflush(stdout);
  std::fflush(stderr);
  // Copies of the real standard output and error, put back at the end so the test runner's own
  // output is not lost.
  ScopedFd real_out(::dup(STDOUT_FILENO));
  ScopedFd real_err(::dup(STDERR_FILENO));
  {
    // These descriptors close at the brace; standard output and error keep the files open through
    // their dup2 copies.
    ScopedFd out(::open(dir.File("out").c_str(), O_WRONLY | O_CREAT, 0600));
    ScopedFd err(::open(dir.File("err").c_str(), O_WRONLY | O_CREAT, 0600));
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);
  }
  base::Error set_aside;
  base::Error printed;
  {
    ScopedStdoutToStderr aside;
    set_aside = aside.error();
    std::printf("log line\n");
    printed = aside.Print("result\n");
    // Written after Print has put standard output back, so "after" goes to out although aside is
    // still alive.
    std::printf("after\n");
  }
  std::printf("restored\n");
  // Flushed before dup2 restores the real standard output; otherwise "restored" would stay
  // buffered and reach the terminal instead of the file.
  std::fflush(stdout);
  ::dup2(real_out.get(), STDOUT_FILENO);
  ::dup2(real_err.get(), STDERR_FILENO);

  EXPECT_THAT(set_aside, IsOk());
  EXPECT_THAT(printed, IsOk());
  // The order here shows that Print restored standard output before writing its text.
  EXPECT_EQ(ReadFile(dir.File("out")).value_or(""), "result\nafter\nrestored\n");
  EXPECT_EQ(ReadFile(dir.File("err")).value_or(""), "log line\n");
}

}  // namespace
}  // namespace orra::platform
