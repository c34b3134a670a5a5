/*
 * Converts handshake byte fields to and from base64, and a null field decodes to no bytes.
 */
#include "logon/protocol/handshake_records.h"

#include "crypto/encoding.h"

namespace orra::logon {

Bytes64 ToBytes64(std::string_view bytes) { return crypto::Base64Encode(bytes); }

base::Result<std::string> FromBytes64(const Bytes64& field) {
  if (!field) return std::string();
  return crypto::Base64Decode(*field);
}

}  // namespace orra::logon
