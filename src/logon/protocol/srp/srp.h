#pragma once

// SRP-6a engine of the logon channel (SHA-256, RFC 5054 groups), in both roles. Where it departs
// from RFC 5054 the logon client departs the same way:
//   - numbers are hashed in their minimal big-endian form, never widened to the size of N;
//   - u = H(A || B), K = H(S);
//   - k is given by the caller (fallback H(N || g));
//   - M = H(H(H(N) xor H(g)) || H(I) || s || A || B || K);
//   - the client proves first with H(A || M || K) and the server answers with M;
//   - a public value must also be coprime to N.

#include <openssl/bn.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/openssl.h"

namespace orra::logon::srp {

// Cleared when freed: most numbers of an exchange are secret.
using BigNum = crypto::BigNum;

// A new number, 0.
BigNum NewBigNum();
// Reads unsigned big-endian bytes.
BigNum BigNumFromBytes(std::string_view bytes);
// bytes(n): the minimal unsigned big-endian form, empty for 0.
std::string BytesOf(const BIGNUM* n);

// Reads a hexadecimal text after dropping every blank and a leading "0x". Anything other than
// hexadecimal digits (including an empty text or a sign) fails instead of giving a number.
base::Result<BigNum> NumberFromString(std::string_view text);

struct Group {
  BigNum g;
  BigNum n;
  std::string Label;
  int ExponentSize = 0;
  crypto::MontCtx mont;  // for n; read-only once built
};

// Group number -> group: 3 to 7, the RFC 5054 Appendix A groups from 2048 bits up.
const std::map<int, Group>& srpGroups();
// The group of that number, or nullptr.
const Group* srpGroup(int number);

// The group of the logon handshake.
inline constexpr int kLogonGroup = 3;

enum class Role { kClient, kServer };

class SRP;
struct NewSRPResult {
  std::unique_ptr<SRP> srp;  // always set
  base::Error err;           // from making the own public value
};

// The state of one exchange; used by one task and dropped when the exchange ends.
class SRP {
 public:
  ~SRP();
  SRP(const SRP&) = delete;
  SRP& operator=(const SRP&) = delete;

  // Server role: B, client role: A; made first when still 0.
  const BIGNUM* EphemeralPublic();
  // The peer's public value (A for the server, B for the client), if IsPublicValid.
  // A refused value sets the bad state for good.
  base::Error SetOthersPublic(const BIGNUM* value);
  bool IsPublicValid(const BIGNUM* value) const;
  // K, computed once.
  base::Result<std::string> Key();
  // The proof M, computed once; later calls return it whatever they pass.
  base::Result<std::string> M(std::string_view salt, std::string_view identity);
  // H(A || M || K), computed once. In the client role only after the server has proved itself.
  base::Result<std::string> ClientProof();
  // Client role: the same H(A || M || K), which this protocol sends before the server's M.
  base::Result<std::string> ClientProofToSend();
  // Server role: compares the client's proof with ClientProof() in constant time.
  bool GoodClientProof(std::string_view proof);
  // Client role: compares the server's M with our own, in constant time.
  bool GoodServerProof(std::string_view proof) const;

  bool badState() const { return bad_state_; }
  // The own private exponent, for checking the arithmetic; never written out.
  const BIGNUM* ephemeralPrivate() const { return ephemeral_private_.get(); }

 private:
  friend NewSRPResult newSRPForTesting(Role role, const Group* group, const BIGNUM* xOrV,
                                       const BIGNUM* multiplier, const BIGNUM* secret);
  SRP(Role role, const Group* group);

  void generateMySecret();
  base::Error makeLittleK();
  base::Error makeA();
  base::Error makeB();
  base::Error calculateU();
  bool isUValid();
  base::Result<std::string> makeClientProof();
  // base^exponent mod N for a secret exponent.
  base::Error secretPower(BIGNUM* out, const BIGNUM* base, const BIGNUM* exponent);

  const Group* group_;
  BigNum ephemeral_private_;
  BigNum ephemeral_public_a_;
  BigNum ephemeral_public_b_;
  BigNum x_;
  BigNum v_;
  BigNum u_;  // null: absent
  BigNum k_;
  BigNum premaster_key_;
  std::optional<std::string> key_;
  const bool is_server_;
  bool bad_state_ = false;
  bool is_server_proved_ = false;
  std::optional<std::string> m_;
  std::optional<std::string> client_proof_;
  crypto::BnCtx ctx_;
};

// `xOrV` is x in the client role and v in the server role (null reads as 0); `multiplier` may
// be null, then k = H(N || g).
NewSRPResult newSRP(Role role, const Group* group, const BIGNUM* xOrV, const BIGNUM* multiplier);
// newSRP with a chosen private exponent instead of a random one, so that tests can check every
// value against an independent computation. Never for a real exchange.
NewSRPResult newSRPForTesting(Role role, const Group* group, const BIGNUM* xOrV,
                              const BIGNUM* multiplier, const BIGNUM* secret);

}  // namespace orra::logon::srp
