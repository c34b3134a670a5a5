#pragma once

// The simulator's own certificate authority and its loopback server certificate.

#include <string>
#include <vector>

#include "base/error.h"

namespace orra::cloudsim {

struct TlsFiles {
  std::string ca_cert;      // DIR/ca.pem: what clients trust (SSL_CERT_FILE)
  std::string server_cert;  // DIR/server.pem
  std::string server_key;   // DIR/server.key
};

// Makes the CA and a server certificate for localhost, 127.0.0.1, ::1 and `host_names` in
// `dir` unless they are there already.
base::Result<TlsFiles> EnsureCertificates(const std::string& dir,
                                          const std::vector<std::string>& host_names);

}  // namespace orra::cloudsim
