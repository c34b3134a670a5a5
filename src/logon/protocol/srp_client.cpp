/*
 * Drives the client side of the logon SRP exchange. The constructor builds a client-role session
 * from the logon group, the shared multiplier and `x`. Proof then takes the server's B, computes
 * the key and M, and returns the client proof. Call PublicA and Proof before CheckServer or Key.
 */
#include "logon/protocol/srp_client.h"

#include <cstdlib>

#include "crypto/secure_memory.h"
#include "logon/protocol/srp/multiplier.h"

namespace orra::logon {

SrpClient::SrpClient(const BIGNUM* x) {
  // A fixed constant: failing to read it is a broken build.
  auto k = srp::NumberFromString(srp::srpMultiplier);
  if (!k) std::abort();
  srp_ = srp::newSRP(srp::Role::kClient, srp::srpGroup(srp::kLogonGroup), x, k->get()).srp;
}

std::string SrpClient::PublicA() { return srp::BytesOf(srp_->EphemeralPublic()); }

base::Result<std::string> SrpClient::Proof(std::string_view publicB, std::string_view salt,
                                           std::string_view identity) {
  // Any rejection of B is reported by SetOthersPublic, not by this parse.
  srp::BigNum b = srp::BigNumFromBytes(publicB);
  if (base::Error err = srp_->SetOthersPublic(b.get()); err.failed()) return base::Fail(err);
  auto key = srp_->Key();
  if (!key) return base::Fail(key.error());
  crypto::Wipe(*key);  // only its computation was needed here
  // The M value is discarded; the proof returned next is read from the session afterwards, so this
  // order matters.
  if (auto m = srp_->M(salt, identity); !m) return base::Fail(m.error());
  return srp_->ClientProofToSend();
}

}  // namespace orra::logon
