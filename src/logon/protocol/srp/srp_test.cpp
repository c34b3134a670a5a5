/*
 * Tests the SRP engine. It checks the group table against OpenSSL's published groups, full
 * exchanges between the two roles, the server's values recomputed from the formulas, and refusal
 * of bad public values and early proofs. It also covers hex parsing and fixed known answers in
 * both roles. The define keeps OpenSSL's deprecation warnings quiet for the SRP_get_default_gN
 * call.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "logon/protocol/srp/srp.h"

#include <gtest/gtest.h>
#include <openssl/srp.h>

#include <string>

#include "base/testing/error_matchers.h"
#include "crypto/digest.h"
#include "crypto/encoding.h"
#include "crypto/random.h"
#include "logon/protocol/srp/multiplier.h"
#include "logon/protocol/srp_client.h"

namespace orra::logon::srp {
namespace {

using ::orra::base::testing::IsOk;

std::string Sha256(const std::string& data) { return crypto::Sha256(data).value(); }

std::string RandomBytes(int n) { return crypto::RandomBytes(static_cast<size_t>(n)).value(); }

// The fixed multiplier of the logon handshake, parsed the way the production code reads it.
BigNum Multiplier() { return std::move(*NumberFromString(srpMultiplier)); }

const Group& Logon() { return *srpGroup(kLogonGroup); }

// v = g^x mod N
BigNum Verifier(const Group& group, const BIGNUM* x) {
  BigNum v = NewBigNum();
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(v.get(), group.g.get(), x, group.n.get(), ctx);
  BN_CTX_free(ctx);
  return v;
}

// a times a single machine word, used to build multiples of N that must be refused.
BigNum Times(const BIGNUM* a, BN_ULONG w) {
  BigNum r(BN_dup(a));
  BN_mul_word(r.get(), w);
  return r;
}

// The published moduli are safe primes; IsPublicValid relies on that.
TEST(SrpGroups, AreTheRfc5054Groups) {
  struct Case {
    int number;
    const char* id;
    const char* label;
    int exponentSize;
  };
  // Each case pairs a group number with OpenSSL's name for the same group, the expected label and
  // the expected exponent size.
  for (const Case& c : {Case{3, "2048", "5054A2048", 27}, Case{4, "3072", "5054A3072", 32},
                        Case{5, "4096", "5054A4096", 38}, Case{6, "6144", "5054A6144", 43},
                        Case{7, "8192", "5054A8192", 48}}) {
    SCOPED_TRACE(c.number);
    const Group* group = srpGroup(c.number);
    ASSERT_NE(group, nullptr);
    const SRP_gN* published = SRP_get_default_gN(c.id);
    EXPECT_EQ(BN_cmp(group->n.get(), published->N), 0);
    EXPECT_EQ(BN_cmp(group->g.get(), published->g), 0);
    EXPECT_EQ(group->Label, c.label);
    EXPECT_EQ(group->ExponentSize, c.exponentSize);
  }
  // Group numbers below 3 are not in the table at all.
  EXPECT_EQ(srpGroup(1), nullptr);
  EXPECT_EQ(srpGroup(2), nullptr);
  EXPECT_EQ(srpGroups().size(), 5u);
}

// Both roles through the whole exchange, as the handshake runs it.
struct Exchange {
  std::unique_ptr<SRP> server;
  std::unique_ptr<SRP> client;
};

// Both SRPs get the same k, and each already made its own public value in newSRP. Each side then
// takes the other's value exactly as the handshake would pass it.
Exchange RunExchange(const Group& group, const BIGNUM* x, const BIGNUM* serverV, const BIGNUM* k) {
  Exchange e{newSRP(Role::kServer, &group, serverV, k).srp,
             newSRP(Role::kClient, &group, x, k).srp};
  EXPECT_THAT(e.server->SetOthersPublic(e.client->EphemeralPublic()), IsOk());
  EXPECT_THAT(e.client->SetOthersPublic(e.server->EphemeralPublic()), IsOk());
  return e;
}

TEST(Srp, ClientAndServerAgreeOverManyUsersAndSalts) {
  const BigNum k = Multiplier();
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    const BigNum x = BigNumFromBytes(RandomBytes(32));
    const BigNum v = Verifier(Logon(), x.get());
    // Salts of 1 to 16 bytes, from 1 + i % 16, vary the length of the M input.
    const std::string salt = RandomBytes(1 + i % 16);
    const std::string id = "user-" + std::to_string(i) + "@example.com";
    Exchange e = RunExchange(Logon(), x.get(), v.get(), k.get());

    auto serverKey = e.server->Key();
    auto clientKey = e.client->Key();
    ASSERT_TRUE(serverKey && clientKey);
    // K is a SHA-256 sum, so it is always 32 bytes.
    EXPECT_EQ(serverKey->size(), 32u);
    EXPECT_EQ(*serverKey, *clientKey);
    auto serverM = e.server->M(salt, id);
    auto clientM = e.client->M(salt, id);
    ASSERT_TRUE(serverM && clientM);
    EXPECT_EQ(*serverM, *clientM);
    // The client's proof is checked against the server's own recomputation, and the server's M
    // against the client's.
    auto proof = e.client->ClientProofToSend();
    ASSERT_TRUE(proof);
    EXPECT_TRUE(e.server->GoodClientProof(*proof));
    EXPECT_TRUE(e.client->GoodServerProof(*serverM));
  }
}

TEST(Srp, OtherGroupsAndTheDefaultMultiplierAgreeToo) {
  for (int number : {4, 5}) {
    SCOPED_TRACE(number);
    const Group& group = *srpGroup(number);
    const BigNum x = BigNumFromBytes(RandomBytes(32));
    const BigNum v = Verifier(group, x.get());
    // A null k makes both roles fall back to H(N || g) computed from their own group, so they
    // still agree.
    Exchange e = RunExchange(group, x.get(), v.get(), nullptr);
    auto serverKey = e.server->Key();
    auto clientKey = e.client->Key();
    ASSERT_TRUE(serverKey && clientKey);
    EXPECT_EQ(*serverKey, *clientKey);
  }
}

TEST(Srp, WrongPasswordFailsTheProofBothWays) {
  const BigNum k = Multiplier();
  const BigNum x = BigNumFromBytes(RandomBytes(32));
  const BigNum wrong = BigNumFromBytes(RandomBytes(32));
  const BigNum v = Verifier(Logon(), x.get());
  // The client uses an x that does not match the verifier, so S, and with it K, differ between the
  // two sides.
  Exchange e = RunExchange(Logon(), wrong.get(), v.get(), k.get());
  ASSERT_TRUE(e.server->Key() && e.client->Key());
  EXPECT_NE(*e.server->Key(), *e.client->Key());
  auto serverM = e.server->M("salt", "id");
  ASSERT_TRUE(e.client->M("salt", "id"));
  // The server's expected proof uses its own M from above, so the client's proof built from
  // another K cannot match.
  EXPECT_FALSE(e.server->GoodClientProof(*e.client->ClientProofToSend()));
  EXPECT_FALSE(e.client->GoodServerProof(*serverM));
}

TEST(Srp, SrpClientHelperCompletesAnExchangeWithTheServerRole) {
  const BigNum k = Multiplier();
  const BigNum x = BigNumFromBytes(RandomBytes(32));
  const BigNum v = Verifier(Logon(), x.get());
  SrpClient client(x.get());
  auto server = newSRP(Role::kServer, &Logon(), v.get(), k.get()).srp;
  // The server receives A as raw bytes and the helper receives B, the salt and the identity the
  // same way, as the handshake records carry them.
  ASSERT_THAT(server->SetOthersPublic(BigNumFromBytes(client.PublicA()).get()), IsOk());
  const std::string b = BytesOf(server->EphemeralPublic());
  auto proof = client.Proof(b, "\x01\x02", "uid-1");
  ASSERT_TRUE(proof) << proof.error().Text();
  ASSERT_TRUE(server->Key());
  auto m = server->M("\x01\x02", "uid-1");
  ASSERT_TRUE(m);
  EXPECT_TRUE(server->GoodClientProof(*proof));
  EXPECT_TRUE(client.CheckServer(*m));
  EXPECT_EQ(*client.Key(), *server->Key());
}

// The server's values recomputed from the formulas, with an A and a salt whose minimal forms
// are shorter than N: nothing is widened anywhere.
TEST(Srp, ServerValuesUseMinimalEncodings) {
  const Group& group = Logon();
  const BigNum k = Multiplier();
  const BigNum v = Verifier(group, BigNumFromBytes(RandomBytes(32)).get());
  // The leading 0x01 keeps A's minimal form at exactly 13 bytes, since a leading zero byte would
  // be dropped by BytesOf.
  const std::string aBytes = "\x01" + RandomBytes(12);  // 13 bytes, far below N's 256
  const BigNum a = BigNumFromBytes(aBytes);
  // The length is given explicitly so the zero byte inside the salt is kept; the salt is hashed as
  // given, not as a number.
  const std::string salt("\x05\x00\x07", 3);
  const std::string id = "0123-user";

  auto s = newSRP(Role::kServer, &group, v.get(), k.get()).srp;
  ASSERT_THAT(s->SetOthersPublic(a.get()), IsOk());
  const std::string bBytes = BytesOf(s->EphemeralPublic());
  auto key = s->Key();
  ASSERT_TRUE(key);

  BN_CTX* ctx = BN_CTX_new();
  const BigNum u = BigNumFromBytes(Sha256(aBytes + bBytes));
  BigNum t = NewBigNum();
  BigNum premaster = NewBigNum();
  BN_mod_exp(t.get(), v.get(), u.get(), group.n.get(), ctx);
  BN_mod_mul(t.get(), t.get(), a.get(), group.n.get(), ctx);
  // The server's private exponent comes from ephemeralPrivate, so S can be recomputed without the
  // engine's own code path.
  BN_mod_exp(premaster.get(), t.get(), s->ephemeralPrivate(), group.n.get(), ctx);
  BN_CTX_free(ctx);
  const std::string wantKey = Sha256(BytesOf(premaster.get()));
  EXPECT_EQ(*key, wantKey);

  const std::string hN = Sha256(BytesOf(group.n.get()));
  // g is 2 in this group, so H(g) hashes the single byte 0x02 and not a value padded to 256 bytes.
  const std::string hg = Sha256(std::string(1, '\x02'));
  std::string x(32, '\0');
  for (size_t i = 0; i < 32; ++i) x[i] = hN[i] ^ hg[i];
  const std::string wantM = Sha256(Sha256(x) + Sha256(id) + salt + aBytes + bBytes + wantKey);
  EXPECT_EQ(*s->M(salt, id), wantM);

  EXPECT_TRUE(s->GoodClientProof(Sha256(aBytes + wantM + wantKey)));
  // The same proof over A zero-padded to N's 256 bytes must fail, which shows the server hashes A
  // unpadded.
  const std::string widenedA = std::string(256 - aBytes.size(), '\0') + aBytes;
  EXPECT_FALSE(s->GoodClientProof(Sha256(widenedA + wantM + wantKey)));
}

TEST(Srp, RefusedPublicValuesSetTheBadState) {
  const Group& group = Logon();
  const BIGNUM* n = group.n.get();
  BigNum zero = NewBigNum();
  BigNum big = NewBigNum();
  BN_CTX* ctx = BN_CTX_new();
  BN_sqr(big.get(), n, ctx);  // N^2 shares the factor N
  BN_CTX_free(ctx);
  struct Case {
    const char* name;
    const BIGNUM* value;
  };
  const BigNum n2 = Times(n, 2);
  const BigNum n7 = Times(n, 7919);
  for (Role role : {Role::kServer, Role::kClient}) {
    // Every case is 0 or a multiple of N, so each leaves a remainder of 0 and is refused in both
    // roles.
    for (const Case& c : {Case{"0", zero.get()}, Case{"N", n}, Case{"2N", n2.get()},
                          Case{"7919N", n7.get()}, Case{"N^2", big.get()}}) {
      SCOPED_TRACE(std::string(c.name) + (role == Role::kServer ? " server" : " client"));
      const BigNum v = Verifier(group, BigNumFromBytes(RandomBytes(32)).get());
      // The verifier also serves as x in the client role here; only the refusal of the peer's
      // value is under test.
      auto s = newSRP(role, &group, v.get(), Multiplier().get()).srp;
      EXPECT_FALSE(s->IsPublicValid(c.value));
      base::Error err = s->SetOthersPublic(c.value);
      EXPECT_EQ(err.Text(), "invalid public exponent");
      EXPECT_TRUE(s->badState());
      auto key = s->Key();
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().Text(), "we've got bad data");
    }
  }
}

TEST(Srp, BadStateStaysAfterAGoodValue) {
  auto s = newSRP(Role::kServer, &Logon(), Verifier(Logon(), BigNumFromBytes("\x07").get()).get(),
                  Multiplier().get())
               .srp;
  // A public value of 0 is refused and sets the bad state before the good value arrives.
  ASSERT_TRUE(s->SetOthersPublic(NewBigNum().get()).failed());
  BigNum good = BigNumFromBytes("\x02\x03");
  // 0x0203 is accepted and copied in, yet the earlier refusal still blocks Key.
  EXPECT_THAT(s->SetOthersPublic(good.get()), IsOk());
  EXPECT_TRUE(s->badState());
  EXPECT_EQ(s->Key().error().Text(), "we've got bad data");
}

TEST(Srp, PrivateExponentLength) {
  struct Case {
    int group;
    int bytes;
  };
  // The expected length is max(ExponentSize, 32), so groups 3 and 4 both draw 32 bytes.
  for (const Case& c : {Case{3, 32}, Case{4, 32}, Case{5, 38}, Case{6, 43}, Case{7, 48}}) {
    SCOPED_TRACE(c.group);
    int longest = 0;
    for (int i = 0; i < 6; ++i) {
      auto s = newSRP(Role::kClient, srpGroup(c.group), BigNumFromBytes("\x01").get(), nullptr).srp;
      // A draw comes out shorter only when its leading random byte is zero, so the longest of six
      // draws shows the drawn length.
      longest = std::max(longest, BN_num_bytes(s->ephemeralPrivate()));
    }
    // Six draws all starting with a zero byte would take luck of 2^-48.
    EXPECT_EQ(longest, c.bytes);
  }
}

TEST(Srp, KeyMAndProofAreComputedOnce) {
  const BigNum x = BigNumFromBytes(RandomBytes(32));
  const BigNum v = Verifier(Logon(), x.get());
  Exchange e = RunExchange(Logon(), x.get(), v.get(), Multiplier().get());
  auto key = e.server->Key();
  ASSERT_TRUE(key);
  EXPECT_EQ(*e.server->Key(), *key);
  auto m = e.server->M("salt-1", "id-1");
  ASSERT_TRUE(m);
  // The second call passes another salt and identity but still returns the first M.
  EXPECT_EQ(*e.server->M("salt-2", "id-2"), *m);
  auto proof = e.server->ClientProof();
  ASSERT_TRUE(proof);
  EXPECT_EQ(*e.server->ClientProof(), *proof);
}

TEST(Srp, ProofsAreRefusedBeforeTheirInputsAndOnLengthMismatch) {
  const BigNum x = BigNumFromBytes(RandomBytes(32));
  const BigNum v = Verifier(Logon(), x.get());
  Exchange e = RunExchange(Logon(), x.get(), v.get(), Multiplier().get());
  // Before Key has run, M has no K to hash and refuses.
  EXPECT_EQ(e.server->M("s", "i").error().Text(),
            "don't try to prove anything before you have the key");
  // The server role reaches makeClientProof directly and fails there for lack of M and K.
  EXPECT_EQ(e.server->ClientProof().error().Text(),
            "not enough pieces in place to construct client proof");
  // The client role keeps RFC 2945's order for ClientProof.
  EXPECT_EQ(e.client->ClientProof().error().Text(),
            "don't construct client proof until server is proved");

  ASSERT_TRUE(e.server->Key() && e.client->Key());
  ASSERT_TRUE(e.server->M("s", "i") && e.client->M("s", "i"));
  const std::string proof = *e.client->ClientProofToSend();
  // 31 and 33 bytes against a 32-byte proof are both refused; only the exact proof passes.
  EXPECT_FALSE(e.server->GoodClientProof(proof.substr(0, 31)));
  EXPECT_FALSE(e.server->GoodClientProof(proof + '\0'));
  EXPECT_TRUE(e.server->GoodClientProof(proof));
}

TEST(Srp, CreationAndKeyErrors) {
  const BigNum k = Multiplier();
  const BigNum zero = NewBigNum();
  // Both roles report the missing group, through makeB in the server role and through makeA in the
  // client role.
  EXPECT_EQ(newSRP(Role::kServer, nullptr, k.get(), k.get()).err.Text(), "group not set");
  EXPECT_EQ(newSRP(Role::kClient, nullptr, k.get(), nullptr).err.Text(), "group not set");

  // A verifier of 0: no B, and K cannot be made once A has arrived.
  auto created = newSRP(Role::kServer, &Logon(), zero.get(), k.get());
  EXPECT_EQ(created.err.Text(), "v must be known before B can be calculated");
  // EphemeralPublic retries makeB, which fails again, so B stays 0.
  EXPECT_TRUE(BN_is_zero(created.srp->EphemeralPublic()));
  // 5 leaves a nonzero remainder mod N, so it passes as A even though B was never made.
  ASSERT_THAT(created.srp->SetOthersPublic(BigNumFromBytes("\x05").get()), IsOk());
  // calculateU then refuses the zero B, and Key wraps that error.
  EXPECT_EQ(created.srp->Key().error().Text(),
            "failed to calculate u: both A and B must be known to calculate u");
}

TEST(Srp, NumberFromString) {
  struct Case {
    const char* text;
    const char* hex;  // nullptr: refused
  };
  // "0x" and "" leave no digits and fail. "-5" fails on the sign, and "12g" fails on its last
  // character.
  for (const Case& c : {Case{"0x0A 0B", "0A0B"}, Case{"ff", "FF"}, Case{"0xFf", "FF"},
                        Case{" 1 2 ", "12"}, Case{"0", "0"}, Case{"0x", nullptr}, Case{"", nullptr},
                        Case{"-5", nullptr}, Case{"0X10", nullptr}, Case{"12g", nullptr}}) {
    SCOPED_TRACE(c.text);
    auto n = NumberFromString(c.text);
    if (c.hex == nullptr) {
      EXPECT_FALSE(n);
      continue;
    }
    ASSERT_TRUE(n);
    char* hex = BN_bn2hex(n->get());
    // BN_bn2hex prints uppercase digits, so "ff" and "0xFf" both expect "FF".
    EXPECT_STREQ(hex, c.hex);
    OPENSSL_free(hex);
  }
  // 0x0A0B = 10 * 256 + 11 = 2571.
  EXPECT_EQ(BN_get_word(NumberFromString("0x0A 0B")->get()), 2571u);
  // The multiplier has 63 hex digits, an odd count, which NumberFromString reads without padding.
  EXPECT_EQ(std::string(srpMultiplier).size(), 63u);
}

TEST(Srp, BytesOfIsMinimal) {
  EXPECT_EQ(BytesOf(NewBigNum().get()), "");
  // Leading zero bytes are dropped both on reading and on writing the bytes.
  EXPECT_EQ(BytesOf(BigNumFromBytes(std::string("\x00\x00\x02", 3)).get()), "\x02");
}

// One exchange with fixed secrets, every value recomputed independently (python3 big integers
// and hashlib over the published 2048-bit group):
//   v = g^x, A = g^a, B = (k*v + g^b) mod N, u = H(A || B),
//   S = (A * v^u)^b mod N = (B - k*g^x)^(u*x + a) mod N, K = H(S),
//   M = H(H(H(N) xor H(g)) || H(I) || s || A || B || K), proof = H(A || M || K).
// The secrets a and b are those of RFC 5054's test vector, x is arbitrary.
namespace kat {
constexpr std::string_view x = "7e1c0f2d5b3a9c8e4f6a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";
constexpr std::string_view a = "60975527035cf2ad1989806f0407210bc81edc04e2762a56afd529ddda2d4393";
constexpr std::string_view b = "e487cb59d31ac550471e81f00f6928e01dda08e974a004f49e61f5d105284d20";
constexpr std::string_view salt = "beb25379d1a8581eb5a727673a2441ee";
constexpr std::string_view identity = "alice";
constexpr std::string_view v =
    "9e1547a38805e6e782839ef8cd72475a0c4bedcb0edc2496b3f4fe2f50533d1d039ae5f203d21aec"
    "d61694b22c5a5978981dd6e5768bda36aba7c1c6bb2e587efc7867cc61c82131bd0371ad4f2361b2"
    "67463cdf13b39ce0111bcae5ecfa19861d6b2b233539d1904bc5d0a96f336565c6413158e8227c46"
    "21e8b075322db9bdfbba81eaa2b940faa45184d9aef4f779e7250733ee3a3f48ffb26ce573dbeb42"
    "e73b8ed20637ecb6921076dd344b03e9eb8d3b26f37d813724e1cebf3d21c7bf9dcf703058989bde"
    "f1277ab41cf88812011d46d627a847ba389fcdc4d0c87d325756b349469037ad3e10ef76b0bc3a3e"
    "5d2e6c8c744aee4b064ea2e2389c902";
constexpr std::string_view A =
    "4b700f8d48e69c9aae40c684ac7c7c03121e2b7602eb4c3514804ccada0ed4019193a351ecc65a6f"
    "854ede91eb096e721b22d701c7adc64e9cedacd75f2e26bb2f5e45dd53dc8dbeafffe82aa49fca05"
    "73444691212537a73cf80e25039258205a7edf4749b30adaf25877c62fcd09d6613598bcd4baf2a9"
    "727a53706a278148992b2abb23ad5d512d269e16ca11bc0895b5a3b5ec4721cde40a8c39c796e94f"
    "0be86dbbeb33da7037018983921aba3f5053195d5ac1da4e567e3c0e75d9e0609f92e850657b2be4"
    "771f415b9cacc5c1ecedc30133bf6474f5022c6519d780760ca4d8d3b966b034bd73877c1b3b33f4"
    "74b9c3c5299a1968f3e6cd3bfe84445a";
// With srpMultiplier as k.
constexpr std::string_view B =
    "881c5e0dfe1b76449acea25582a9d5d2d39cecbd94ddba8b9e3539a20ccd3ef464dfb4403c697c32"
    "e5083cb3fb1844ddab60ec7f46cdadd8cdaa4c3d6f5feccadf1cd90edbe771d2d40bb51919a9b9fa"
    "9260463de13a5ef55d1852e5285fe9aa10df945e2c9ed051577f9ca1b68f6c956a4f3efdefb706fc"
    "fb17924eb7d86f338dfc7163ec670d4fbd80ab34b03bd30af7971589dfce66c6e4e9e90b1601c4b6"
    "9b37f8379ef9b188f742771ce94672ddc3c0c19465a582a9c0f625b9cec8d824dbad0503e121b8d5"
    "bdb2f5d96fac8a11a6a3addbd5c30cc92671c4d7aac14356ffe8ff7b2664271bc79459d6181f4933"
    "174a765e2abb2acba9c97a1096132f9c";
constexpr std::string_view S =
    "8a4f720710c47ca95e0bb014e8e01429dda65c6725ec55e30ecc334564bdb6e1ab5cf6482e795b29"
    "460afd893ce3b159d37f2ded395784cf79ee097a9db588863e2ffd21e5d3e020f4d981b1d790009b"
    "c6c9a0382e1d2659265295f8d745ecdb179a4ee4a7a857ff75d841dd16729272370d8d095d9ee231"
    "3004564eff14ced82ca78d9492f3ba1f43555e79bb065e4a8e41926424d1427f2039d892193a8fa5"
    "5f3177c38876330a91b968edc35216cbc804099461b3d7f848e6888b3358cf2df7b04e5197b954ed"
    "c9858071eeba3cca2af757ef613233ad139357db8f1bb18523a9cbe8c07a94767c5a2ada3aa45aba"
    "dea0b2883143c88915c1dfd7d52e710c";
constexpr std::string_view M = "3a59e6347d211f7b5d24420290827b374093ac586d032cd9077a1e449908bc50";
constexpr std::string_view proof =
    "2b1ccaf8ff6663e1f3a5e9fcfa21497a88b41242fa4512cc89ca5d85b8be7cfb";
// With the fallback k = H(bytes(N) || bytes(g)) =
//   4cba3fb2923e01fb263ddbbb185a01c131c638f2561942e437727e02ca3c266d (g not widened).
constexpr std::string_view fallbackB =
    "32d0a8acf4e31854fc00a61398a728bbb1c72bcaf22cd7b558295ed5f492fe79565448576a6a43e2"
    "58842dc681115d0225e9c201b2d615fc4b7323d2d85867d04f75164a1259fa5e02c9b792867bc60b"
    "75720cc7bdebb1f81b8eaa888bd254de4016ab6182bd3d44a28bc60439f1f7e4e8558e69d47b62a9"
    "766d880f87f1344f41d9726293aecae6204e52de18546941219226e23bcd7d9bf9aaa8655733a8bd"
    "f095d012e542efb3edf63cf6c2b61895a3496c9d65e8c4142a449fde42ae5ef748a5ea0333e95167"
    "65e36892923cf79fe7aac99334e63b6f65ea27dcac19d34f72b608be5013fa4ff5a1e08f7896bc88"
    "3adfc343b6557bf750417c04f27021f9";
constexpr std::string_view fallbackS =
    "8edb154fdc85eb0b3b5125a83a5ae0d90a7a22adc6c7723556f9f5c03e6e84ba59c42ad16fe797f6"
    "1dee1a2fc4c61654752989264633a541617a1829cd0ad2111a0d1d460f45c3d4674d5dd2bf9def35"
    "81ebaa4f6fb63887e5634b9489cfc33667a9ad6035299f7461730108a3c5f7dc7247535144300d0c"
    "07d18b2c1c3637a764a8d3025a22373642a4701cc7cedf8a509775f49d156af2621ef3bb1bd326f5"
    "c5803699943e87d59024ab12c6138034a08a9b2b540d21b6af403d574460d8c4b4d171f38de512ce"
    "f5c29d65f2caf8fcf4910ae5709d8ab337f505f9c1be2d167ad425db58e8fc95489ce8e3b0be6b58"
    "8d4219b2c1bfe7587bf6b1e6aed33371";
}  // namespace kat

// Parses a hex constant; Bytes gives its minimal big-endian bytes, and KeyOf hashes those bytes as
// K = H(S) does.
BigNum Number(std::string_view hex) { return std::move(NumberFromString(hex).value()); }
std::string Bytes(std::string_view hex) { return BytesOf(Number(hex).get()); }
std::string KeyOf(std::string_view s) { return crypto::Sha256(Bytes(s)).value(); }

TEST(SrpKnownAnswers, ServerRoleWithTheFixedMultiplier) {
  // The chosen b replaces the random private exponent, so B, K, M and the proof are fully
  // determined.
  auto s = newSRPForTesting(Role::kServer, &Logon(), Number(kat::v).get(), Multiplier().get(),
                            Number(kat::b).get());
  ASSERT_TRUE(s.err.ok()) << s.err.Text();
  EXPECT_EQ(crypto::HexEncode(BytesOf(s.srp->EphemeralPublic())), kat::B);
  ASSERT_TRUE(s.srp->SetOthersPublic(Number(kat::A).get()).ok());
  EXPECT_EQ(crypto::HexEncode(s.srp->Key().value()), crypto::HexEncode(KeyOf(kat::S)));
  // The salt goes in as the minimal bytes of its hex text; its leading byte is nonzero, so no byte
  // is dropped.
  EXPECT_EQ(crypto::HexEncode(s.srp->M(Bytes(kat::salt), kat::identity).value()), kat::M);
  // The server role computes the expected client proof directly, since the client-role gate does
  // not apply to it.
  EXPECT_EQ(crypto::HexEncode(s.srp->ClientProof().value()), kat::proof);
  EXPECT_TRUE(s.srp->GoodClientProof(crypto::HexDecode(kat::proof).value()));
}

TEST(SrpKnownAnswers, ClientRoleWithTheFixedMultiplier) {
  // The chosen a replaces the random exponent; x is given directly in place of a password
  // derivation.
  auto c = newSRPForTesting(Role::kClient, &Logon(), Number(kat::x).get(), Multiplier().get(),
                            Number(kat::a).get());
  ASSERT_TRUE(c.err.ok()) << c.err.Text();
  EXPECT_EQ(crypto::HexEncode(BytesOf(c.srp->EphemeralPublic())), kat::A);
  ASSERT_TRUE(c.srp->SetOthersPublic(Number(kat::B).get()).ok());
  EXPECT_EQ(crypto::HexEncode(c.srp->Key().value()), crypto::HexEncode(KeyOf(kat::S)));
  EXPECT_EQ(crypto::HexEncode(c.srp->M(Bytes(kat::salt), kat::identity).value()), kat::M);
  // The client role gets the same proof through ClientProofToSend, since this protocol sends it
  // before the server's M.
  EXPECT_EQ(crypto::HexEncode(c.srp->ClientProofToSend().value()), kat::proof);
  // The client accepts the fixed M as the server's proof because it computed the same M itself.
  EXPECT_TRUE(c.srp->GoodServerProof(crypto::HexDecode(kat::M).value()));
}

// Without a given k both roles fall back to H(bytes(N) || bytes(g)); RFC 5054's padded form
// H(N || PAD(g)) would give another B and S.
TEST(SrpKnownAnswers, FallbackMultiplierInBothRoles) {
  // A null multiplier makes the server compute k from the group, which gives a different B and S
  // than the fixed multiplier.
  auto s = newSRPForTesting(Role::kServer, &Logon(), Number(kat::v).get(), nullptr,
                            Number(kat::b).get());
  ASSERT_TRUE(s.err.ok()) << s.err.Text();
  EXPECT_EQ(crypto::HexEncode(BytesOf(s.srp->EphemeralPublic())), kat::fallbackB);
  ASSERT_TRUE(s.srp->SetOthersPublic(Number(kat::A).get()).ok());
  EXPECT_EQ(crypto::HexEncode(s.srp->Key().value()), crypto::HexEncode(KeyOf(kat::fallbackS)));

  auto c = newSRPForTesting(Role::kClient, &Logon(), Number(kat::x).get(), nullptr,
                            Number(kat::a).get());
  // The client is given the fallback B and, with its own fallback k, reaches the same S as the
  // server.
  ASSERT_TRUE(c.srp->SetOthersPublic(Number(kat::fallbackB).get()).ok());
  EXPECT_EQ(crypto::HexEncode(c.srp->Key().value()), crypto::HexEncode(KeyOf(kat::fallbackS)));
}

}  // namespace
}  // namespace orra::logon::srp
