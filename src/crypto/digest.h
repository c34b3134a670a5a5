#pragma once

// Message digests: whole-input functions give the raw digest bytes.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/openssl.h"

namespace orra::crypto {

inline constexpr size_t kSha256Size = 32;

base::Result<std::string> Sha256(std::string_view data);
base::Result<std::string> Sha1(std::string_view data);
// Only where a format fixes it (the derived device key); never for new designs.
base::Result<std::string> Md5(std::string_view data);

// SHA-256 fed piece by piece. After a failed Write every later call fails with that error.
class Sha256Hasher {
 public:
  Sha256Hasher();
  base::Error Write(std::string_view data);
  base::Result<std::string> Sum();

 private:
  MdCtx ctx_;
  base::Error failed_;
};

}  // namespace orra::crypto
