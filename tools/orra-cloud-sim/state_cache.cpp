#include "state_cache.h"

#include <cerrno>

namespace orra::cloudsim {
namespace {

// The same file with the same content: a replaced file has another inode, an edited one
// another size or time.
bool sameVersion(const platform::FileStatus& a, const platform::FileStatus& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified_ns == b.modified_ns && a.changed_ns == b.changed_ns;
}

}  // namespace

base::Result<std::shared_ptr<const SimState>> StateCache::Current() {
  auto now = platform::GetFileStatus(path_);
  if (now && read_from_ && sameVersion(*now, *read_from_)) return state_;
  if (!now && now.error().Code() != ENOENT) return base::Fail(now.error());
  // Stamped and read under the lock, so the stamp is that of the very file parsed.
  detail::StateLock lock(path_);
  if (lock.error().failed()) return base::Fail(lock.error());
  now = platform::GetFileStatus(path_);
  if (!now) {
    if (now.error().Code() != ENOENT) return base::Fail(now.error());
    read_from_.reset();
    state_ = std::make_shared<const SimState>();
    return state_;
  }
  ORRA_ASSIGN_OR_RETURN(SimState state, detail::ReadState(path_));
  read_from_ = *now;
  state_ = std::make_shared<const SimState>(std::move(state));
  return state_;
}

}  // namespace orra::cloudsim
