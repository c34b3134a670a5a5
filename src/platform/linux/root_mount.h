#pragma once

// The mount at "/" as mountinfo tells it (the one on top when several are stacked there).

#include <optional>
#include <string>
#include <string_view>

namespace orra::platform {

struct RootMount {
  // The file system's device number: a disk's, or an anonymous one (btrfs, ZFS, overlay).
  unsigned major = 0;
  unsigned minor = 0;
  std::string fstype;
  // What was mounted: a device path, a ZFS dataset ("rpool/ROOT/ubuntu") or a name ("overlay").
  std::string source;
};

// $ORRA_MOUNTINFO when set (tests run the agent over a made-up machine), else
// /proc/self/mountinfo.
std::string MountInfoPath();

// The last mount at "/" in mountinfo's content; nothing when there is none.
std::optional<RootMount> FindRootMount(std::string_view mountinfo);

}  // namespace orra::platform
