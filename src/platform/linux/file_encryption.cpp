/*
 * Keeps, in one user extended attribute, a line per user of a file the file system encrypts: the
 * uid and a hex certificate hash. Adding reads the current value, appends a line and writes it all
 * back; querying parses the lines and skips those it cannot read. Both refuse a file the file
 * system does not encrypt before touching the attribute.
 */
#include "platform/file_encryption.h"

#include <sys/xattr.h>

#include <cerrno>
#include <charconv>

#include "base/text.h"
#include "platform/file_attributes.h"

namespace orra::platform {

namespace {

constexpr const char* kUsersAttribute = "user.orra.efs_users";

// One line per user: "<uid>:<40 hex digits>", or ":<hex>" without an account.
std::string HexOf(std::string_view bytes) {
  // Each byte gives two lowercase digits, high half first: 0x1f gives "1f".
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::optional<std::string> BytesOfHex(std::string_view hex) {
  // An odd length cannot be whole bytes. Each pair must be consumed completely, so "1g" fails
  // because from_chars stops after "1".
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out += static_cast<char>(v);
  }
  return out;
}

base::Result<std::string> ReadUsersAttribute(const std::string& path) {
  // The first call only asks for the size; ENODATA means the attribute is absent, which is an
  // empty list, so the first add starts a fresh one.
  const ssize_t n = getxattr(path.c_str(), kUsersAttribute, nullptr, 0);
  if (n < 0) {
    if (errno == ENODATA) return std::string();
    return base::Fail(base::ErrnoError("read users of " + path, errno));
  }
  std::string value(static_cast<size_t>(n), '\0');
  const ssize_t got = getxattr(path.c_str(), kUsersAttribute, value.data(), value.size());
  if (got < 0) return base::Fail(base::ErrnoError("read users of " + path, errno));
  // The value is cut to the length the second read actually returned.
  value.resize(static_cast<size_t>(got));
  return value;
}

base::Error RequireEncrypted(const std::string& path) {
  ORRA_ASSIGN_OR_RETURN(const bool encrypted, IsEncrypted(path));
  if (!encrypted) {
    // EOPNOTSUPP lets callers tell an unencrypted file apart from a failed read.
    return base::Error::WithCode(EOPNOTSUPP,
                                 fmt::format("file is not encrypted by the file system: {}", path));
  }
  return {};
}

}  // namespace

base::Error AddUsersToEncryptedFile(const std::string& path, uid_t uid,
                                    std::string_view cert_hash) {
  ORRA_RETURN_IF_ERROR(RequireEncrypted(path));
  ORRA_ASSIGN_OR_RETURN(std::string value, ReadUsersAttribute(path));
  value += fmt::format("{}:{}\n", uid, HexOf(cert_hash));
  if (setxattr(path.c_str(), kUsersAttribute, value.data(), value.size(), 0) != 0) {
    return base::ErrnoError("record users of " + path, errno);
  }
  return {};
}

base::Result<std::vector<EncryptedFileUser>> QueryUsersOnEncryptedFile(const std::string& path) {
  ORRA_RETURN_IF_ERROR(RequireEncrypted(path));
  auto value = ReadUsersAttribute(path);
  if (!value) return base::Fail(value.error());
  std::vector<EncryptedFileUser> users;
  // The empty piece after the final newline has no colon and is skipped.
  for (const std::string& line : base::Split(*value, "\n")) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto hash = BytesOfHex(std::string_view(line).substr(colon + 1));
    if (!hash) continue;
    EncryptedFileUser user{std::nullopt, std::move(*hash)};
    // When the part before the colon does not parse or is negative, the user is kept without a
    // uid: "-1:0a0b" gives no uid and hash bytes 0a 0b.
    if (auto uid = base::ParseInt(std::string_view(line).substr(0, colon)); uid && *uid >= 0) {
      user.uid = static_cast<uid_t>(*uid);
    }
    users.push_back(std::move(user));
  }
  return users;
}

}  // namespace orra::platform
