#pragma once

// Secrets held in clear live in one locked memory page each: never swapped out, never in a
// core dump, read-only except while the Protector itself writes, and wiped before the page
// is reused or freed. Besides the secret the page holds its text forms (plain copy,
// lowercase hexadecimal, padded standard Base64), so callers can pass a secret as text
// without copying it out of the page.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"

namespace orra::vault {

// One page of the pool: start and size (the system page size).
struct Page {
  char* data = nullptr;
  size_t size = 0;
};

// A byte range inside a page.
class VolatileData {
 public:
  VolatileData() = default;
  VolatileData(char* start, size_t capacity) : start_(start), capacity_(capacity) {}

  // Zeros the current bytes and sets the length to 0.
  void Clear();
  void ExpandToCapacity() { length_ = capacity_; }
  bool IsEmpty() const { return length_ == 0; }
  // The current bytes as text, without a copy.
  std::string_view String() const { return {start_, length_}; }

  char* start() const { return start_; }
  size_t capacity() const { return capacity_; }

 private:
  char* start_ = nullptr;
  size_t length_ = 0;
  size_t capacity_ = 0;
};

// The largest secret whose text forms all fit in one page: 4n + 4*ceil(n/3) <= page size
// (768 bytes on a 4096-byte page).
size_t MaxSecretSize();

// One secret in one locked page. Not copyable; discarding it returns the page, wiped.
//
// Text views returned by the New...String operations point into the page and stay valid
// until the matching Destroy...String, DestroyProtector or the next Set. Set and
// DestroyProtector take the Protector's lock, so they never swap the page under a thread
// that is producing or wiping a view or reading the raw bytes through WithBytes.
class Protector {
 public:
  Protector() = default;
  ~Protector();
  Protector(const Protector&) = delete;
  Protector& operator=(const Protector&) = delete;

  // Stores a secret and overwrites the caller's bytes with zeros. An old secret is released
  // once the new one is in place, so every failure leaves the Protector as it was. Errors:
  // "alloc without data", a secret too large for one page, "getBuffer (%w)" and
  // "allowAccess (%w)" (bytes untouched in all four), "denyAccess: (%w)".
  base::Error Set(std::span<char> bytes);
  base::Error Set(std::string& bytes) { return Set(std::span<char>(bytes.data(), bytes.size())); }
  // Stores the concatenation of `parts`, written straight into the page, so the joined secret
  // never exists outside locked memory. The parts are left as they are; errors as for Set.
  base::Error SetJoined(std::initializer_list<std::string_view> parts);

  bool IsEmpty() const;

  // Views into the page; a produced view is returned again without a new reference.
  // Errors: "credential is empty", "failed to new bytes when un-protecting memory (%w)",
  // "failed to new bytes when un-protecting read-only memory (%v)".
  base::Result<std::string_view> NewString();
  base::Result<std::string_view> NewBase64String();
  base::Result<std::string_view> NewHexString();
  base::Result<std::string_view> NewRandomKeyString() { return NewBase64String(); }

  // Wipe the matching view; Destroy wipes the copy, Base64 and hexadecimal views in turn.
  void DestroyString();
  void DestroyBase64String();
  void DestroyHexString();
  void DestroyRandomKeyString() { DestroyBase64String(); }
  void Destroy();

  // Page protection: writable (and locked again) / read-only. "credential is empty" when
  // the Protector holds no page.
  base::Error allowAccess();
  base::Error denyAccess();

  // Calls fn(bytes) with the secret's raw bytes (empty when the Protector is empty), holding
  // off Set and DestroyProtector until fn returns. fn must not call back into this Protector.
  template <typename F>
  decltype(auto) WithBytes(F&& fn) const {
    base::MutexLock lock(m_);
    return fn(base_.String());
  }

  // Number of text views currently produced.
  uint64_t RefCount() const;

 private:
  friend void DestroyProtector(Protector& p);

  // `view` names one of the views below; it is reached only under the lock.
  base::Result<std::string_view> newView(VolatileData Protector::*view,
                                         void (*fill)(std::string_view, char*));
  void destroyView(VolatileData Protector::*view);
  void releaseLocked() REQUIRES(m_);
  // Set's body: `fill` writes the n secret bytes into the writable page.
  base::Error setWith(size_t n, const std::function<void(char*)>& fill);

  Page buf_ GUARDED_BY(m_);
  mutable base::Mutex m_;
  uint64_t ref_ GUARDED_BY(m_) = 0;
  VolatileData base_ GUARDED_BY(m_);
  VolatileData copy_ GUARDED_BY(m_);
  VolatileData hex_encode_ GUARDED_BY(m_);
  VolatileData base64Encode_ GUARDED_BY(m_);
};

// Releases the secret: the page goes back to the pool, wiped; the Protector is empty.
void DestroyProtector(Protector& p);

// Process start: fills the pool with its 10 locked pages and makes the process
// non-dumpable. A page that cannot be made stops the filling ("locking memory failed (%v)");
// the pool then makes pages on demand.
base::Error InitProtectedMemory();

// Free pages waiting in the pool (at most 10).
size_t PooledPageCount();

}  // namespace orra::vault
