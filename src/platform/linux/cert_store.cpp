#include "platform/cert_store.h"

#include <openssl/pem.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>

#include "crypto/openssl.h"
#include "platform/system_paths.h"

namespace orra::platform {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";

// The DER bytes of one PEM block, when it is a certificate whose base64 decodes.
std::optional<std::string> decodeCertBlock(std::string_view block) {
  crypto::Bio bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long size = 0;
  if (bio == nullptr || PEM_read_bio(bio.get(), &name, &header, &der, &size) != 1) {
    return std::nullopt;
  }
  std::optional<std::string> cert;
  if (std::string_view(name) == PEM_STRING_X509) {
    cert.emplace(reinterpret_cast<const char*>(der), static_cast<size_t>(size));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return cert;
}

// Each block is decoded on its own, so one that is damaged costs only itself.
void appendCerts(const std::string& content, std::vector<std::string>& certs) {
  if (content.find(kBegin) == std::string::npos) {
    certs.push_back(content);  // DER: one certificate per file
    return;
  }
  size_t at = content.find(kBegin);
  while (at != std::string::npos) {
    const size_t next = content.find(kBegin, at + kBegin.size());
    const size_t end_marker = content.find(kEnd, at);
    if (end_marker == std::string::npos || end_marker > next) {  // unterminated: skip it
      at = next;
      continue;
    }
    const size_t line_end = content.find('\n', end_marker);
    const size_t block_end = line_end == std::string::npos ? content.size() : line_end + 1;
    if (auto der = decodeCertBlock(std::string_view(content).substr(at, block_end - at))) {
      certs.push_back(std::move(*der));
    }
    at = content.find(kBegin, block_end);
  }
  // A block that did not decode must not be blamed later for another failure on this thread.
  crypto::ClearOpenSslErrors();
}

}  // namespace

std::string TrustedPeopleFolder() { return RegistryRoot() + "/Kavolane/TrustedPeople"; }

base::Result<std::vector<std::string>> ReadCertStore() {
  const std::string folder = TrustedPeopleFolder();
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code entry;  // an entry that cannot be looked at (a dangling link) is skipped
    if (it->is_regular_file(entry) && it->file_size(entry) <= kMaxCertFileSize) {
      files.push_back(it->path());
    }
  }
  if (ec) return base::Fail(base::ErrnoError("open " + folder, ec.value()));
  std::sort(files.begin(), files.end());
  std::vector<std::string> certs;
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return base::Fail(base::ErrnoError("read " + file.string(), errno));
    appendCerts(content, certs);
  }
  return certs;
}

}  // namespace orra::platform
