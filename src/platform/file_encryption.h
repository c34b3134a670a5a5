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

// Adds a user to a file that the file system already encrypts. Gives 0 or an errno-style
// result code, with the failure in *err (EOPNOTSUPP: "file is not encrypted by the file
// system").
int AddUsersToEncryptedFile(const std::string& path, uid_t uid, std::string_view cert_hash,
                            base::Error* err);

// The users recorded for an encrypted file, in the order they were added.
base::Result<std::vector<EncryptedFileUser>> QueryUsersOnEncryptedFile(const std::string& path);

}  // namespace orra::platform
