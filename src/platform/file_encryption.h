#pragma once

// Per-user file encryption (standing in for EFS). Linux encrypts files with fscrypt and has
// no per-file list of certificates, so the users a file was encrypted for are recorded in
// the file's extended attribute "user.orra.efs_users" beside fscrypt's own protection.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orra::platform {

struct EncryptedFileUser {
  std::optional<uid_t> uid;  // absent when the record names no account
  std::string cert_hash;     // SHA-1 of the user's certificate, 20 bytes
};

// Adds a user to a file that the file system already encrypts. Every failure carries a code
// (Error::Code): EOPNOTSUPP with "file is not encrypted by the file system: <path>", else the
// errno of the call that failed.
base::Error AddUsersToEncryptedFile(const std::string& path, uid_t uid, std::string_view cert_hash);

// The users recorded for an encrypted file, in the order they were added.
base::Result<std::vector<EncryptedFileUser>> QueryUsersOnEncryptedFile(const std::string& path);

}  // namespace orra::platform
