// libnss_orra.so.2: passwd and group lookups of the directory users who may sign in here but
// have no local account yet, answered from the agent's snapshot alone. Loaded into every program
// that looks up a user, so it reads nothing from the environment, trusts the snapshot only when
// root owns it and nobody else may write it, and offers no enumeration.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <nss.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nss/directory_snapshot.h"

namespace {

using orra::nss::SnapshotEntry;

// A snapshot is a few lines per user; anything far larger is not ours.
constexpr off_t kMaxSnapshotSize = 16 << 20;

#ifdef ORRA_NSS_TESTING
// The test build, never installed: a throw-away snapshot of the test's own user, named by the
// test's hook or, in programs run under nss_wrapper, lying beside the copy of this module the
// test loads. Like the real module it reads nothing from the environment.
std::optional<std::string> testPath;
std::optional<uid_t> testOwner;

std::string snapshotPath() {
  if (testPath) return *testPath;
  static const char kInThisModule = 0;
  Dl_info self{};
  if (dladdr(&kInThisModule, &self) != 0 && self.dli_fname != nullptr) {
    const std::string module = self.dli_fname;
    const size_t slash = module.rfind('/');
    if (slash != std::string::npos) return module.substr(0, slash + 1) + "directory-users";
  }
  return ORRA_NSS_SNAPSHOT_PATH;
}
uid_t trustedOwner() { return testOwner.value_or(geteuid()); }
#else
std::string snapshotPath() { return ORRA_NSS_SNAPSHOT_PATH; }
uid_t trustedOwner() { return 0; }
#endif

// The snapshot as last read, kept for as long as the file is the same one (the agent replaces
// it whole, so a new version is a new inode): a program that looks up many users reads it once.
struct CachedSnapshot {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{};
  timespec ctime{};
  std::string text;
  orra::nss::SnapshotIndex index;  // into `text`

  bool Describes(const struct stat& st) const {
    return st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
           st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec &&
           st.st_ctim.tv_sec == ctime.tv_sec && st.st_ctim.tv_nsec == ctime.tv_nsec;
  }
};

std::mutex cacheMutex;
CachedSnapshot cache;  // guarded by cacheMutex

// Reads the open snapshot `fd` into the cache; false when it cannot be read whole.
bool readInto(int fd, const struct stat& st, CachedSnapshot& into) {
  std::string bytes(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  into.dev = st.st_dev;
  into.ino = st.st_ino;
  into.size = st.st_size;
  into.mtime = st.st_mtim;
  into.ctime = st.st_ctim;
  into.text = std::move(bytes);
  into.index = orra::nss::SnapshotIndex(into.text);
  return true;
}

// Runs `use` on the snapshot's index; false, without running it, when the snapshot is missing,
// unreadable or not trusted. Its owner and mode are checked at every lookup.
template <typename Use>
bool withSnapshot(Use&& use) {
  const int fd = open(snapshotPath().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
  if (fd < 0) return false;
  struct stat st {};
  bool read = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == trustedOwner() &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_size <= kMaxSnapshotSize) {
    std::lock_guard lock(cacheMutex);
    read = cache.Describes(st) || readInto(fd, st, cache);
    if (read) use(cache.index);
  }
  close(fd);
  return read;
}

// Copies texts into the caller's buffer; fails once it is full.
class Packer {
 public:
  Packer(char* buffer, size_t size) : at_(buffer), left_(size) {}

  char* Copy(std::string_view text) {
    if (left_ < text.size() + 1) return nullptr;
    char* out = at_;
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    advance(text.size() + 1);
    return out;
  }

  // An empty, NULL-ended member list, aligned for pointers.
  char** EmptyList() {
    const size_t pad =
        (alignof(char*) - reinterpret_cast<uintptr_t>(at_) % alignof(char*)) % alignof(char*);
    if (left_ < pad + sizeof(char*)) return nullptr;
    advance(pad);
    char** list = reinterpret_cast<char**>(at_);
    list[0] = nullptr;
    advance(sizeof(char*));
    return list;
  }

 private:
  void advance(size_t n) {
    at_ += n;
    left_ -= n;
  }
  char* at_;
  size_t left_;
};

nss_status tooSmall(int* errnop) {
  *errnop = ERANGE;
  return NSS_STATUS_TRYAGAIN;
}

template <typename Find>
nss_status lookup(Find&& find, int* errnop, std::optional<SnapshotEntry>& entry) {
  if (!withSnapshot([&](const orra::nss::SnapshotIndex& index) { entry = find(index); })) {
    *errnop = ENOENT;
    return NSS_STATUS_UNAVAIL;
  }
  if (!entry) {
    *errnop = ENOENT;
    return NSS_STATUS_NOTFOUND;
  }
  return NSS_STATUS_SUCCESS;
}

template <typename Find>
nss_status passwdLookup(Find&& find, passwd* result, char* buffer, size_t size, int* errnop) {
  std::optional<SnapshotEntry> entry;
  if (nss_status status = lookup(find, errnop, entry); status != NSS_STATUS_SUCCESS) return status;
  Packer pack(buffer, size);
  result->pw_name = pack.Copy(entry->name);
  result->pw_passwd = pack.Copy("x");
  result->pw_gecos = pack.Copy(entry->full_name);
  result->pw_dir = pack.Copy(entry->home);
  result->pw_shell = pack.Copy(entry->shell);
  if (!result->pw_name || !result->pw_passwd || !result->pw_gecos || !result->pw_dir ||
      !result->pw_shell) {
    return tooSmall(errnop);
  }
  result->pw_uid = entry->uid;
  result->pw_gid = entry->gid;
  return NSS_STATUS_SUCCESS;
}

// Each user's private group: its own name and gid, no other members.
template <typename Find>
nss_status groupLookup(Find&& find, group* result, char* buffer, size_t size, int* errnop) {
  std::optional<SnapshotEntry> entry;
  if (nss_status status = lookup(find, errnop, entry); status != NSS_STATUS_SUCCESS) return status;
  Packer pack(buffer, size);
  result->gr_mem = pack.EmptyList();
  result->gr_name = pack.Copy(entry->name);
  result->gr_passwd = pack.Copy("x");
  if (!result->gr_mem || !result->gr_name || !result->gr_passwd) return tooSmall(errnop);
  result->gr_gid = entry->gid;
  return NSS_STATUS_SUCCESS;
}

}  // namespace

extern "C" {

nss_status _nss_orra_getpwnam_r(const char* name, passwd* result, char* buffer, size_t size,
                                int* errnop) {
  return passwdLookup([&](const orra::nss::SnapshotIndex& index) { return index.FindByName(name); },
                      result, buffer, size, errnop);
}

nss_status _nss_orra_getpwuid_r(uid_t uid, passwd* result, char* buffer, size_t size, int* errnop) {
  return passwdLookup([&](const orra::nss::SnapshotIndex& index) { return index.FindByUid(uid); },
                      result, buffer, size, errnop);
}

nss_status _nss_orra_getgrnam_r(const char* name, group* result, char* buffer, size_t size,
                                int* errnop) {
  return groupLookup([&](const orra::nss::SnapshotIndex& index) { return index.FindByName(name); },
                     result, buffer, size, errnop);
}

nss_status _nss_orra_getgrgid_r(gid_t gid, group* result, char* buffer, size_t size, int* errnop) {
  return groupLookup([&](const orra::nss::SnapshotIndex& index) { return index.FindByGid(gid); },
                     result, buffer, size, errnop);
}

#ifdef ORRA_NSS_TESTING
// The test build reads a throw-away snapshot owned by the test's own user.
void orra_nss_use_snapshot_for_testing(const char* path, uid_t owner) {
  testPath = path;
  testOwner = owner;
}
#endif

}  // extern "C"
