#pragma once

// The local machine's "TrustedPeople" certificate store: a folder of PEM or DER files,
// <RegistryRoot()>/Kavolane/TrustedPeople (/etc unless $ORRA_REGISTRY_ROOT says otherwise).

#include <string>
#include <vector>

#include "base/error.h"

namespace orra::platform {

// Certificates larger than this are not read.
inline constexpr size_t kMaxCertFileSize = 1 << 20;

std::string TrustedPeopleFolder();

// The encoded (DER) form of every certificate of the store, file by file in name order. A
// file with PEM blocks gives each CERTIFICATE block, decoded on its own: a block that does not
// decode is skipped and the blocks after it are still read. Any other file is one DER
// certificate. Files over kMaxCertFileSize are skipped. A missing or unreadable folder is an
// error.
base::Result<std::vector<std::string>> ReadCertStore();

}  // namespace orra::platform
