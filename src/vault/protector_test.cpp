/*
 * Exercises Protector end to end. Set moves a caller's secret into a page and zeroes the caller's
 * copy. The New*String calls produce text forms inside that same page; each produced view is
 * counted once by RefCount until a Destroy* call wipes it. The tests also check the one-page size
 * limit and the process-wide pool that InitProtectedMemory fills. They use /proc to check that
 * pages are locked, kept out of core dumps and read-only while idle. Death tests forbid locking in
 * a child process, so the failure paths of Set can be seen without changing the parent.
 */
#include "vault/protector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/error_matchers.h"

namespace orra::vault {
namespace {

using ::orra::base::testing::IsOk;

using ::testing::HasSubstr;
using ::testing::StartsWith;

// AddressSanitizer and ThreadSanitizer replace mlock with a no-op, so locking is observable
// only without them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kLockingObservable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kLockingObservable = false;
#else
constexpr bool kLockingObservable = true;
#endif
#else
constexpr bool kLockingObservable = true;
#endif

size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

// An empty view also counts as all zero, since find_first_not_of finds nothing in it.
bool allZero(std::string_view s) { return s.find_first_not_of('\0') == std::string_view::npos; }

TEST(ProtectorTest, SetMovesTheSecretIntoThePageAndGivesItsTextForms) {
  struct Case {
    std::string secret, hex, base64;
  };
  const Case cases[] = {
      {"a", "61", "YQ=="},
      {"ab", "6162", "YWI="},
      {std::string("\x00\x01\xfe\xff\x10", 5), "0001feff10", "AAH+/xA="},
      {"correct horse battery staple", "636f727265637420686f727365206261747465727920737461706c65",
       "Y29ycmVjdCBob3JzZSBiYXR0ZXJ5IHN0YXBsZQ=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    // Set wipes the string it is given, so it gets a copy and c.secret stays intact for the
    // comparisons.
    std::string caller = c.secret;
    Protector p;
    ASSERT_THAT(p.Set(caller), IsOk());
    EXPECT_EQ(caller.size(), c.secret.size());
    EXPECT_TRUE(allZero(caller)) << "the caller's bytes must be wiped";
    EXPECT_EQ(*p.NewString(), c.secret);
    EXPECT_EQ(*p.NewHexString(), c.hex);
    EXPECT_EQ(*p.NewBase64String(), c.base64);
    // The random-key form is expected to be the same text as the base64 form.
    EXPECT_EQ(*p.NewRandomKeyString(), c.base64);
    EXPECT_EQ(p.WithBytes([](std::string_view b) { return std::string(b); }), c.secret);
  }
}

TEST(ProtectorTest, SetJoinedWritesThePartsInOrderAndKeepsTheLimits) {
  Protector p;
  // Empty parts add nothing, so the three parts join to the three bytes the hex check below
  // expects.
  ASSERT_THAT(p.SetJoined({"ab", "", "c"}), IsOk());
  EXPECT_EQ(*p.NewString(), "abc");
  EXPECT_EQ(*p.NewHexString(), "616263");
  EXPECT_EQ(p.SetJoined({"", ""}).Text(), "alloc without data");
  // Two parts of MaxSecretSize() / 2 + 1 bytes join to at least MaxSecretSize() + 1 bytes. The
  // refusal therefore comes from the joined length, not from either part alone.
  const std::string half(MaxSecretSize() / 2 + 1, 'x');
  EXPECT_TRUE(p.SetJoined({half, half}).failed());
  EXPECT_EQ(*p.NewString(), "abc") << "a refused secret leaves the old one";
}

TEST(ProtectorTest, EmptySetFailsAndKeepsWhatWasThere) {
  Protector empty;
  std::string nothing;
  EXPECT_EQ(empty.Set(nothing).Text(), "alloc without data");
  EXPECT_TRUE(empty.IsEmpty());

  Protector held;
  std::string secret = "old";
  ASSERT_THAT(held.Set(secret), IsOk());
  EXPECT_EQ(held.Set(nothing).Text(), "alloc without data");
  EXPECT_EQ(*held.NewString(), "old");
}

TEST(ProtectorTest, ViewsAreCountedOnceAndWipedOnDestroy) {
  Protector p;
  std::string secret = "\x12\x34";
  ASSERT_THAT(p.Set(secret), IsOk());

  auto first = p.NewHexString();
  auto second = p.NewHexString();
  ASSERT_TRUE(first && second);
  // A second request for a view already produced returns the same bytes in the page instead of
  // producing them again, so the count stays at one.
  EXPECT_EQ(first->data(), second->data()) << "a produced view is handed out again";
  EXPECT_EQ(p.RefCount(), 1u);
  const char* where = first->data();

  p.DestroyHexString();
  EXPECT_EQ(p.RefCount(), 0u);
  EXPECT_TRUE(allZero(std::string_view(where, 4))) << "the view's bytes are wiped in the page";
  EXPECT_EQ(*p.NewHexString(), "1234");
  EXPECT_EQ(p.RefCount(), 1u);

  ASSERT_TRUE(p.NewString());
  ASSERT_TRUE(p.NewBase64String());
  EXPECT_EQ(p.RefCount(), 3u);
  p.DestroyString();
  EXPECT_EQ(p.RefCount(), 2u);
  // Destroy releases every view at once but keeps the secret, which is why NewString still works
  // at the end.
  p.Destroy();
  EXPECT_EQ(p.RefCount(), 0u);
  p.DestroyHexString();  // already wiped: nothing to count
  EXPECT_EQ(p.RefCount(), 0u);
  EXPECT_EQ(*p.NewString(), "\x12\x34");
}

TEST(ProtectorTest, LargestSecretFillsThePageExactlyAndOneMoreByteIsRefused) {
  // With 4096-byte pages, max is 256 * 3 = 768. Its base64 form is 768 / 3 * 4 = 1024 bytes, the
  // size the base64 check expects.
  const size_t max = (pageSize() / 16) * 3;  // 4n + 4n/3 = page for n a multiple of 3
  ASSERT_EQ(MaxSecretSize(), max);
  std::string secret(max, 'x');
  Protector p;
  ASSERT_THAT(p.Set(secret), IsOk());
  auto copy = p.NewString();
  auto b64 = p.NewBase64String();
  ASSERT_TRUE(copy && b64);
  EXPECT_EQ(b64->size(), max / 3 * 4);
  // The copy is expected to start right after the max secret bytes at the start of the page, which
  // locates the page start. The base64 view must then end exactly at the end of the page.
  const char* page_start = copy->data() - max;
  EXPECT_EQ(b64->data() + b64->size(), page_start + pageSize());

  std::string too_big(max + 1, 'y');
  Protector q;
  base::Error err = q.Set(too_big);
  EXPECT_THAT(err.Text(), HasSubstr("does not fit one page"));
  EXPECT_TRUE(q.IsEmpty());
  EXPECT_EQ(too_big, std::string(max + 1, 'y')) << "a refused secret stays with the caller";
}

TEST(ProtectorTest, EmptyProtectorRefusesAccessChanges) {
  Protector p;
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.allowAccess().Text(), "credential is empty");
  EXPECT_EQ(p.denyAccess().Text(), "credential is empty");
  auto view = p.NewString();
  ASSERT_FALSE(view);
  EXPECT_EQ(view.error().Text(),
            "failed to new bytes when un-protecting memory (credential is empty)");

  std::string secret = "s";
  ASSERT_THAT(p.Set(secret), IsOk());
  EXPECT_FALSE(p.IsEmpty());
  EXPECT_THAT(p.allowAccess(), IsOk());
  EXPECT_THAT(p.denyAccess(), IsOk());
  DestroyProtector(p);
  EXPECT_TRUE(p.IsEmpty());
  EXPECT_EQ(p.RefCount(), 0u);
}

TEST(ProtectorTest, SetAgainReleasesTheOldSecretAndItsViews) {
  Protector p;
  std::string first = "first secret";
  ASSERT_THAT(p.Set(first), IsOk());
  auto old_view = p.NewString();
  ASSERT_TRUE(old_view);
  const char* old_page = old_view->data();
  ASSERT_TRUE(p.NewHexString());

  std::string second = "2nd";
  ASSERT_THAT(p.Set(second), IsOk());
  EXPECT_EQ(p.RefCount(), 0u);
  // Twelve is the length of the first secret. Its page is expected to be zeroed once the second
  // Set releases it, even though old_view still points there.
  EXPECT_TRUE(allZero(std::string_view(old_page, 12))) << "the old page was wiped on release";
  EXPECT_EQ(*p.NewString(), "2nd");
  EXPECT_EQ(*p.NewHexString(), "326e64");
}

TEST(ProtectorTest, PoolGrowsPastTenAndShrinksBack) {
  InitProtectedMemory().IgnoreError();  // the filling stops; what counts is below
  ASSERT_EQ(PooledPageCount(), 10u);
  std::vector<std::unique_ptr<Protector>> held;
  // Eleven Sets drain the ten pooled pages and need one page from outside the pool.
  for (int i = 0; i < 11; ++i) {
    std::string secret = "secret " + std::to_string(i);
    held.push_back(std::make_unique<Protector>());
    ASSERT_THAT(held.back()->Set(secret), IsOk()) << i;
  }
  EXPECT_EQ(PooledPageCount(), 0u);
  EXPECT_EQ(*held[10]->NewString(), "secret 10");
  held.clear();
  EXPECT_EQ(PooledPageCount(), 10u) << "the eleventh page is freed, not pooled";
}

TEST(ProtectorTest, PagesAreLockedKeptOutOfCoreDumpsAndTheProcessIsNotDumpable) {
  InitProtectedMemory().IgnoreError();  // the filling stops; what counts is below
  // PR_GET_DUMPABLE returns 0 once the process has been made non-dumpable.
  EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);

  std::ifstream status("/proc/self/status");
  std::string line;
  long locked_kb = -1;
  while (std::getline(status, line)) {
    // VmLck gives the process's locked memory in kB, hence the times 1024 below.
    if (line.rfind("VmLck:", 0) == 0) locked_kb = std::stol(line.substr(6));
  }
  if (kLockingObservable) {
    EXPECT_GE(static_cast<size_t>(locked_kb) * 1024, 10 * pageSize());
  }

  Protector p;
  std::string secret = "in a locked page";
  ASSERT_THAT(p.Set(secret), IsOk());
  // This rounds down with the page mask. With 4096-byte pages, an address ending in 0x1234 becomes
  // one ending in 0x1000.
  const auto page = reinterpret_cast<uintptr_t>(p.NewString()->data()) & ~(pageSize() - 1);
  std::ifstream smaps("/proc/self/smaps");
  bool in_page = false, saw_flags = false;
  while (std::getline(smaps, line)) {
    uintptr_t start = 0, end = 0;
    // A mapping header starts with a start-end range, and its first colon comes after the first
    // space. Attribute lines such as "Size:" have a colon before any space, so they never match
    // here.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 &&
        line.find(':') > line.find(' ')) {
      in_page = start <= page && page < end;
    } else if (in_page && line.rfind("VmFlags:", 0) == 0) {
      saw_flags = true;
      // dd, lo and wr are the kernel's VmFlags codes for do-not-dump, locked and writable.
      EXPECT_THAT(line, HasSubstr(" dd")) << "excluded from core dumps";
      if (kLockingObservable) {
        EXPECT_THAT(line, HasSubstr(" lo")) << "locked";
      }
      EXPECT_THAT(line, ::testing::Not(HasSubstr(" wr"))) << "read-only while idle";
    }
  }
  EXPECT_TRUE(saw_flags);
}

TEST(ProtectorDeathTest, IdlePageIsReadOnly) {
  Protector p;
  std::string secret = "readonly";
  ASSERT_THAT(p.Set(secret), IsOk());
  char* view = const_cast<char*>(p.NewString()->data());
  // The page is read-only while no access is allowed, so writing through the view is expected to
  // kill the process.
  EXPECT_DEATH(view[0] = 'X', "");
}

// With locking forbidden (no CAP_IPC_LOCK, RLIMIT_MEMLOCK 0), filling stops at the first page
// and Set reports the failure instead of using an unlocked page. Runs in the death-test child.
void forbidLocking() {
  // data[0] holds capabilities 0 to 31, which include CAP_IPC_LOCK. Only the effective set is
  // cleared, and then the memlock limit is set to zero.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  syscall(SYS_capget, &header, data);
  data[0].effective &= ~(1u << CAP_IPC_LOCK);
  syscall(SYS_capset, &header, data);
  rlimit none{0, 0};
  setrlimit(RLIMIT_MEMLOCK, &none);
}

[[noreturn]] void runWithLockingForbidden() {
  forbidLocking();
  InitProtectedMemory().IgnoreError();  // the filling stops; what counts is below
  // Each exit code marks which expectation failed, because gtest checks made in the child cannot
  // reach the parent; 0 means all held.
  if (PooledPageCount() != 0) _exit(2);
  Protector p;
  std::string secret = "s";
  base::Error err = p.Set(secret);
  if (err.Text().rfind("getBuffer (memLock: ", 0) != 0 || !p.IsEmpty()) _exit(3);
  _exit(0);
}

TEST(ProtectorDeathTest, PageThatCannotBeLockedIsAnError) {
  if (!kLockingObservable) GTEST_SKIP() << "mlock is a no-op under the sanitizers";
  // The threadsafe style re-runs the test binary for the child, so the child starts as a fresh
  // process instead of a fork of the parent's state.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runWithLockingForbidden(), ::testing::ExitedWithCode(0), "");
}

// A Set whose new page cannot be had keeps the secret it held (the master key must survive a
// failed replacement), and the caller's bytes stay as they were. Runs in the death-test child.
[[noreturn]] void runReplaceWithLockingForbidden() {
  Protector p;
  std::string old_secret = "old secret";
  // This child never calls InitProtectedMemory, so the pool is expected to be empty. The first Set
  // then takes a new page while locking is still allowed, and the second Set must lock a page of
  // its own.
  if (p.Set(old_secret).failed() || PooledPageCount() != 0) _exit(2);
  forbidLocking();
  std::string next = "new secret";
  base::Error err = p.Set(next);
  if (err.Text().rfind("getBuffer (memLock: ", 0) != 0) _exit(3);
  auto kept = p.NewString();
  if (!kept || *kept != "old secret") _exit(4);
  if (next != "new secret") _exit(5);
  _exit(0);
}

TEST(ProtectorDeathTest, FailedSetKeepsTheOldSecret) {
  if (!kLockingObservable) GTEST_SKIP() << "mlock is a no-op under the sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(runReplaceWithLockingForbidden(), ::testing::ExitedWithCode(0), "");
}

TEST(ProtectorTest, ConcurrentViewsOfOneSecretBalanceTheirReferences) {
  Protector p;
  std::string secret = "shared random key";
  ASSERT_THAT(p.Set(secret), IsOk());
  const std::string want = "c2hhcmVkIHJhbmRvbSBrZXk=";
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  // Eight threads each make 500 New/Destroy pairs on one view; a final count of zero shows every
  // increment was matched.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        auto view = p.NewRandomKeyString();
        if (!view || view->size() != want.size()) ++wrong;
        p.DestroyRandomKeyString();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(p.RefCount(), 0u);
  EXPECT_EQ(*p.NewRandomKeyString(), want);
}

}  // namespace
}  // namespace orra::vault
