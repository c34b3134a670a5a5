#pragma once

// File access lists (POSIX ACLs standing in for Windows DACLs).

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace orra::platform {

inline constexpr unsigned kAclRead = 4;
inline constexpr unsigned kAclWrite = 2;
inline constexpr unsigned kAclExecute = 1;

enum class AclTag { kOwner, kUser, kOwningGroup, kGroup, kMask, kOther };

struct AclEntry {
  AclTag tag = AclTag::kUser;
  std::string name;          // the account or group of a kUser / kGroup entry
  unsigned permissions = 0;  // kAclRead | kAclWrite | kAclExecute
  // The entry matches one that the parent folder hands down to new files (its default
  // entries): POSIX keeps no other trace of inheritance.
  bool inherited = false;

  bool operator==(const AclEntry&) const = default;
};

// The file's access entries, the named ones marked when inherited.
base::Result<std::vector<AclEntry>> GetFileAcl(const std::string& path);
// Replaces the file's access list. Owner, owning group and other entries that are missing
// get no permissions; the mask is recomputed (a given mask entry is ignored).
base::Error SetFileAcl(const std::string& path, const std::vector<AclEntry>& entries);

// A name given without its kind: a user account when one exists, else a group.
base::Result<AclTag> ResolveTrustee(const std::string& name);
// The user id of an account name.
base::Result<uid_t> LookupAccountUid(const std::string& name);
// The account name of a user id.
base::Result<std::string> LookupAccountName(uid_t uid);

}  // namespace orra::platform
