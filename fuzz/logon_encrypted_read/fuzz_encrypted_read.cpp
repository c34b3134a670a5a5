// The encryption stage's Read on arbitrary frames: without the key nothing is accepted, and
// whatever is written with the key reads back unchanged.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "logon/protocol/encrypted_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orra::logon;
  static auto stage = std::move(*NewEncryptedChannel(std::string(32, '\x5a')));
  const std::string input(reinterpret_cast<const char*>(data), size);
  if (stage->Read(input)) std::abort();  // a forgery
  auto frame = stage->Write(input);
  if (!frame) std::abort();
  auto back = stage->Read(*frame);
  if (!back || *back != input) std::abort();
  return 0;
}
