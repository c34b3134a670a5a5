/*
 * Computes SHA-256, SHA-1 and MD5 digests through OpenSSL, either in one call or, for SHA-256, in
 * pieces. The incremental hasher keeps its first failure in failed_. Every later Write or Sum then
 * returns that error without calling the library again.
 */
#include "crypto/digest.h"

#include <openssl/evp.h>

namespace orra::crypto {
namespace {

base::Result<std::string> digest(std::string_view data, const EVP_MD* md, std::string_view what) {
  // Sized for the largest digest and cut to the actual length: 32 bytes for SHA-256, 20 for SHA-1,
  // 16 for MD5.
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(out.data()), &len, md,
                 nullptr) != 1) {
    return base::Fail(OpenSslError(what));
  }
  out.resize(len);
  return out;
}

}  // namespace

base::Result<std::string> Sha256(std::string_view data) {
  return digest(data, EVP_sha256(), "SHA-256");
}
base::Result<std::string> Sha1(std::string_view data) { return digest(data, EVP_sha1(), "SHA-1"); }
base::Result<std::string> Md5(std::string_view data) { return digest(data, EVP_md5(), "MD5"); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
    // A failed set-up is kept rather than thrown, so it surfaces on the first Write or Sum.
    failed_ = OpenSslError("SHA-256");
  }
}

base::Error Sha256Hasher::Write(std::string_view data) {
  if (failed_.ok() && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) {
    failed_ = OpenSslError("SHA-256");
  }
  return failed_;
}

base::Result<std::string> Sha256Hasher::Sum() {
  if (failed_.failed()) return base::Fail(failed_);
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    failed_ = OpenSslError("SHA-256");
    return base::Fail(failed_);
  }
  out.resize(len);
  return out;
}

}  // namespace orra::crypto
