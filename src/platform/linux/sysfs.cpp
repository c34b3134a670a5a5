#include "platform/linux/sysfs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text.h"

namespace orra::platform {

std::string SysfsRoot() {
  const char* root = std::getenv("ORRA_SYSFS_ROOT");
  return root != nullptr && *root != '\0' ? root : "/sys";
}

base::Result<std::string> ReadSysFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  std::string content;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
      content.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      const int err = errno;
      close(fd);
      return base::Fail(base::ErrnoError("read " + path, err));
    }
  }
  close(fd);
  return content;
}

base::Result<std::string> ReadSysValue(const std::string& path) {
  ORRA_ASSIGN_OR_RETURN(std::string content, ReadSysFile(path));
  return std::string(base::TrimSpace(content));
}

bool IsAbsent(const base::Error& err) { return err.Code() == ENOENT || err.Code() == ENOTDIR; }

}  // namespace orra::platform
