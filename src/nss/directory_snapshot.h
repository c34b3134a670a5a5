#pragma once

// The directory-user snapshot: the directory users that may sign in here but have no local
// account yet, one line each in the layout of /etc/passwd without the password field:
//
//   name:uid:gid:full name:home:shell
//
// The agent writes it (world-readable, replaced whole); libnss_orra.so.2 answers passwd and
// group lookups from it, each user with a private group of its own name and gid. It holds no
// secret. Only the standard library is used here, since the NSS module is loaded into every
// program that looks up a user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orra::nss {

struct SnapshotEntry {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::string full_name;
  std::string home;
  std::string shell;

  bool operator==(const SnapshotEntry&) const = default;
};

// False for text that would break a line of the snapshot (':', a line feed, a NUL).
bool FitsSnapshotField(std::string_view text);

// One line per entry. Entries whose fields do not fit are the caller's to leave out.
std::string EncodeSnapshot(const std::vector<SnapshotEntry>& entries);

// Every well-formed line of `text`; a malformed line is skipped.
std::vector<SnapshotEntry> DecodeSnapshot(std::string_view text);

// The first well-formed line of each name, uid and gid of a snapshot text, so that a lookup
// splits one line. It points into the text, which must outlive it unchanged.
class SnapshotIndex {
 public:
  SnapshotIndex() = default;
  explicit SnapshotIndex(std::string_view text);

  // The first well-formed entry of that exact name, uid or gid.
  std::optional<SnapshotEntry> FindByName(std::string_view name) const;
  std::optional<SnapshotEntry> FindByUid(uint32_t uid) const;
  std::optional<SnapshotEntry> FindByGid(uint32_t gid) const;

 private:
  std::unordered_map<std::string_view, std::string_view> by_name_;
  std::unordered_map<uint32_t, std::string_view> by_uid_;
  std::unordered_map<uint32_t, std::string_view> by_gid_;
};

}  // namespace orra::nss
