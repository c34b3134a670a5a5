/*
 * Thin helpers over ReadFile for kernel pseudo-files: the root can be redirected through the
 * environment, values are trimmed, and IsAbsent tells a missing path from an unreadable one by
 * errno.
 */
#include "platform/linux/sysfs.h"

#include <cerrno>
#include <cstdlib>

#include "base/text.h"
#include "platform/file_system.h"

namespace orra::platform {

std::string SysfsRoot() {
  const char* root = std::getenv("ORRA_SYSFS_ROOT");
  return root != nullptr && *root != '\0' ? root : "/sys";
}

base::Result<std::string> ReadSysFile(const std::string& path) { return ReadFile(path); }

base::Result<std::string> ReadSysValue(const std::string& path) {
  ORRA_ASSIGN_OR_RETURN(std::string content, ReadSysFile(path));
  return std::string(base::TrimSpace(content));
}

// ENOTDIR counts as absent too, for when a folder in the path is a file.
bool IsAbsent(const base::Error& err) { return err.Code() == ENOENT || err.Code() == ENOTDIR; }

}  // namespace orra::platform
