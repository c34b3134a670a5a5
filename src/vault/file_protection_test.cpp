/*
 * Tests certificate matching, AddCert's failure texts, access-list merging and reportEFSInfo's
 * short path, against a temporary folder that the fixture sets up as the platform's registry root.
 * MakeCert builds self-signed certificates with OpenSSL in both DER and PEM form, so the store can
 * hold either encoding. Sha1Hex recomputes the expected hashes without touching the code under
 * test. AddToStore writes into the store folder under that root, so the store exists only after a
 * test adds a file.
 */
#include "vault/file_protection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/acl.h>

#include <filesystem>
#include <fstream>

#include "base/testing/error_matchers.h"
#include "core/testing/temp_data_folder.h"
#include "log/testing/log_sink.h"
#include "platform/system_paths.h"

namespace orra::vault {
namespace {

using ::orra::base::testing::IsOk;
using ::orra::log::testing::ScopedLogSink;

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::HasSubstr;
using ::testing::Not;

// A self-signed certificate with the common name and, when given, extended key usages.
struct TestCert {
  // One certificate in two encodings: raw DER bytes and PEM text with its armour lines.
  std::string der;
  std::string pem;
};

TestCert MakeCert(const std::string& common_name, const char* key_usages) {
  // Each call makes a fresh key, so two certificates with equal names still have different DER
  // bytes and hashes.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  // Version value 2 is X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // Issuer equals subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, pkey);
  if (key_usages != nullptr) {
    // `key_usages` is OpenSSL configuration text: names such as clientAuth or dotted numbers,
    // comma-separated.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_ext_key_usage, key_usages);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, pkey, EVP_sha256());
  TestCert out;
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  out.pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(pkey);
  return out;
}

std::string Sha1Hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha1(), nullptr);
  std::string out;
  for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

class FileProtectionTest : public ::testing::Test {
 protected:
  void AddToStore(const std::string& name, const std::string& content) {
    const std::string folder = data_.root() + "/etc/Kavolane/TrustedPeople";
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/" + name, std::ios::binary) << content;
  }
  std::string NewFile(const std::string& name) {
    std::string path = data_.File(name);
    std::ofstream(path) << "x";
    return path;
  }

  core::testing::TempDataFolder data_;
  // Points the platform's registry root at this test's folder, so the store path used by
  // AddToStore is the one read.
  platform::ScopedSystemPathsForTesting paths_{{.registry_root = data_.root() + "/etc"}};
  const std::string account_{kServiceAccount};
};

TEST_F(FileProtectionTest, OnlyExactNameWithEfsUsageMatches) {
  // The letter prefixes fix the files' order, and the ElementsAre below relies on that order.
  const TestCert efs = MakeCert(account_, "1.3.6.1.4.1.311.10.3.4");
  AddToStore("a-no-efs.pem", MakeCert(account_, "clientAuth").pem);
  AddToStore("b-efs.der", efs.der);
  // The same letters in another case are left out, because the common-name comparison is exact.
  AddToStore("c-other-case.pem", MakeCert("KavoorraiaAccount", "1.3.6.1.4.1.311.10.3.4").pem);
  AddToStore("d-no-usage.pem", MakeCert(account_, nullptr).pem);
  // Valid armour around bytes that do not decode as a certificate.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  AddToStore("e-broken.pem", broken);
  const TestCert after_broken = MakeCert(account_, "1.3.6.1.4.1.311.10.3.4");
  // A broken block followed by a good one in the same file: the good certificate is still found.
  AddToStore("f-broken-then-good.pem", broken + after_broken.pem);
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const TestCert after_bad_base64 = MakeCert(account_, "1.3.6.1.4.1.311.10.3.4");
  AddToStore("f2-bad-base64-then-good.pem", bad_base64 + after_bad_base64.pem);
  // A link to a missing file must not stop the reading of the rest of the store.
  std::filesystem::create_symlink(data_.root() + "/gone.pem",
                                  data_.root() + "/etc/Kavolane/TrustedPeople/g-dangling.pem");

  auto hashes = LookupUserFileEncryptHash(account_);
  ASSERT_TRUE(hashes) << hashes.error().Text();
  // Three matches: b-efs, plus the good certificates after the broken and bad-base64 blocks. The
  // a-, c-, d-, e- and g- entries drop out.
  EXPECT_THAT(*hashes, ElementsAre(Sha1Hex(efs.der), Sha1Hex(after_broken.der),
                                   Sha1Hex(after_bad_base64.der)));
  // ParseCert drains the error queue after each skipped block; anything left over would show up
  // here.
  EXPECT_EQ(ERR_peek_error(), 0u) << "skipped blocks leave no error behind";

  // The certificate is found; a file the file system does not encrypt cannot take it.
  const std::string path = NewFile("plain.db");
  // plain.db is an ordinary file, so the certificate lookup succeeds and the failure comes from
  // the encryption step.
  EXPECT_EQ(AddCert(path, account_).Text(),
            "Add cert failed(95, file is not encrypted by the file system: " + path + ")");
  EXPECT_FALSE(EnumCertInfo(path));
}

TEST_F(FileProtectionTest, AddCertFailures) {
  const std::string path = NewFile("plain.db");
  // No store folder exists yet, so reading the store fails first.
  EXPECT_THAT(AddCert(path, account_).Text(), HasSubstr("Unable to open cert store ("));

  // The right usage but another common name, so the store opens yet nothing matches.
  AddToStore("other.pem", MakeCert("someone", "1.3.6.1.4.1.311.10.3.4").pem);
  base::Error none = AddCert(path, account_);
  EXPECT_EQ(none.Text(), "Unable to find cert for '" + account_ + "' (cert not found)");
  // Is holds through the wrapping because ErrCertNotFound returns a single shared error.
  EXPECT_TRUE(none.Is(ErrCertNotFound()));

  EXPECT_THAT(
      AddCert(path, "no-such-account").Text(),
      HasSubstr("Unable to find cert for 'no-such-account' (No mapping between account names"));
  EXPECT_FALSE(LookupUserFileEncryptHash("no-such-account"));
}

TEST_F(FileProtectionTest, InheritFlagKeepsOrCutsTheFolderEntries) {
  // The folder hands "daemon" read access down to new files.
  const std::string folder = data_.File("inheriting");
  std::filesystem::create_directories(folder);
  // The folder's default list gives every new file inside it an inherited read entry for daemon.
  acl_t defaults = acl_from_text("u::rwx,g::r-x,o::---,u:daemon:r--,m::r-x");
  ASSERT_EQ(acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, defaults), 0);
  acl_free(defaults);
  const std::string kept = folder + "/kept.db";
  const std::string cut = folder + "/cut.db";
  std::ofstream(kept) << "x";
  std::ofstream(cut) << "x";
  const std::vector<ExplicitAccess> grant = {{account_, platform::kAclRead | platform::kAclWrite}};

  // Arguments are replace=false, then inherit=true for kept and false for cut.
  ASSERT_THAT(ApplyACL(kept, false, true, grant), IsOk());
  ASSERT_THAT(ApplyACL(cut, false, false, grant), IsOk());

  const platform::AclEntry service{platform::AclTag::kUser, account_,
                                   platform::kAclRead | platform::kAclWrite, false};
  const auto names = [](const std::vector<platform::AclEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
      if (e.tag == platform::AclTag::kUser) out.push_back(e.name);
    }
    return out;
  };
  auto kept_acl = getACL(kept);
  ASSERT_TRUE(kept_acl);
  EXPECT_THAT(*kept_acl, Contains(service));
  // Only named user entries are listed: kept has daemon's inherited entry plus the grant, while
  // cut has the grant alone.
  EXPECT_THAT(names(*kept_acl), ElementsAre("daemon", account_));
  auto cut_acl = getACL(cut);
  ASSERT_TRUE(cut_acl);
  EXPECT_THAT(names(*cut_acl), ElementsAre(account_));
  // Dropping inherited entries leaves the explicit owner entry in place.
  EXPECT_THAT(*cut_acl, Contains(Field(&platform::AclEntry::tag, platform::AclTag::kOwner)));

  // Replacing starts from nothing: the owner keeps no rights of its own.
  ASSERT_THAT(ApplyACL(cut, true, true, grant), IsOk());
  EXPECT_THAT(*getACL(cut), Contains(platform::AclEntry{platform::AclTag::kOwner, "", 0, false}));
  // An unresolvable trustee fails before the list is written.
  EXPECT_THAT(ApplyACL(cut, false, true, {{"no-such-account", platform::kAclRead}}).Text(),
              HasSubstr("No mapping between account names"));
}

TEST_F(FileProtectionTest, ReportOfANonEngineErrorIsOneLine) {
  ScopedLogSink logged;
  // A plain error has no system errno, so the report stops after one line and never reaches
  // EnumCertInfo.
  reportEFSInfo(base::Error::New("data folder missing"));
  const std::string log = logged.Text();
  EXPECT_THAT(log, HasSubstr("InitWithPath (base::Error{Text:\\\"data folder missing\\\"})"));
  EXPECT_THAT(log, Not(HasSubstr("EnumCertInfo")));
}

}  // namespace
}  // namespace orra::vault
