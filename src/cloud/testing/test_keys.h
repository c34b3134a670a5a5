#pragma once

#include <string>

namespace orra::cloud::testing {

// A fresh RSA device key in the forms the agent and the cloud keep it.
struct DeviceKeyPair {
  std::string private_key_text;  // Base64 of PKCS #1 DER, as the agent stores it
  std::string public_key_pem;    // SubjectPublicKeyInfo PEM, as the cloud registers it
};
DeviceKeyPair MakeDeviceKeyPair();

}  // namespace orra::cloud::testing
