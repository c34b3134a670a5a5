#pragma once

// The verifier database file's protection: an access entry for the service account, and
// file-system encryption for that account with its file-encryption certificate from the
// "TrustedPeople" store.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/acl.h"

namespace orra::vault {

// The agent's service account, named by the access entry and the certificate.
inline constexpr std::string_view kServiceAccount = "kavoorraiaaccount";
// The extended key usage of a file-encryption certificate.
inline constexpr std::string_view kEfsKeyUsageOid = "1.3.6.1.4.1.311.10.3.4";

// One access entry to grant: a name that is a user account or else a group, and rights.
struct ExplicitAccess {
  std::string trustee;
  unsigned permissions = 0;  // platform::kAclRead | kAclWrite | kAclExecute
};

// How data/verifier.db is protected: keyed with the r key, or by the file system for the
// service account.
enum class VerifierProtection { kKeyed, kFileSystem };

// file_protection, read trimmed: "system" is the file system's protection; any other value is
// the keyed database, the safe one, and a value other than "agent" is logged as a warning.
VerifierProtection ConfiguredVerifierProtection();

// "cert not found"
const base::Error& ErrCertNotFound();

// The file's access list.
base::Result<std::vector<platform::AclEntry>> getACL(const std::string& path);

// Grants the entries on top of the current list (or of an empty one when `replace`). Without
// `inherit` the entries handed down by the parent folder are dropped, so only explicit ones
// remain.
base::Error ApplyACL(const std::string& path, bool replace, bool inherit,
                     const std::vector<ExplicitAccess>& entries);

// Read and write for the service account, keeping the file's entries and inheritance.
base::Error applyProxyPermissions(const std::string& path);

// Encrypts the file for the account with its first file-encryption certificate.
base::Error AddCert(const std::string& path, const std::string& account);

// The SHA-1 hashes (lowercase hexadecimal) of every file-encryption certificate of the
// account, in store order.
base::Result<std::vector<std::string>> LookupUserFileEncryptHash(const std::string& account);

// One text per user of the encrypted file: "name (hash)", or the hash alone when the user's
// account is unknown.
base::Result<std::vector<std::string>> EnumCertInfo(const std::string& path);

// Logs what the file system says about the verifier database's encryption after opening it
// failed with `err`.
void reportEFSInfo(const base::Error& err);

}  // namespace orra::vault
