/*
 * Reports a file as encrypted only when statx both supports and sets the encrypted attribute; a
 * statx failure becomes an error naming the path.
 */
#include "platform/file_attributes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace orra::platform {

base::Result<bool> IsEncrypted(const std::string& path) {
  struct statx st {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &st) != 0) {
    return base::Fail(base::ErrnoError("statx " + path, errno));
  }
  return (st.stx_attributes_mask & STATX_ATTR_ENCRYPTED) != 0 &&
         (st.stx_attributes & STATX_ATTR_ENCRYPTED) != 0;
}

}  // namespace orra::platform
