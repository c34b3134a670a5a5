// Feeds arbitrary bytes to the SMBIOS readers: as a raw table (header and structures) and as
// an entry point followed by a structure table. Every read must stay inside the input, and a
// UUID found must have one of its three forms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "device/smbios.h"
#include "platform/linux/firmware.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

void Read(std::string_view raw) {
  auto info = orra::device::ReadSystemInformation(raw);
  if (!info) return;
  const std::string& uuid = info->uuid;
  Check(uuid.empty() || uuid.size() == 36 || uuid == "Not present" || uuid == "Not settable");
  Check(info->found || (uuid.empty() && info->serial.empty()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // An owned copy, so a read past the end is a heap overflow the sanitizer sees.
  Read(std::string(input));
  if (!input.empty()) {
    const size_t split = static_cast<uint8_t>(input[0]) % input.size();
    auto raw =
        orra::platform::SmbiosFromEntryPoint(input.substr(1, split), input.substr(1 + split));
    if (raw) Read(*raw);
  }
  return 0;
}
