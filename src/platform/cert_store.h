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

// The content of each regular file of the store, in name order; files over
// kMaxCertFileSize are skipped. A missing or unreadable folder is an error.
base::Result<std::vector<std::string>> ReadCertStore();

}  // namespace orra::platform
