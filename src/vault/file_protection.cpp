/*
 * Decides how the verifier database file is protected and applies that protection: it reads the
 * file_protection setting, edits file access lists, and encrypts a file for an account with a
 * certificate from the platform's store. findCerts parses each encoded certificate from
 * platform::ReadCertStore and keeps those whose common name equals the account exactly and whose
 * extended key usages include kEfsKeyUsageOid. It hands each kept certificate to a callback whose
 * return value decides whether the scan goes on. AddCert stops at the first match and gives its
 * SHA-1 hash to the file system, while LookupUserFileEncryptHash collects every match as
 * hexadecimal text. reportEFSInfo uses both lookups to log diagnostics only when an opening failed
 * with the encryption errno.
 */
#include "vault/file_protection.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "core/config.h"
#include "log/logger.h"
#include "platform/cert_store.h"
#include "platform/file_encryption.h"
#include "vault/db/base_db.h"
#include "vault/db/sqlite.h"

namespace orra::vault {

namespace {

// A function-local static: the logger is looked up once, on first use, and C++ makes that first
// initialisation thread-safe.
log::Logger& Log() {
  static log::Logger& l = log::New("lib_crypto");
  return l;
}

// The operating-system error that points at file-system encryption: the file's key is not
// available to this process.
constexpr int kEncryptionErrno = ENOKEY;

struct X509Deleter {
  void operator()(X509* c) const { X509_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;

// The store's encoded certificate as X.509; what does not parse is skipped (nullptr).
X509Ptr ParseCert(const std::string& der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 reads at most der.size() bytes and moves only the local `bytes` pointer. On a parse
  // failure it returns null and leaves entries on OpenSSL's per-thread error queue, which the next
  // line drains.
  X509Ptr cert(d2i_X509(nullptr, &bytes, static_cast<long>(der.size())));
  // What was skipped must not be reported later as the cause of another failure on this thread.
  if (cert == nullptr) ERR_clear_error();
  return cert;
}

std::string CommonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // A search from -1 finds the first common-name entry only. A subject without one yields the
  // empty string, which cannot equal a non-empty account name.
  const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (at < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
  unsigned char* utf8 = nullptr;
  // The converted text is allocated by OpenSSL, and its length is returned (negative on failure).
  // The buffer is freed once it has been copied.
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return name;
}

bool HasEfsUsage(X509* cert) {
  // Null when the certificate has no extended key usage extension, so such a certificate never
  // matches.
  auto* usages =
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
  if (usages == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(usages) && !found; ++i) {
    char oid[80];
    // The final 1 asks for the dotted-number form, so the comparison is digit for digit. Text
    // longer than the 80-byte buffer is truncated and so cannot match.
    OBJ_obj2txt(oid, sizeof(oid), sk_ASN1_OBJECT_value(usages, i), 1);
    found = kEfsKeyUsageOid == oid;
  }
  EXTENDED_KEY_USAGE_free(usages);
  return found;
}

// SHA-1 of the certificate's encoded form.
base::Result<std::string> CertHash(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n < 0) return base::Fail(base::Error::New("sha failed"));
  // Sized for the largest digest and cut to `len` afterwards. For SHA-1, `len` is 20, so the
  // result is 20 raw bytes, not text.
  std::string hash(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  const int ok =
      EVP_Digest(der, static_cast<size_t>(n), reinterpret_cast<unsigned char*>(hash.data()), &len,
                 EVP_sha1(), nullptr);
  OPENSSL_free(der);
  if (ok != 1) return base::Fail(base::Error::New("hash failed"));
  hash.resize(len);
  return hash;
}

std::string Hex(std::string_view bytes) {
  std::string out;
  // Each byte becomes two lowercase digits: bytes 0x0a 0xff give "0aff", and a 20-byte hash gives
  // 40 characters.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// Resolves the account and calls action(cert) for each of its file-encryption certificates
// in store order while the action returns true. Gives the account's user id.
template <typename Action>
base::Result<uid_t> findCerts(const std::vector<std::string>& store, const std::string& account,
                              Action&& action) {
  auto uid = platform::LookupAccountUid(account);
  // An account that cannot be resolved fails before any certificate is parsed, so the action is
  // never called for it.
  if (!uid) return uid;
  for (const std::string& der : store) {
    X509Ptr cert = ParseCert(der);
    // Short-circuit order means the action runs only for a parsed, name-matching certificate that
    // has the usage. A false return from the action ends the scan.
    if (cert != nullptr && CommonName(cert.get()) == account && HasEfsUsage(cert.get()) &&
        !action(cert.get())) {
      return uid;
    }
  }
  return uid;
}

}  // namespace

VerifierProtection ConfiguredVerifierProtection() {
  auto configured = core::GetConfig(core::kConfigFileProtection);
  // With no value configured, the database is keyed.
  if (!configured) return VerifierProtection::kKeyed;
  // Trimming makes "system\n" count as system. The comparison stays case-sensitive, so "System" is
  // keyed and logged.
  const std::string_view value = base::TrimSpace(*configured);
  if (value == "system") return VerifierProtection::kFileSystem;
  if (value != "agent") {
    ORRA_WARN(Log(),
              "file_protection {} is neither agent nor system: the verifier database is keyed",
              base::Quote(*configured));
  }
  return VerifierProtection::kKeyed;
}

const base::Error& ErrCertNotFound() {
  // One shared instance, so Error::Is can recognise it through AddCert's wrapping.
  static const base::Error err = base::Error::New("cert not found");
  return err;
}

base::Result<std::vector<platform::AclEntry>> getACL(const std::string& path) {
  return platform::GetFileAcl(path);
}

base::Error ApplyACL(const std::string& path, bool replace, bool inherit,
                     const std::vector<ExplicitAccess>& entries) {
  std::vector<platform::AclEntry> list;
  // Without `replace`, the current list is the base. Replacing starts empty, so even the owner
  // keeps no rights unless a grant gives them.
  if (!replace) {
    auto current = getACL(path);
    if (!current) return current.error();
    list = std::move(*current);
  }
  // Inherited entries are dropped before merging, so a grant for a trustee that was only inherited
  // becomes a fresh explicit entry.
  if (!inherit) std::erase_if(list, [](const platform::AclEntry& e) { return e.inherited; });
  for (const ExplicitAccess& grant : entries) {
    auto tag = platform::ResolveTrustee(grant.trustee);
    if (!tag) return tag.error();
    // A match needs both tag and name. Rights are ORed in and the entry becomes explicit, so a
    // read entry plus a read|write grant gives read|write; rights are never removed.
    auto it = std::find_if(list.begin(), list.end(), [&](const platform::AclEntry& e) {
      return e.tag == *tag && e.name == grant.trustee;
    });
    if (it != list.end()) {
      it->permissions |= grant.permissions;
      it->inherited = false;
    } else {
      list.push_back(platform::AclEntry{*tag, grant.trustee, grant.permissions, false});
    }
  }
  return platform::SetFileAcl(path, list);
}

base::Error applyProxyPermissions(const std::string& path) {
  return ApplyACL(path, false, true,
                  {{std::string(kServiceAccount), platform::kAclRead | platform::kAclWrite}});
}

base::Error AddCert(const std::string& path, const std::string& account) {
  auto store = platform::ReadCertStore();
  if (!store) return base::Wrapf(store.error(), "Unable to open cert store ({})", store.error());
  std::optional<std::string> hash;
  base::Error hash_err;
  // Returning false stops after the first matching certificate in store order, whether or not its
  // hash succeeded.
  auto uid = findCerts(*store, account, [&](X509* cert) {
    auto h = CertHash(cert);
    if (h)
      hash = std::move(*h);
    else
      hash_err = h.error();
    return false;
  });
  // The causes are checked in order: unknown account, hash failure, then no matching certificate.
  // Past this point `uid` and `hash` are both set.
  base::Error cause = !uid                ? uid.error()
                      : hash_err.failed() ? hash_err
                      : !hash             ? ErrCertNotFound()
                                          : base::Error();
  if (cause.failed())
    return base::Wrapf(cause, "Unable to find cert for '{}' ({})", account, cause);
  if (base::Error err = platform::AddUsersToEncryptedFile(path, *uid, *hash); err.failed()) {
    // The number shown is the error's code, or EIO's value when it carries none.
    return base::Wrapf(err, "Add cert failed({}, {})", err.Code().value_or(EIO), err);
  }
  return {};
}

base::Result<std::vector<std::string>> LookupUserFileEncryptHash(const std::string& account) {
  auto store = platform::ReadCertStore();
  if (!store) return base::Fail(store.error());
  std::vector<std::string> hashes;
  // Returning true visits every match. A failed hash is logged and skipped, and the lookup
  // continues.
  auto uid = findCerts(*store, account, [&](X509* cert) {
    auto h = CertHash(cert);
    if (h)
      hashes.push_back(Hex(*h));
    else
      ORRA_ERROR(Log(), "{}", h.error());
    return true;
  });
  // Only the account lookup can fail the call; no matching certificate gives an empty list.
  if (!uid) return base::Fail(uid.error());
  return hashes;
}

base::Result<std::vector<std::string>> EnumCertInfo(const std::string& path) {
  auto users = platform::QueryUsersOnEncryptedFile(path);
  if (!users) return base::Fail(users.error());
  std::vector<std::string> texts;
  for (const platform::EncryptedFileUser& user : *users) {
    std::string text = Hex(user.cert_hash);
    if (user.uid) {
      if (auto name = platform::LookupAccountName(*user.uid))
        text = fmt::format("{} ({})", *name, text);
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

void reportEFSInfo(const base::Error& err) {
  const std::optional<int> sys_errno = db::EngineSystemErrno(err);
  // Without a system errno, the error carries no file-system cause, so one line is logged and
  // nothing is queried.
  if (!sys_errno) {
    ORRA_INFO(Log(), "InitWithPath (base::Error{{Text:{}}})", base::Quote(err.Text()));
    return;
  }
  if (*sys_errno != kEncryptionErrno) {
    ORRA_INFO(Log(), "InitWithPath ({}, SystemErrno={})", err, std::strerror(*sys_errno));
    return;
  }
  auto path = db::GetVerifierDbPath();
  if (!path) {
    ORRA_INFO(Log(), "GetVerifierDbPath {}", path.error());
    return;
  }
  auto users = EnumCertInfo(*path);
  if (!users) {
    ORRA_INFO(Log(), "EnumCertInfo {} {}", users.error(), std::strerror(*sys_errno));
    return;
  }
  for (const std::string& user : *users) ORRA_INFO(Log(), "EnumCertInfo {}", user);
  auto full_name = platform::LookupAccountName(geteuid());
  if (!full_name) {
    ORRA_INFO(Log(), "Current user unknown: {}", full_name.error());
    return;
  }
  const size_t slash = full_name->find('\\');
  const std::string name = slash == std::string::npos ? *full_name : full_name->substr(slash + 1);
  auto hashes = LookupUserFileEncryptHash(name);
  if (!hashes) {
    ORRA_INFO(Log(), "Current user: {} ({})", *full_name, hashes.error());
    return;
  }
  // An empty list still gets a line, so the log shows that the lookup ran.
  if (hashes->empty()) ORRA_INFO(Log(), "Current user: {} (no hash found)", *full_name);
  for (const std::string& hash : *hashes)
    ORRA_INFO(Log(), "Current user: {} ({})", *full_name, hash);
}

}  // namespace orra::vault
