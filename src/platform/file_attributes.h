#pragma once

#include <string>

#include "base/error.h"

namespace orra::platform {

// True when the file or folder is encrypted by the file system (fscrypt's
// STATX_ATTR_ENCRYPTED). A file system that does not report the attribute counts as not
// encrypted.
base::Result<bool> IsEncrypted(const std::string& path);

}  // namespace orra::platform
