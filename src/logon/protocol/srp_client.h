#pragma once

// The SRP client role of the logon handshake, with the multiplier both ends share.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "logon/protocol/srp/srp.h"

namespace orra::logon {

// The SRP client role of the logon handshake (group 3, srpMultiplier).
class SrpClient {
 public:
  // `x` is derived from the password by the scheme the server's hash_type and hash_meta name.
  explicit SrpClient(const BIGNUM* x);

  // bytes(A), to send.
  std::string PublicA();
  // Takes bytes(B) and returns the proof H(A || M || K) to send; `identity` is the user id and
  // `salt` the salt bytes that the server sent.
  base::Result<std::string> Proof(std::string_view publicB, std::string_view salt,
                                  std::string_view identity);
  // Whether the server's M matches ours.
  bool CheckServer(std::string_view serverM) const { return srp_->GoodServerProof(serverM); }
  // K for the encryption stage.
  base::Result<std::string> Key() { return srp_->Key(); }

 private:
  std::unique_ptr<srp::SRP> srp_;
};

}  // namespace orra::logon
