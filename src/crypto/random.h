#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace orra::crypto {

// n bytes from the system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);
// The same from the generator OpenSSL keeps apart for private keys and exponents.
base::Result<std::string> RandomPrivateBytes(size_t n);

}  // namespace orra::crypto
