/*
 * Generates a 2048-bit RSA key on each call and returns it as Base64 PKCS #1 DER plus a public
 * PEM; a generation failure throws, which ends the test.
 */
#include "cloud/testing/test_keys.h"

#include <stdexcept>

#include "crypto/encoding.h"
#include "crypto/rsa.h"

namespace orra::cloud::testing {

DeviceKeyPair MakeDeviceKeyPair() {
  auto pair = crypto::GenerateRsaKey(2048);
  if (!pair) throw std::runtime_error(pair.error().Text());
  return {crypto::Base64Encode(pair->private_pkcs1_der), std::move(pair->public_pem)};
}

}  // namespace orra::cloud::testing
