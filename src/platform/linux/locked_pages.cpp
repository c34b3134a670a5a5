/*
 * Manages single-page anonymous memory buffers that are kept out of core dumps and can be locked
 * into RAM and made read-only. Each call returns 0 on success or the errno of the failing system
 * call.
 */
#include "platform/locked_pages.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>

namespace orra::platform {

size_t PageSize() {
  // Queried once; every mapping, lock and protection call uses this size.
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

int AllocatePage(char** page) {
  void* p = mmap(nullptr, PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return errno;
  // If excluding the page from dumps fails, the page is unmapped before returning the error, so a
  // page is never handed out without that exclusion.
  if (madvise(p, PageSize(), MADV_DONTDUMP) != 0) {
    int err = errno;
    munmap(p, PageSize());
    return err;
  }
  *page = static_cast<char*>(p);
  return 0;
}

int FreePage(char* page) { return munmap(page, PageSize()) == 0 ? 0 : errno; }

int LockPage(char* page) { return mlock(page, PageSize()) == 0 ? 0 : errno; }

int UnlockPage(char* page) { return munlock(page, PageSize()) == 0 ? 0 : errno; }

int ProtectPage(char* page, PageProtection protection) {
  // Every value other than kReadWrite gives a read-only page.
  int prot = protection == PageProtection::kReadWrite ? PROT_READ | PROT_WRITE : PROT_READ;
  return mprotect(page, PageSize(), prot) == 0 ? 0 : errno;
}

int MakeProcessNonDumpable() { return prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : errno; }

}  // namespace orra::platform
