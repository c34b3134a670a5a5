/*
 * Creates a self-signed certificate authority and a server certificate signed by it, both on P-256
 * keys with SHA-256 signatures, and keeps them as PEM files in one directory. EnsureCertificates
 * makes the CA only when its certificate or key file is missing. It then makes the server
 * certificate only when either server file is missing, reading the CA back from disk, so an
 * existing CA is reused. MakeCert builds both kinds and picks the CA or leaf extensions by whether
 * alt_names is empty. AddExtension attaches each extension with the signer as issuer context, and
 * WritePem writes a certificate or key through a memory BIO.
 */
#include "certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <span>

#include "core/files.h"
#include "crypto/openssl.h"

namespace orra::cloudsim {

namespace {

using Key = crypto::Pkey;
using crypto::Cert;

// Builds the extension from its text value with both issuer and subject set in the context, which
// the key identifier values need. The extension is appended at the end of the list (-1), and a
// failure in either step becomes an OpenSSL error.
base::Error AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  crypto::CertExtension ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    return crypto::OpenSslError("certificate extension");
  return {};
}

// A certificate for `key`, signed by `issuer_key` (self-signed when issuer is null).
base::Result<Cert> MakeCert(EVP_PKEY* key, const char* common_name, X509* issuer,
                            EVP_PKEY* issuer_key, long serial, const std::string& alt_names) {
  // An empty alt_names marks the CA: the CA is made with "", and the server list always holds at
  // least the localhost names.
  const bool ca = alt_names.empty();
  Cert cert(X509_new());
  if (!cert) return base::Fail(crypto::OpenSslError("new certificate"));
  // Version value 2 means X.509 v3, which is required for extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before now, so a peer whose clock runs up to an hour behind still accepts
  // it, until ten years ahead (10*365*24*3600 seconds).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("orra-cloud-sim"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  // Without an issuer, the certificate names itself as issuer and serves as its own extension
  // context.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  struct Ext {
    int nid;
    const char* value;
  };
  const Ext ca_exts[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}};
  const Ext leaf_exts[] = {{NID_basic_constraints, "critical,CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
                           {NID_ext_key_usage, "serverAuth"},
                           {NID_subject_alt_name, alt_names.c_str()},
                           {NID_authority_key_identifier, "keyid:always"}};
  // Extensions are added in array order. The leaf's keyid:always authority key identifier takes
  // the issuer's subject key identifier, which the CA list adds.
  for (const Ext& e : ca ? std::span<const Ext>(ca_exts) : std::span<const Ext>(leaf_exts)) {
    if (base::Error err = AddExtension(cert.get(), signer, e.nid, e.value); err.failed())
      return base::Fail(err);
  }
  // Signed with the issuer's key, or with the subject's own key when self-signed.
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) {
    return base::Fail(crypto::OpenSslError("sign certificate"));
  }
  return cert;
}

// Either cert or key may be null and is then skipped; each file here receives only one of them.
// The PEM text is collected in memory and written to the file in one call.
base::Error WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  crypto::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || (cert && PEM_write_bio_X509(bio.get(), cert) != 1) ||
      (key &&
       PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)) {
    return crypto::OpenSslError("write PEM");
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return core::WriteFile(path, std::string_view(data, static_cast<size_t>(len)));
}

// Both files are read before any error is checked, and a certificate read error is reported ahead
// of a key read error.
base::Result<std::pair<Key, Cert>> ReadCa(const TlsFiles& files, const std::string& ca_key_path) {
  auto cert_pem = core::ReadFileToBytes(files.ca_cert);
  auto key_pem = core::ReadFileToBytes(ca_key_path);
  if (!cert_pem) return base::Fail(cert_pem.error());
  if (!key_pem) return base::Fail(key_pem.error());
  crypto::Bio cb(BIO_new_mem_buf(cert_pem->data(), static_cast<int>(cert_pem->size())));
  crypto::Bio kb(BIO_new_mem_buf(key_pem->data(), static_cast<int>(key_pem->size())));
  Cert cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  Key key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  // A PEM block that does not parse in either file fails as a whole.
  if (!cert || !key) return base::Fail(crypto::OpenSslError("read CA"));
  return std::make_pair(std::move(key), std::move(cert));
}

}  // namespace

base::Result<TlsFiles> EnsureCertificates(const std::string& dir,
                                          const std::vector<std::string>& host_names) {
  TlsFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ca_key_path = dir + "/ca.key";
  // If either CA file is missing, a new CA key and certificate are generated, and both files are
  // overwritten.
  if (!core::IsFileExist(files.ca_cert) || !core::IsFileExist(ca_key_path)) {
    Key ca_key(EVP_EC_gen("P-256"));
    if (!ca_key) return base::Fail(crypto::OpenSslError("CA key"));
    auto ca = MakeCert(ca_key.get(), "orra-cloud-sim CA", nullptr, nullptr, 1, "");
    if (!ca) return base::Fail(ca.error());
    // The key is written before the certificate. If writing the certificate fails, the certificate
    // file stays missing, so the next call makes a new CA.
    if (base::Error e = WritePem(ca_key_path, nullptr, ca_key.get()); e.failed())
      return base::Fail(e);
    if (base::Error e = WritePem(files.ca_cert, ca->get(), nullptr); e.failed())
      return base::Fail(e);
  }
  // When both server files exist, nothing more is made, whatever host_names now holds.
  if (core::IsFileExist(files.server_cert) && core::IsFileExist(files.server_key)) return files;
  auto ca = ReadCa(files, ca_key_path);
  if (!ca) return base::Fail(ca.error());
  Key key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail(crypto::OpenSslError("server key"));
  std::string alt_names = "DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const std::string& name : host_names) alt_names += ",DNS:" + name;
  // Serial 2 and CN localhost, issued by the CA certificate and key just read from disk.
  auto cert = MakeCert(key.get(), "localhost", ca->second.get(), ca->first.get(), 2, alt_names);
  if (!cert) return base::Fail(cert.error());
  if (base::Error e = WritePem(files.server_key, nullptr, key.get()); e.failed())
    return base::Fail(e);
  if (base::Error e = WritePem(files.server_cert, cert->get(), nullptr); e.failed())
    return base::Fail(e);
  return files;
}

}  // namespace orra::cloudsim
