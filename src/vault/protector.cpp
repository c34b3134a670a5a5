/*
 * Keeps each secret in its own locked page drawn from a process-wide pool, and writes the secret's
 * text forms into that same page on demand. setWith prepares a new page fully before swapping it
 * in under the Protector's mutex and releasing the old one. newView makes the page writable,
 * encodes one view, counts it and turns the page read-only. destroyView wipes a view and restores
 * read-only protection when the count returns to zero. Released pages are wiped and pooled up to
 * ten, else unlocked and freed.
 */
#include "vault/protector.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/secure_memory.h"
#include "platform/locked_pages.h"
#include "vault/crypto_log.h"

namespace orra::vault {
namespace {

using platform::PageProtection;

log::Logger& Log() { return CryptoLog(); }

// Serves both as the fill target and as the cap on idle pages kept for reuse.
constexpr size_t kPoolCapacity = 10;

// The page's own layout, for a secret of n bytes: base | copy | hex | base64.
constexpr size_t PageBytesFor(size_t n) { return 4 * n + crypto::Base64EncodedSize(n); }

base::Error protect(const Page& page, PageProtection protection) {
  if (int err = platform::ProtectPage(page.data, protection)) {
    auto cause = base::ErrnoError("mprotect", err);
    return base::Wrapf(cause, "protect memory failed ({})", cause);
  }
  return {};
}

// Switches protection and locks the page again; only the protection result counts.
base::Error protectAndLock(const Page& page, PageProtection protection) {
  base::Error err = protect(page, protection);
  // A relock failure is logged but not returned, so callers see only the protection outcome.
  if (int lock_err = platform::LockPage(page.data)) {
    ORRA_ERROR(Log(), "lock memory ({})", base::ErrnoError("mlock", lock_err));
  }
  return err;
}

base::Error pageAllowAccess(const Page& page) {
  return protectAndLock(page, PageProtection::kReadWrite);
}
base::Error pageAllowReadAccess(const Page& page) {
  return protectAndLock(page, PageProtection::kReadOnly);
}
// Unlike the allow paths, this one does not lock the page again.
base::Error pageDenyAccess(const Page& page) { return protect(page, PageProtection::kReadOnly); }

void freePage(const Page& page) {
  if (int err = platform::FreePage(page.data)) {
    ORRA_ERROR(Log(), "release memory failed ({}, 0x{:X})", err,
               reinterpret_cast<uintptr_t>(page.data));
  }
}

base::Result<Page> newPage() {
  Page page{nullptr, platform::PageSize()};
  if (int err = platform::AllocatePage(&page.data)) {
    ORRA_ERROR(Log(), "allocate memory failed ({})", err);
    return base::Fail(base::Errorf("allocate memory failed ({})", err));
  }
  // A page that cannot be locked is freed at once rather than handed out unlocked.
  if (int err = platform::LockPage(page.data)) {
    freePage(page);
    auto cause = base::ErrnoError("mlock", err);
    return base::Fail(base::Wrapf(cause, "memLock: {}", cause));
  }
  return page;
}

class LockedMemoryPool {
 public:
  base::Result<Page> Acquire() {
    base::MutexLock lock(mu_);
    if (closed_) return base::Fail(base::Error::New("pool is closed"));
    // Reuses the most recently released page; an empty pool makes a page on demand.
    if (!free_.empty()) {
      Page page = free_.back();
      free_.pop_back();
      return page;
    }
    ORRA_WARN(Log(), "acquire additional memory");
    return newPage();
  }

  void Release(const Page& page) {
    base::MutexLock lock(mu_);
    // A page that cannot be made writable cannot be wiped, so it is freed instead of pooled.
    if (base::Error err = pageAllowAccess(page); err.failed()) {
      ORRA_ERROR(Log(), "un-protecting memory ({})", err);
      freePage(page);
      return;
    }
    // Wipes the whole page, because the views extend past the secret up to 4n plus the Base64
    // size.
    crypto::Wipe(std::span<char>(page.data, page.size));
    if (free_.size() < kPoolCapacity) {
      free_.push_back(page);
      return;
    }
    ORRA_WARN(Log(), "release additional memory");
    if (int err = platform::UnlockPage(page.data)) {
      ORRA_ERROR(Log(), "unlock memory ({})", base::ErrnoError("munlock", err));
    }
    freePage(page);
  }

  // Stops at the first failure, leaving a partial pool that Acquire later tops up one page at a
  // time.
  void Fill() {
    base::MutexLock lock(mu_);
    while (free_.size() < kPoolCapacity) {
      auto page = newPage();
      if (!page) {
        ORRA_ERROR(Log(), "locking memory failed ({})", page.error());
        return;
      }
      free_.push_back(*page);
    }
  }

  size_t Size() {
    base::MutexLock lock(mu_);
    return free_.size();
  }

 private:
  base::Mutex mu_;
  std::vector<Page> free_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;  // no operation of the agent closes the pool
};

// Never destroyed: Protectors with static lifetime (the agent's master key) release into it at
// exit.
LockedMemoryPool& pool() {
  static auto* p = new LockedMemoryPool;
  return *p;
}

// Shares the encoders' signature so that newView can take any of the three fill functions.
void fillCopy(std::string_view src, char* out) { std::memcpy(out, src.data(), src.size()); }

base::Error emptyCredential() { return base::Error::New("credential is empty"); }

}  // namespace

void VolatileData::Clear() {
  // Only length_ bytes are zeroed and capacity_ is kept, so the region can be filled again.
  crypto::Wipe(std::span<char>(start_, length_));
  length_ = 0;
}

size_t MaxSecretSize() {
  static const size_t max = [] {
    // On a 4096-byte page this starts at 1024, where 4096 + 1368 exceeds the page, and steps down
    // to 768, where 3072 + 1024 fits exactly.
    size_t n = platform::PageSize() / 4;
    while (n > 0 && PageBytesFor(n) > platform::PageSize()) --n;
    return n;
  }();
  return max;
}

Protector::~Protector() { DestroyProtector(*this); }

base::Error Protector::Set(std::span<char> bytes) {
  // The caller's bytes are wiped only inside fill, which runs after the page is writable, so
  // earlier failures leave them intact.
  return setWith(bytes.size(), [&bytes](char* page) {
    std::memcpy(page, bytes.data(), bytes.size());
    crypto::Wipe(bytes);
  });
}

base::Error Protector::SetJoined(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  // Empty parts add nothing; if all parts are empty, n is 0 and setWith refuses.
  for (std::string_view part : parts) n += part.size();
  return setWith(n, [&parts](char* page) {
    // std::copy returns the end of what it wrote, so the parts land back to back.
    for (std::string_view part : parts) page = std::copy(part.begin(), part.end(), page);
  });
}

base::Error Protector::setWith(size_t n, const std::function<void(char*)>& fill) {
  if (n == 0) return base::Error::New("alloc without data");
  if (n > MaxSecretSize()) {
    return base::Errorf("secret of {} bytes does not fit one page (at most {})", n,
                        MaxSecretSize());
  }
  // The new page is made ready before the old one goes, so a failure leaves the secret held
  // so far (the master key above all) as it was.
  auto page = pool().Acquire();
  if (!page) return base::Wrapf(page.error(), "getBuffer ({})", page.error());
  if (base::Error err = pageAllowAccess(*page); err.failed()) {
    pool().Release(*page);
    return base::Wrapf(err, "allowAccess ({})", err);
  }
  fill(page->data);
  if (base::Error err = pageDenyAccess(*page); err.failed()) {
    pool().Release(*page);
    return base::Wrapf(err, "denyAccess: ({})", err);
  }
  // The lock covers only the swap; the page is acquired, filled and protected before it is taken.
  base::MutexLock lock(m_);
  releaseLocked();
  base_ = VolatileData(page->data, n);
  base_.ExpandToCapacity();
  // For n = 32 the base, copy, hex and Base64 regions start at offsets 0, 32, 64 and 128, and the
  // last one ends at byte 172.
  copy_ = VolatileData(page->data + n, n);
  hex_encode_ = VolatileData(page->data + 2 * n, 2 * n);
  base64Encode_ = VolatileData(page->data + 4 * n, crypto::Base64EncodedSize(n));
  buf_ = *page;
  return {};
}

bool Protector::IsEmpty() const {
  base::MutexLock lock(m_);
  return buf_.data == nullptr;
}

uint64_t Protector::RefCount() const {
  base::MutexLock lock(m_);
  return ref_;
}

base::Result<std::string_view> Protector::newView(VolatileData Protector::*member,
                                                  void (*fill)(std::string_view, char*)) {
  base::MutexLock lock(m_);
  VolatileData& view = this->*member;
  // A view already produced comes back unchanged, without raising ref_ or changing protection.
  if (!view.IsEmpty()) return view.String();
  base::Error err = buf_.data ? pageAllowAccess(buf_) : emptyCredential();
  if (err.failed())
    return base::Fail(base::Wrapf(err, "failed to new bytes when un-protecting memory ({})", err));
  // Encodes from the secret at the page start into this view's own region, which is sized for that
  // encoding.
  fill(base_.String(), view.start());
  view.ExpandToCapacity();
  ++ref_;
  if (base::Error ro = pageAllowReadAccess(buf_); ro.failed()) {
    ORRA_ERROR(Log(), "failed to new bytes when un-protecting read-only memory ({})", ro);
    return base::Fail(
        base::Errorf("failed to new bytes when un-protecting read-only memory ({})", ro));
  }
  return view.String();
}

base::Result<std::string_view> Protector::NewString() {
  return newView(&Protector::copy_, fillCopy);
}
base::Result<std::string_view> Protector::NewHexString() {
  return newView(&Protector::hex_encode_, crypto::HexEncodeTo);
}
base::Result<std::string_view> Protector::NewBase64String() {
  return newView(&Protector::base64Encode_, crypto::Base64EncodeTo);
}

void Protector::destroyView(VolatileData Protector::*member) {
  base::MutexLock lock(m_);
  VolatileData& view = this->*member;
  // A view that was never produced is skipped, so Destroy works whatever subset of views exists.
  if (view.IsEmpty()) return;
  // If the page stays read-only, the view is left as it is and ref_ is unchanged.
  if (base::Error err = pageAllowAccess(buf_); err.failed()) {
    ORRA_ERROR(Log(), "allowAccess: {}", err);
    return;
  }
  view.Clear();
  // While other views remain the page stays writable until the next view or the last wipe.
  if (--ref_ == 0) {
    if (base::Error err = pageDenyAccess(buf_); err.failed()) {
      ORRA_ERROR(Log(), "failed to clear bytes when protecting memory ({})", err);
    }
  }
}

void Protector::DestroyString() { destroyView(&Protector::copy_); }
void Protector::DestroyBase64String() { destroyView(&Protector::base64Encode_); }
void Protector::DestroyHexString() { destroyView(&Protector::hex_encode_); }
void Protector::Destroy() {
  DestroyString();
  DestroyBase64String();
  DestroyHexString();
}

base::Error Protector::allowAccess() {
  base::MutexLock lock(m_);
  return buf_.data ? pageAllowAccess(buf_) : emptyCredential();
}

base::Error Protector::denyAccess() {
  base::MutexLock lock(m_);
  return buf_.data ? pageDenyAccess(buf_) : emptyCredential();
}

void Protector::releaseLocked() {
  if (!buf_.data) return;
  // Views are dropped here without being cleared, because Release wipes the whole page.
  base_ = copy_ = hex_encode_ = base64Encode_ = VolatileData();
  ref_ = 0;
  pool().Release(buf_);
  // A null data pointer is what IsEmpty and the access methods test for.
  buf_ = Page();
}

void DestroyProtector(Protector& p) {
  base::MutexLock lock(p.m_);
  p.releaseLocked();
}

base::Error InitProtectedMemory() {
  // Fill only logs its failures, so only a failure to make the process non-dumpable is returned.
  pool().Fill();
  if (int err = platform::MakeProcessNonDumpable()) {
    return base::ErrnoError("prctl(PR_SET_DUMPABLE)", err);
  }
  return {};
}

size_t PooledPageCount() { return pool().Size(); }

}  // namespace orra::vault
