/*
 * Fills a string of n bytes from one of OpenSSL's two generators, sharing the bounds check and
 * error reporting between them.
 */
#include "crypto/random.h"

#include <openssl/rand.h>

#include <climits>

#include "crypto/openssl.h"

namespace orra::crypto {
namespace {

base::Result<std::string> fill(size_t n, int (*source)(unsigned char*, int),
                               std::string_view what) {
  // The generators take an int count.
  if (n > INT_MAX) return base::Fail(base::Errorf("{}: {} bytes at once is too many", what, n));
  std::string out(n, '\0');
  // Zero bytes returns an empty string without calling the generator.
  if (n > 0 && source(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return base::Fail(OpenSslError(what));
  }
  return out;
}

}  // namespace

base::Result<std::string> RandomBytes(size_t n) { return fill(n, RAND_bytes, "random bytes"); }

base::Result<std::string> RandomPrivateBytes(size_t n) {
  return fill(n, RAND_priv_bytes, "private random bytes");
}

}  // namespace orra::crypto
