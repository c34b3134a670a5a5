/*
 * Implements both roles of an SRP-6a exchange over OpenSSL big numbers and SHA-256. newSRP builds
 * an SRP, copies in the verifier or x and the multiplier, draws or takes the private exponent and
 * computes the own public value. The caller then hands over the peer's value with SetOthersPublic,
 * after which Key, M and the proof methods follow, each caching its result. M needs Key first, and
 * the client proof needs both. A refused peer value sets bad_state_, which blocks Key from then
 * on. Secret exponents go through constant-time Montgomery exponentiation.
 */
#include "logon/protocol/srp/srp.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "crypto/secure_memory.h"
#include "log/logger.h"

namespace orra::logon::srp {
namespace {

// The "lib_srp" logger, created on first use; in this file only generateMySecret writes to it.
log::Logger& Log() {
  static log::Logger& l = log::New("lib_srp");
  return l;
}

// The single error that every failed big-number call in this file returns.
base::Error arithmeticError() { return crypto::OpenSslError("big number arithmetic"); }

// One hash input and the text that reports its failure.
struct Piece {
  std::string_view data;
  std::string_view what;  // "failed to write <what> to hasher: ..."
};

// Hashes the pieces in order as one SHA-256 input, H(p1 || p2 || ...). A failed write names its
// piece through `what`, which ends in a blank, so {data, "N "} reports "failed to write N to
// hasher: ...".
base::Result<std::string> Hash(std::initializer_list<Piece> pieces) {
  crypto::Sha256Hasher h;
  for (const Piece& p : pieces) {
    if (base::Error err = h.Write(p.data); err.failed()) {
      return base::Fail(base::Errorf("failed to write {}to hasher: {}", p.what, err));
    }
  }
  auto sum = h.Sum();
  if (!sum) return base::Fail(base::Errorf("failed to write to hasher: {}", sum.error()));
  return sum;
}

}  // namespace

BigNum NewBigNum() {
  BigNum n(BN_new());
  // The error path has no way to report a missing number, so allocation failure ends the process.
  if (!n) std::abort();  // out of memory
  return n;
}

// Leading zero bytes are dropped, so "\x00\x00\x02" reads as 2, as the tests show.
BigNum BigNumFromBytes(std::string_view bytes) {
  BigNum n = NewBigNum();
  BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
            n.get());
  return n;
}

std::string BytesOf(const BIGNUM* n) {
  // BN_num_bytes is 0 for the value 0, which gives an empty string.
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Example: "0x0A 0B" loses its blank to become "0x0A0B", loses the prefix to become "0A0B", and
// reads as 2571. Only a lowercase "0x" is dropped, so "0X10" fails on the 'X'.
base::Result<BigNum> NumberFromString(std::string_view text) {
  std::string digits;
  digits.reserve(text.size());
  for (char c : text) {
    if (c != ' ') digits += c;
  }
  if (digits.size() > 1 && digits[0] == '0' && digits[1] == 'x') digits.erase(0, 2);
  const bool hex = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
  if (!hex) return base::Fail(base::Errorf("not a hexadecimal number: {}", base::Quote(text)));
  BIGNUM* n = nullptr;
  // BN_hex2bn allocates the number itself and returns how many digits it read, so 0 means failure
  // and ownership passes to the BigNum.
  if (BN_hex2bn(&n, digits.c_str()) == 0) return base::Fail(arithmeticError());
  return BigNum(n);
}

// Every number starts at 0. The later steps read 0 as "not yet known", which is why the zero
// checks in makeA, makeB and Key work.
SRP::SRP(Role role, const Group* group)
    : group_(group),
      ephemeral_private_(NewBigNum()),
      ephemeral_public_a_(NewBigNum()),
      ephemeral_public_b_(NewBigNum()),
      x_(NewBigNum()),
      v_(NewBigNum()),
      u_(NewBigNum()),
      k_(NewBigNum()),
      premaster_key_(NewBigNum()),
      is_server_(role == Role::kServer),
      ctx_(BN_CTX_new()) {
  if (!ctx_) std::abort();  // out of memory
}

// The cached key and proofs are plain strings, so they are wiped here; the BigNum members are
// cleared by their own type.
SRP::~SRP() {
  crypto::Wipe(key_);
  crypto::Wipe(m_);
  crypto::Wipe(client_proof_);
}

// A null secret makes newSRPForTesting draw a random private exponent.
NewSRPResult newSRP(Role role, const Group* group, const BIGNUM* xOrV, const BIGNUM* multiplier) {
  return newSRPForTesting(role, group, xOrV, multiplier, nullptr);
}

NewSRPResult newSRPForTesting(Role role, const Group* group, const BIGNUM* xOrV,
                              const BIGNUM* multiplier, const BIGNUM* secret) {
  // The order matters: v and k must be in place before makeB, which refuses a zero v and uses k. A
  // null xOrV leaves the value 0, so a server then fails with "v must be known before B can be
  // calculated".
  std::unique_ptr<SRP> s(new SRP(role, group));
  if (xOrV != nullptr) {
    BIGNUM* into = role == Role::kServer ? s->v_.get() : s->x_.get();
    if (BN_copy(into, xOrV) == nullptr) std::abort();
  }
  // x is a secret exponent.
  BN_set_flags(s->x_.get(), BN_FLG_CONSTTIME);
  if (multiplier != nullptr) {
    if (BN_copy(s->k_.get(), multiplier) == nullptr) std::abort();
  } else {
    s->makeLittleK().IgnoreError();  // without a group makeB reports it
  }
  if (secret != nullptr) {
    if (BN_copy(s->ephemeral_private_.get(), secret) == nullptr) std::abort();
    BN_set_flags(s->ephemeral_private_.get(), BN_FLG_CONSTTIME);
  } else {
    s->generateMySecret();
  }
  // The SRP is returned even when this fails, so EphemeralPublic can retry, and the caller decides
  // what to do with the error.
  base::Error err = s->is_server_ ? s->makeB() : s->makeA();
  return {std::move(s), std::move(err)};
}

void SRP::generateMySecret() {
  // At least 32 bytes are drawn: group 3 has ExponentSize 27, so 32 random bytes are drawn, while
  // group 5 draws 38. Without a group the size is 32.
  const int size = std::max(group_ != nullptr ? group_->ExponentSize : 0, 32);
  auto bytes = crypto::RandomPrivateBytes(static_cast<size_t>(size));
  if (!bytes) {
    ORRA_FATAL(Log(), "Failed to get random bytes: {}", bytes.error());
    std::abort();
  }
  ephemeral_private_ = BigNumFromBytes(*bytes);
  // Once converted, the raw random bytes are no longer needed and are wiped.
  crypto::Wipe(*bytes);
  BN_set_flags(ephemeral_private_.get(), BN_FLG_CONSTTIME);
}

base::Error SRP::makeLittleK() {
  if (group_ == nullptr) return base::Error::New("group not set");
  // k = H(bytes(N) || bytes(g)) in minimal form, with g not padded to the size of N.
  auto k = Hash({{BytesOf(group_->n.get()), "N "}, {BytesOf(group_->g.get()), "g "}});
  if (!k) return k.error();
  k_ = BigNumFromBytes(*k);
  return {};
}

// Callers check group_ before this point, since it reads the group's modulus and its Montgomery
// context.
base::Error SRP::secretPower(BIGNUM* out, const BIGNUM* base, const BIGNUM* exponent) {
  if (BN_mod_exp_mont_consttime(out, base, exponent, group_->n.get(), ctx_.get(),
                                group_->mont.get()) != 1) {
    return arithmeticError();
  }
  return {};
}

base::Error SRP::makeA() {
  if (group_ == nullptr) return base::Error::New("group not set");
  if (is_server_) return base::Error::New("only the client can make A");
  // A private exponent of 0 is replaced by a fresh random one before use.
  if (BN_is_zero(ephemeral_private_.get())) generateMySecret();
  return secretPower(ephemeral_public_a_.get(), group_->g.get(), ephemeral_private_.get());
}

base::Error SRP::makeB() {
  if (group_ == nullptr) return base::Error::New("group not set");
  if (!is_server_) return base::Error::New("only the server can make B");
  if (BN_is_zero(v_.get())) return base::Error::New("v must be known before B can be calculated");
  if (BN_is_zero(group_->n.get())) {
    return base::Error::New("something is wrong if modulus is zero");
  }
  // A zero k is computed from the group, for example when no multiplier was given and the first
  // computation failed.
  if (BN_is_zero(k_.get())) {
    if (base::Error err = makeLittleK(); err.failed()) return err;
  }
  if (BN_is_zero(ephemeral_private_.get())) generateMySecret();
  BigNum kv = NewBigNum();
  BigNum gb = NewBigNum();
  // B = (k*v + g^b) mod N. Only g^b uses the secret exponent, so only it goes through secretPower.
  if (BN_mod_mul(kv.get(), k_.get(), v_.get(), group_->n.get(), ctx_.get()) != 1)
    return arithmeticError();
  if (base::Error err = secretPower(gb.get(), group_->g.get(), ephemeral_private_.get());
      err.failed()) {
    return err;
  }
  if (BN_mod_add(ephemeral_public_b_.get(), kv.get(), gb.get(), group_->n.get(), ctx_.get()) != 1) {
    return arithmeticError();
  }
  return {};
}

const BIGNUM* SRP::EphemeralPublic() {
  // A failure leaves the value 0, which every later step refuses.
  if (is_server_) {
    if (BN_is_zero(ephemeral_public_b_.get())) makeB().IgnoreError();
    return ephemeral_public_b_.get();
  }
  if (BN_is_zero(ephemeral_public_a_.get())) makeA().IgnoreError();
  return ephemeral_public_a_.get();
}

bool SRP::IsPublicValid(const BIGNUM* value) const {
  if (group_ == nullptr || BN_is_zero(group_->g.get())) return false;
  // Every modulus in the table is prime, so X shares a factor with N exactly when N divides X:
  // the remainder answers the gcd test without a (costly, constant-time) gcd.
  BigNum rem = NewBigNum();
  // BN_nnmod gives a non-negative remainder. Zero, N, 2N or N^2 all leave 0 and are refused, and a
  // failed division also refuses.
  return BN_nnmod(rem.get(), value, group_->n.get(), ctx_.get()) == 1 && !BN_is_zero(rem.get());
}

base::Error SRP::SetOthersPublic(const BIGNUM* value) {
  if (!IsPublicValid(value)) {
    // The refusal also wipes a cached key so that Key can never return it. A later accepted value
    // does not clear bad_state_.
    bad_state_ = true;
    crypto::Wipe(key_);
    key_.reset();
    return base::Error::New("invalid public exponent");
  }
  // The peer's value goes into the slot the own role does not fill: A for the server, B for the
  // client.
  BIGNUM* into = is_server_ ? ephemeral_public_a_.get() : ephemeral_public_b_.get();
  if (BN_copy(into, value) == nullptr) return arithmeticError();
  return {};
}

base::Error SRP::calculateU() {
  // A missing or refused A or B leaves u_ null, so the next Key call tries calculateU again.
  if (!IsPublicValid(ephemeral_public_a_.get()) || !IsPublicValid(ephemeral_public_b_.get())) {
    u_.reset();
    return base::Error::New("both A and B must be known to calculate u");
  }
  // u = H(bytes(A) || bytes(B)), hashed in minimal form.
  auto h = Hash(
      {{BytesOf(ephemeral_public_a_.get()), "A "}, {BytesOf(ephemeral_public_b_.get()), "B "}});
  if (!h) return h.error();
  u_ = BigNumFromBytes(*h);
  if (BN_is_zero(u_.get())) return base::Error::New("u == 0, which is a bad thing");
  return {};
}

bool SRP::isUValid() {
  // A bad state drops u_, so isUValid stays false until calculateU succeeds again.
  if (!u_ || bad_state_) {
    u_.reset();
    return false;
  }
  return !BN_is_zero(u_.get());
}

base::Result<std::string> SRP::Key() {
  // A cached key is returned before any check, so a key made earlier survives later calls
  // unchanged.
  if (key_) return *key_;
  if (bad_state_) return base::Fail(base::Error::New("we've got bad data"));
  if (group_ == nullptr) return base::Fail(base::Error::New("group not set"));
  const BIGNUM* n = group_->n.get();
  if (BN_is_zero(n)) return base::Fail(base::Error::New("group has 0 modulus"));
  // u is computed only when it is missing or zero, and is then kept for later calls.
  if (!isUValid()) {
    if (base::Error err = calculateU(); err.failed()) {
      return base::Fail(base::Errorf("failed to calculate u: {}", err.Text()));
    }
  }
  if (BN_is_zero(ephemeral_private_.get())) {
    return base::Fail(base::Error::New("cannot make Key with my ephemeral secret"));
  }
  BigNum base = NewBigNum();
  BigNum t = NewBigNum();
  if (is_server_) {
    // S = (A * v^u)^b; u is public, so only the last power needs to be constant-time.
    if (BN_mod_exp_mont(t.get(), v_.get(), u_.get(), n, ctx_.get(), group_->mont.get()) != 1 ||
        BN_mod_mul(base.get(), ephemeral_public_a_.get(), t.get(), n, ctx_.get()) != 1) {
      return base::Fail(arithmeticError());
    }
    if (base::Error err = secretPower(premaster_key_.get(), base.get(), ephemeral_private_.get());
        err.failed()) {
      return base::Fail(err);
    }
  } else {
    // S = (B - k * g^x)^(u*x + a)
    BigNum exponent = NewBigNum();
    // The exponent u*x + a is built with plain BN_mul and BN_add, not reduced mod N, and carries
    // the constant-time flag because it contains x and a.
    BN_set_flags(exponent.get(), BN_FLG_CONSTTIME);
    if (base::Error err = secretPower(t.get(), group_->g.get(), x_.get()); err.failed())
      return base::Fail(err);
    // t is reused: it holds g^x, then k*g^x. BN_mod_sub then puts B - k*g^x into [0, N).
    if (BN_mod_mul(t.get(), k_.get(), t.get(), n, ctx_.get()) != 1 ||
        BN_mod_sub(base.get(), ephemeral_public_b_.get(), t.get(), n, ctx_.get()) != 1 ||
        BN_mul(exponent.get(), u_.get(), x_.get(), ctx_.get()) != 1 ||
        BN_add(exponent.get(), exponent.get(), ephemeral_private_.get()) != 1) {
      return base::Fail(arithmeticError());
    }
    if (base::Error err = secretPower(premaster_key_.get(), base.get(), exponent.get());
        err.failed()) {
      return base::Fail(err);
    }
  }
  // K = H(bytes(S)). The byte copy of S is wiped right after hashing, and premaster_key_ is
  // cleared when the SRP is freed.
  std::string s = BytesOf(premaster_key_.get());
  auto key = Hash({{s, "premasterKey "}});
  crypto::Wipe(s);
  if (!key) return base::Fail(key.error());
  key_ = std::move(*key);
  return *key_;
}

base::Result<std::string> SRP::M(std::string_view salt, std::string_view identity) {
  // Once M exists, later calls return it whatever salt and identity they pass.
  if (m_) return *m_;
  // M does not call Key itself, so Key must have succeeded first.
  if (!key_) {
    return base::Fail(base::Error::New("don't try to prove anything before you have the key"));
  }
  auto hN = Hash({{BytesOf(group_->n.get()), "N "}});
  if (!hN) return base::Fail(hN.error());
  auto hg = Hash({{BytesOf(group_->g.get()), "g "}});
  if (!hg) return base::Fail(hg.error());
  // Both hashes are SHA-256 sums of 32 bytes, so indexing hg by hN's length stays in range.
  std::string groupXOR(hN->size(), '\0');
  for (size_t i = 0; i < groupXOR.size(); ++i) groupXOR[i] = (*hN)[i] ^ (*hg)[i];
  auto groupHash = Hash({{groupXOR, ""}});
  if (!groupHash) return base::Fail(groupHash.error());
  auto uHash = Hash({{identity, ""}});
  if (!uHash) return base::Fail(uHash.error());
  // The order of these pieces is the definition of M; the client and the server must hash them
  // identically.
  auto m = Hash({{*groupHash, "group hash "},
                 {*uHash, "u hash "},
                 {salt, "salt "},
                 {BytesOf(ephemeral_public_a_.get()), "A "},
                 {BytesOf(ephemeral_public_b_.get()), "B "},
                 {*key_, "key "}});
  if (!m) return base::Fail(m.error());
  m_ = std::move(*m);
  return *m_;
}

base::Result<std::string> SRP::makeClientProof() {
  if (client_proof_) return *client_proof_;
  if (!m_ || !key_) {
    return base::Fail(base::Error::New("not enough pieces in place to construct client proof"));
  }
  // Both roles hash the client's A, so the server's expected proof and the client's sent proof
  // match when K and M match.
  auto proof = Hash({{BytesOf(ephemeral_public_a_.get()), "A "}, {*m_, "M "}, {*key_, "key "}});
  if (!proof) return base::Fail(proof.error());
  client_proof_ = std::move(*proof);
  return *client_proof_;
}

base::Result<std::string> SRP::ClientProof() {
  // The server role skips this gate; in the client role the proof to send comes from
  // ClientProofToSend.
  if (!is_server_ && !is_server_proved_) {
    return base::Fail(base::Error::New("don't construct client proof until server is proved"));
  }
  return makeClientProof();
}

base::Result<std::string> SRP::ClientProofToSend() {
  if (is_server_) return base::Fail(base::Error::New("only the client sends a client proof"));
  return makeClientProof();
}

bool SRP::GoodClientProof(std::string_view proof) {
  // Without M or K, ClientProof fails and every proof is refused. The tests show that a proof one
  // byte shorter or longer is also refused.
  auto mine = ClientProof();
  return mine && crypto::EqualConstantTime(*mine, proof);
}

bool SRP::GoodServerProof(std::string_view proof) const {
  // The server role, or a client that has not yet computed M, always answers false.
  return !is_server_ && m_ && crypto::EqualConstantTime(*m_, proof);
}

}  // namespace orra::logon::srp
