/*
 * Scans mountinfo text line by line for the mount whose mount point is "/". It keeps the last such
 * line, so a mount stacked on top of an earlier one wins. It reads the device number, and it takes
 * the type and source from the fields after the "-" separator, undoing octal escapes in each.
 */
#include "platform/linux/root_mount.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace orra::platform {
namespace {

// mountinfo writes space, tab, newline and backslash as \ooo.
std::string unescape(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // A backslash needs three more characters after it, all octal digits; otherwise it is copied
    // as is. "\040" gives 0*64+4*8+0 = 32, a space.
    if (field[i] == '\\' && i + 3 < field.size()) {
      auto digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string_view::npos) {
        out +=
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::string MountInfoPath() {
  const char* path = std::getenv("ORRA_MOUNTINFO");
  return path != nullptr && *path != '\0' ? path : "/proc/self/mountinfo";
}

std::optional<RootMount> FindRootMount(std::string_view mountinfo) {
  std::optional<RootMount> root;
  for (const std::string& line : base::Split(mountinfo, "\n")) {
    const std::vector<std::string> fields = base::Split(line, " ");
    // Field 4 is the mount point; lines too short to hold the fixed fields, the separator, the
    // type and the source are skipped.
    if (fields.size() < 10 || unescape(fields[4]) != "/") continue;
    // Optional fields end at the "-" separator; the type and the source follow it.
    size_t dash = 6;
    while (dash < fields.size() && fields[dash] != "-") ++dash;
    if (dash + 2 >= fields.size()) continue;
    RootMount mount;
    // Field 2 is "major:minor", for example "8:1"; a line where both numbers can't be read is
    // skipped.
    if (std::sscanf(fields[2].c_str(), "%u:%u", &mount.major, &mount.minor) != 2) continue;
    mount.fstype = unescape(fields[dash + 1]);
    mount.source = unescape(fields[dash + 2]);
    root = mount;
  }
  return root;
}

}  // namespace orra::platform
