/*
 * Converts between a file's POSIX access ACL and lists of AclEntry, using libacl. Uids and gids
 * are resolved to names through the passwd and group databases, with decimal numbers as the
 * fallback in both directions. GetFileAcl reads the list and marks a named user or group entry as
 * inherited when the parent folder's default ACL holds the same entry. SetFileAcl builds a new
 * list from the entries, adds any missing owner, owning-group and other entries, recomputes the
 * mask, validates the result and writes it.
 */
#include "platform/acl.h"

#include <acl/libacl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>

namespace orra::platform {

namespace {

struct AclDeleter {
  void operator()(acl_t a) const { acl_free(a); }
};
using AclPtr = std::unique_ptr<std::remove_pointer_t<acl_t>, AclDeleter>;

// The whole string must parse. "42" gives 42, while "", "4a", "-1" and values too large for
// unsigned all give nullopt.
std::optional<unsigned> ParseId(const std::string& s) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<gid_t> FindGroup(const std::string& name) {
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_gid;
  }
  return std::nullopt;
}

// A group by name, or by number when no group has that name.
std::optional<gid_t> LookupGid(const std::string& name) {
  // A group literally named "100" wins over gid 100.
  if (auto gid = FindGroup(name)) return gid;
  return ParseId(name);
}

std::string GroupName(gid_t gid) {
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  if (getgrgid_r(gid, &grp, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  // This decimal fallback is the form that LookupGid's numeric parse accepts when the list is
  // written back.
  return std::to_string(gid);
}

base::Result<std::vector<AclEntry>> ReadAcl(acl_t acl) {
  std::vector<AclEntry> entries;
  acl_entry_t e;
  // acl_get_entry returns 1 for an entry, 0 past the last entry and -1 on error, so the loop ends
  // on either of the last two. The first call must pass ACL_FIRST_ENTRY and later calls
  // ACL_NEXT_ENTRY.
  for (int id = ACL_FIRST_ENTRY; acl_get_entry(acl, id, &e) == 1; id = ACL_NEXT_ENTRY) {
    acl_tag_t tag;
    acl_permset_t perms;
    if (acl_get_tag_type(e, &tag) != 0 || acl_get_permset(e, &perms) != 0) {
      return base::Fail(base::ErrnoError("read access entry", errno));
    }
    AclEntry entry;
    // Each permission is its own bit, so read plus execute gives kAclRead | kAclExecute.
    entry.permissions = (acl_get_perm(perms, ACL_READ) == 1 ? kAclRead : 0) |
                        (acl_get_perm(perms, ACL_WRITE) == 1 ? kAclWrite : 0) |
                        (acl_get_perm(perms, ACL_EXECUTE) == 1 ? kAclExecute : 0);
    switch (tag) {
      case ACL_USER_OBJ:
        entry.tag = AclTag::kOwner;
        break;
      case ACL_GROUP_OBJ:
        entry.tag = AclTag::kOwningGroup;
        break;
      case ACL_MASK:
        entry.tag = AclTag::kMask;
        break;
      case ACL_OTHER:
        entry.tag = AclTag::kOther;
        break;
      case ACL_USER: {
        entry.tag = AclTag::kUser;
        // acl_get_qualifier returns an allocated copy of the id, which is released with acl_free
        // once the name is taken. An unknown uid is kept in decimal form, which SetFileAcl parses
        // back.
        auto* uid = static_cast<uid_t*>(acl_get_qualifier(e));
        if (uid == nullptr) return base::Fail(base::ErrnoError("read access entry", errno));
        auto name = LookupAccountName(*uid);
        entry.name = name ? *name : std::to_string(*uid);
        acl_free(uid);
        break;
      }
      case ACL_GROUP: {
        entry.tag = AclTag::kGroup;
        auto* gid = static_cast<gid_t*>(acl_get_qualifier(e));
        if (gid == nullptr) return base::Fail(base::ErrnoError("read access entry", errno));
        entry.name = GroupName(*gid);
        acl_free(gid);
        break;
      }
      default:
        // Entries with any other tag are skipped rather than failing the read.
        continue;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// A name that names no account, in the words the callers above expect for it.
base::Error NoMapping(std::string_view name) {
  return base::Errorf("No mapping between account names and security IDs was done: {}", name);
}

std::string ParentFolder(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "/etc/passwd" gives "/etc", "/x" gives "/", and a bare "file" gives ".".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

base::Result<uid_t> LookupAccountUid(const std::string& name) {
  struct passwd pwd {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwnam_r(name.c_str(), &pwd, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_uid;
  }
  return base::Fail(NoMapping(name));
}

base::Result<std::string> LookupAccountName(uid_t uid) {
  struct passwd pwd {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(uid, &pwd, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return std::string(found->pw_name);
  }
  return base::Fail(NoMapping("uid " + std::to_string(uid)));
}

base::Result<AclTag> ResolveTrustee(const std::string& name) {
  // A name that is both an account and a group resolves as a user.
  if (LookupAccountUid(name)) return AclTag::kUser;
  if (FindGroup(name)) return AclTag::kGroup;
  return base::Fail(NoMapping(name));
}

base::Result<std::vector<AclEntry>> GetFileAcl(const std::string& path) {
  AclPtr acl(acl_get_file(path.c_str(), ACL_TYPE_ACCESS));
  if (acl == nullptr) return base::Fail(base::ErrnoError("get access list of " + path, errno));
  auto entries = ReadAcl(acl.get());
  if (!entries) return entries;
  // A parent folder with no default ACL, or one that cannot be read, leaves every entry marked not
  // inherited.
  AclPtr defaults(acl_get_file(ParentFolder(path).c_str(), ACL_TYPE_DEFAULT));
  if (defaults == nullptr) return entries;
  auto handed_down = ReadAcl(defaults.get());
  if (!handed_down) return entries;
  // Only named user and group entries are compared. An entry counts as inherited when a default
  // entry has the same tag, name and permissions, so a file whose permission differs from the
  // default is not marked.
  for (AclEntry& entry : *entries) {
    if (entry.tag != AclTag::kUser && entry.tag != AclTag::kGroup) continue;
    for (const AclEntry& d : *handed_down) {
      if (d.tag == entry.tag && d.name == entry.name && d.permissions == entry.permissions) {
        entry.inherited = true;
      }
    }
  }
  return entries;
}

base::Error SetFileAcl(const std::string& path, const std::vector<AclEntry>& entries) {
  // The size is only a starting capacity. The four extra slots cover the owner, owning-group,
  // other and mask entries that may be added below.
  acl_t raw = acl_init(static_cast<int>(entries.size()) + 4);
  if (raw == nullptr) return base::ErrnoError("acl_init", errno);
  // acl_create_entry may move the list, so the owner takes it only at the end.
  auto add = [&raw](acl_tag_t tag, const void* qualifier, unsigned permissions) -> base::Error {
    acl_entry_t e;
    acl_permset_t perms;
    if (acl_create_entry(&raw, &e) != 0 || acl_set_tag_type(e, tag) != 0 ||
        (qualifier != nullptr && acl_set_qualifier(e, qualifier) != 0) ||
        acl_get_permset(e, &perms) != 0 || acl_clear_perms(perms) != 0 ||
        ((permissions & kAclRead) && acl_add_perm(perms, ACL_READ) != 0) ||
        ((permissions & kAclWrite) && acl_add_perm(perms, ACL_WRITE) != 0) ||
        ((permissions & kAclExecute) && acl_add_perm(perms, ACL_EXECUTE) != 0)) {
      return base::ErrnoError("build access entry", errno);
    }
    return {};
  };
  base::Error err;
  bool has_owner = false, has_group = false, has_other = false;
  for (const AclEntry& entry : entries) {
    // Stops at the first entry that failed.
    if (err.failed()) break;
    switch (entry.tag) {
      case AclTag::kOwner:
        has_owner = true;
        err = add(ACL_USER_OBJ, nullptr, entry.permissions);
        break;
      case AclTag::kOwningGroup:
        has_group = true;
        err = add(ACL_GROUP_OBJ, nullptr, entry.permissions);
        break;
      case AclTag::kOther:
        has_other = true;
        err = add(ACL_OTHER, nullptr, entry.permissions);
        break;
      case AclTag::kMask:
        // Any supplied mask is dropped, because acl_calc_mask rebuilds it from the group-class
        // entries.
        break;
      case AclTag::kUser: {
        auto uid = LookupAccountUid(entry.name);
        if (!uid) {
          // A name with no account is taken as a decimal uid, so "1001" still works for a uid
          // without a name.
          const auto numeric = ParseId(entry.name);
          if (!numeric) {
            err = uid.error();
            break;
          }
          uid = static_cast<uid_t>(*numeric);
        }
        err = add(ACL_USER, &*uid, entry.permissions);
        break;
      }
      case AclTag::kGroup: {
        const auto gid = LookupGid(entry.name);
        if (!gid) {
          err = NoMapping(entry.name);
          break;
        }
        err = add(ACL_GROUP, &*gid, entry.permissions);
        break;
      }
    }
  }
  // acl_valid requires owner, owning-group and other entries, so each one absent from entries is
  // added with no permissions.
  if (err.ok() && !has_owner) err = add(ACL_USER_OBJ, nullptr, 0);
  if (err.ok() && !has_group) err = add(ACL_GROUP_OBJ, nullptr, 0);
  if (err.ok() && !has_other) err = add(ACL_OTHER, nullptr, 0);
  // The list is owned from this point, so it is freed on every return that follows, including
  // after a failure in the loop.
  AclPtr acl(raw);
  if (err.failed()) return err;
  if (acl_calc_mask(&raw) != 0) return base::ErrnoError("compute access mask", errno);
  // acl_calc_mask may hand back another list in raw; that is the one to hold and free.
  static_cast<void>(acl.release());
  acl.reset(raw);
  // acl_valid rejects, for example, two entries for the same uid.
  if (acl_valid(acl.get()) != 0) return base::ErrnoError("invalid access list for " + path, errno);
  if (acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl.get()) != 0) {
    return base::ErrnoError("set access list of " + path, errno);
  }
  return {};
}

}  // namespace orra::platform
