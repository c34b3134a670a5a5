/*
 * Tests the SRP exchange by running the server and client roles against each other and by
 * recomputing the server's values by hand with OpenSSL big-number calls. The define comes before
 * every include so that OpenSSL's deprecated SRP API, used here only to fetch the published
 * groups, compiles. Verifier builds v = g^x mod N from a random x. RunExchange creates both roles
 * with newSRP and hands each the other's ephemeral public value, and every later Key, M and proof
 * call depends on that step. Other tests cover refused public values and the bad state they leave,
 * private exponent lengths, caching, early-call errors and the hex and byte conversions.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "logon/srp/srp.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/srp.h>

#include <string>

#include "base/testing/error_matchers.h"
#include "logon/client.h"
#include "logon/srp/multiplier.h"

namespace orra::logon::srp {
namespace {

using ::orra::base::testing::IsOk;

// Returns the 32 raw digest bytes, not hex, so results can be concatenated and compared with the
// module's own hashes.
std::string Sha256(const std::string& data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Returns n bytes from RAND_bytes as a string. With n of 0 it returns an empty string.
std::string RandomBytes(int n) {
  std::string out(static_cast<size_t>(n), '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), n);
  return out;
}

// Parses the k multiplier from its hex text. Tests that pass nullptr for k instead leave the
// choice to newSRP.
BigNum Multiplier() { return std::move(*NumberFromString(srpMultiplier)); }

// The group numbered kLogonGroup, dereferenced without a check.
const Group& Logon() { return *srpGroup(kLogonGroup); }

// v = g^x mod N
BigNum Verifier(const Group& group, const BIGNUM* x) {
  BigNum v = NewBigNum();
  // The context is scratch space for BN_mod_exp and is freed as soon as the single call returns.
  BN_CTX* ctx = BN_CTX_new();
  BN_mod_exp(v.get(), group.g.get(), x, group.n.get(), ctx);
  BN_CTX_free(ctx);
  return v;
}

// Returns a new copy of a multiplied by a word, for example Times(N, 2) = 2N. These multiples of N
// are values that IsPublicValid must refuse.
BigNum Times(const BIGNUM* a, BN_ULONG w) {
  BigNum r(BN_dup(a));
  BN_mul_word(r.get(), w);
  return r;
}

// The published moduli are safe primes; IsPublicValid relies on that.
TEST(SrpGroups, AreTheRfc5054Groups) {
  // Holds the group number srpGroup takes, the id OpenSSL's default table uses, and the expected
  // Label and ExponentSize.
  struct Case {
    int number;
    const char* id;
    const char* label;
    int exponentSize;
  };
  for (const Case& c : {Case{3, "2048", "5054A2048", 27}, Case{4, "3072", "5054A3072", 32},
                        Case{5, "4096", "5054A4096", 38}, Case{6, "6144", "5054A6144", 43},
                        Case{7, "8192", "5054A8192", 48}}) {
    SCOPED_TRACE(c.number);
    const Group* group = srpGroup(c.number);
    ASSERT_NE(group, nullptr);
    // Looks up OpenSSL's own N and g for this id. BN_cmp returns 0 only when the two numbers are
    // equal.
    const SRP_gN* published = SRP_get_default_gN(c.id);
    EXPECT_EQ(BN_cmp(group->n.get(), published->N), 0);
    EXPECT_EQ(BN_cmp(group->g.get(), published->g), 0);
    EXPECT_EQ(group->Label, c.label);
    EXPECT_EQ(group->ExponentSize, c.exponentSize);
  }
  // Groups 1 and 2 are not served, and exactly the five groups 3 to 7 are listed.
  EXPECT_EQ(srpGroup(1), nullptr);
  EXPECT_EQ(srpGroup(2), nullptr);
  EXPECT_EQ(srpGroups().size(), 5u);
}

// Both roles through the whole exchange, as the handshake runs it.
struct Exchange {
  // Each unique_ptr owns one role. Both live as long as the Exchange.
  std::unique_ptr<SRP> server;
  std::unique_ptr<SRP> client;
};

Exchange RunExchange(const Group& group, const BIGNUM* x, const BIGNUM* serverV, const BIGNUM* k) {
  // The server role is given the verifier v, the client role the secret x. The err half of each
  // newSRP result is dropped here.
  Exchange e{newSRP(Role::kServer, &group, serverV, k).srp,
             newSRP(Role::kClient, &group, x, k).srp};
  // Each side receives the other's ephemeral public value, A for the server and B for the client,
  // before any key can be derived.
  EXPECT_THAT(e.server->SetOthersPublic(e.client->EphemeralPublic()), IsOk());
  EXPECT_THAT(e.client->SetOthersPublic(e.server->EphemeralPublic()), IsOk());
  return e;
}

TEST(Srp, ClientAndServerAgreeOverManyUsersAndSalts) {
  const BigNum k = Multiplier();
  // Each round uses a fresh x, v and id. The salt length 1 + i % 16 runs through 1 to 16 bytes;
  // for example, i = 17 gives 2 bytes.
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i);
    const BigNum x = BigNumFromBytes(RandomBytes(32));
    const BigNum v = Verifier(Logon(), x.get());
    const std::string salt = RandomBytes(1 + i % 16);
    const std::string id = "user-" + std::to_string(i) + "@example.com";
    Exchange e = RunExchange(Logon(), x.get(), v.get(), k.get());

    auto serverKey = e.server->Key();
    auto clientKey = e.client->Key();
    ASSERT_TRUE(serverKey && clientKey);
    // 32 bytes is a single SHA-256 digest.
    EXPECT_EQ(serverKey->size(), 32u);
    EXPECT_EQ(*serverKey, *clientKey);
    // Both sides must pass the same salt and id, or their M values differ.
    auto serverM = e.server->M(salt, id);
    auto clientM = e.client->M(salt, id);
    ASSERT_TRUE(serverM && clientM);
    EXPECT_EQ(*serverM, *clientM);
    // The client's proof is checked by the server. The server's M is what the client checks with
    // GoodServerProof.
    auto proof = e.client->ClientProofToSend();
    ASSERT_TRUE(proof);
    EXPECT_TRUE(e.server->GoodClientProof(*proof));
    EXPECT_TRUE(e.client->GoodServerProof(*serverM));
  }
}

TEST(Srp, OtherGroupsAndTheDefaultMultiplierAgreeToo) {
  // Groups 4 and 5 with a null k, so newSRP picks the multiplier itself.
  for (int number : {4, 5}) {
    SCOPED_TRACE(number);
    const Group& group = *srpGroup(number);
    const BigNum x = BigNumFromBytes(RandomBytes(32));
    const BigNum v = Verifier(group, x.get());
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
  // The client derives its key from a different x than the one v was made from, so the two
  // premasters differ.
  Exchange e = RunExchange(Logon(), wrong.get(), v.get(), k.get());
  ASSERT_TRUE(e.server->Key() && e.client->Key());
  EXPECT_NE(*e.server->Key(), *e.client->Key());
  auto serverM = e.server->M("salt", "id");
  // The client's M has to exist before ClientProofToSend can give a proof.
  ASSERT_TRUE(e.client->M("salt", "id"));
  EXPECT_FALSE(e.server->GoodClientProof(*e.client->ClientProofToSend()));
  EXPECT_FALSE(e.client->GoodServerProof(*serverM));
}

TEST(Srp, SrpClientHelperCompletesAnExchangeWithTheServerRole) {
  const BigNum k = Multiplier();
  const BigNum x = BigNumFromBytes(RandomBytes(32));
  const BigNum v = Verifier(Logon(), x.get());
  // SrpClient takes only x and works on byte strings: PublicA, Proof(B, salt, id), CheckServer and
  // Key.
  SrpClient client(x.get());
  auto server = newSRP(Role::kServer, &Logon(), v.get(), k.get()).srp;
  // A crosses as minimal big-endian bytes and is turned back into a number for the server.
  ASSERT_THAT(server->SetOthersPublic(BigNumFromBytes(client.PublicA()).get()), IsOk());
  const std::string b = BytesOf(server->EphemeralPublic());
  // The salt and id must be the same ones the server passes to M below.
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
  // The leading 0x01 keeps the first byte non-zero, so the minimal encoding of a is exactly these
  // 13 bytes.
  const std::string aBytes = "\x01" + RandomBytes(12);  // 13 bytes, far below N's 256
  const BigNum a = BigNumFromBytes(aBytes);
  // The explicit length keeps the embedded NUL and the byte after it.
  const std::string salt("\x05\x00\x07", 3);
  const std::string id = "0123-user";

  auto s = newSRP(Role::kServer, &group, v.get(), k.get()).srp;
  ASSERT_THAT(s->SetOthersPublic(a.get()), IsOk());
  const std::string bBytes = BytesOf(s->EphemeralPublic());
  auto key = s->Key();
  ASSERT_TRUE(key);

  BN_CTX* ctx = BN_CTX_new();
  // u = H(A || B), built from the minimal encodings of both values.
  const BigNum u = BigNumFromBytes(Sha256(aBytes + bBytes));
  BigNum t = NewBigNum();
  BigNum premaster = NewBigNum();
  // These steps build premaster = (A * v^u)^b mod N, with b read back through ephemeralPrivate.
  BN_mod_exp(t.get(), v.get(), u.get(), group.n.get(), ctx);
  BN_mod_mul(t.get(), t.get(), a.get(), group.n.get(), ctx);
  BN_mod_exp(premaster.get(), t.get(), s->ephemeralPrivate(), group.n.get(), ctx);
  BN_CTX_free(ctx);
  // K is the SHA-256 of the minimal bytes of the premaster.
  const std::string wantKey = Sha256(BytesOf(premaster.get()));
  EXPECT_EQ(*key, wantKey);

  // g of this group is the single byte 2. H(N) and H(g) are XORed byte by byte.
  const std::string hN = Sha256(BytesOf(group.n.get()));
  const std::string hg = Sha256(std::string(1, '\x02'));
  std::string x(32, '\0');
  for (size_t i = 0; i < 32; ++i) x[i] = hN[i] ^ hg[i];
  // M = H(H(H(N) xor H(g)) || H(id) || salt || A || B || K), with no padding of A, B or the salt.
  const std::string wantM = Sha256(Sha256(x) + Sha256(id) + salt + aBytes + bBytes + wantKey);
  EXPECT_EQ(*s->M(salt, id), wantM);

  // The client proof the server accepts is H(A || M || K).
  EXPECT_TRUE(s->GoodClientProof(Sha256(aBytes + wantM + wantKey)));
  // A left-padded with zeros to N's 256 bytes hashes differently, so the server must be hashing
  // the minimal form.
  const std::string widenedA = std::string(256 - aBytes.size(), '\0') + aBytes;
  EXPECT_FALSE(s->GoodClientProof(Sha256(widenedA + wantM + wantKey)));
}

TEST(Srp, RefusedPublicValuesSetTheBadState) {
  const Group& group = Logon();
  const BIGNUM* n = group.n.get();
  BigNum zero = NewBigNum();
  BigNum big = NewBigNum();
  BN_CTX* ctx = BN_CTX_new();
  // The square is built with its own context, freed right away.
  BN_sqr(big.get(), n, ctx);  // N^2 shares the factor N
  BN_CTX_free(ctx);
  struct Case {
    const char* name;
    const BIGNUM* value;
  };
  // 2N and 7919N are further multiples of N that must be refused alongside 0, N and N^2.
  const BigNum n2 = Times(n, 2);
  const BigNum n7 = Times(n, 7919);
  // Both roles must refuse the same values.
  for (Role role : {Role::kServer, Role::kClient}) {
    for (const Case& c : {Case{"0", zero.get()}, Case{"N", n}, Case{"2N", n2.get()},
                          Case{"7919N", n7.get()}, Case{"N^2", big.get()}}) {
      SCOPED_TRACE(std::string(c.name) + (role == Role::kServer ? " server" : " client"));
      const BigNum v = Verifier(group, BigNumFromBytes(RandomBytes(32)).get());
      auto s = newSRP(role, &group, v.get(), Multiplier().get()).srp;
      // Refusal leaves a single error text and a bad state. After that, Key fails with its own
      // fixed text.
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
  // The verifier for x = 7 uses the one-byte value "\x07".
  auto s = newSRP(Role::kServer, &Logon(), Verifier(Logon(), BigNumFromBytes("\x07").get()).get(),
                  Multiplier().get())
               .srp;
  // A is zero, which is refused and puts the server in the bad state.
  ASSERT_TRUE(s->SetOthersPublic(NewBigNum().get()).failed());
  BigNum good = BigNumFromBytes("\x02\x03");
  // The later value 0x0203 is itself accepted, yet the bad state is not cleared.
  EXPECT_THAT(s->SetOthersPublic(good.get()), IsOk());
  EXPECT_TRUE(s->badState());
  EXPECT_EQ(s->Key().error().Text(), "we've got bad data");
}

TEST(Srp, PrivateExponentLength) {
  struct Case {
    int group;
    int bytes;
  };
  // The expected maximum byte length of the private exponent for each group.
  for (const Case& c : {Case{3, 32}, Case{4, 32}, Case{5, 38}, Case{6, 43}, Case{7, 48}}) {
    SCOPED_TRACE(c.group);
    int longest = 0;
    for (int i = 0; i < 6; ++i) {
      // A client with x = 1 and the default k; only its private exponent is read.
      auto s = newSRP(Role::kClient, srpGroup(c.group), BigNumFromBytes("\x01").get(), nullptr).srp;
      // BN_num_bytes drops leading zero bytes, so a single draw can come out shorter. Taking the
      // longest of six draws removes that chance.
      longest = std::max(longest, BN_num_bytes(s->ephemeralPrivate()));
    }
    // Six draws all starting with a zero byte would take luck of 2^-48.
    EXPECT_EQ(longest, c.bytes);
  }
}

TEST(Srp, KeyMAndProofAreComputedOnce) {
  const BigNum x = BigNumFromBytes(RandomBytes(32));
  const BigNum v = Verifier(Logon(), x.get());
  // RunExchange calls no Key, M or proof, so the first call of each here computes the value.
  Exchange e = RunExchange(Logon(), x.get(), v.get(), Multiplier().get());
  auto key = e.server->Key();
  ASSERT_TRUE(key);
  EXPECT_EQ(*e.server->Key(), *key);
  auto m = e.server->M("salt-1", "id-1");
  ASSERT_TRUE(m);
  // The second call passes a different salt and id yet returns the first M, so M is computed once
  // and kept.
  EXPECT_EQ(*e.server->M("salt-2", "id-2"), *m);
  auto proof = e.server->ClientProof();
  ASSERT_TRUE(proof);
  EXPECT_EQ(*e.server->ClientProof(), *proof);
}

TEST(Srp, ProofsAreRefusedBeforeTheirInputsAndOnLengthMismatch) {
  const BigNum x = BigNumFromBytes(RandomBytes(32));
  const BigNum v = Verifier(Logon(), x.get());
  Exchange e = RunExchange(Logon(), x.get(), v.get(), Multiplier().get());
  // Right after the exchange no Key has been made yet, so M is refused.
  EXPECT_EQ(e.server->M("s", "i").error().Text(),
            "don't try to prove anything before you have the key");
  EXPECT_EQ(e.server->ClientProof().error().Text(),
            "not enough pieces in place to construct client proof");
  // The client role keeps RFC 2945's order for ClientProof.
  EXPECT_EQ(e.client->ClientProof().error().Text(),
            "don't construct client proof until server is proved");

  ASSERT_TRUE(e.server->Key() && e.client->Key());
  ASSERT_TRUE(e.server->M("s", "i") && e.client->M("s", "i"));
  const std::string proof = *e.client->ClientProofToSend();
  // A proof one byte short (31) or one byte long (33) is refused. The exact 32 bytes pass.
  EXPECT_FALSE(e.server->GoodClientProof(proof.substr(0, 31)));
  EXPECT_FALSE(e.server->GoodClientProof(proof + '\0'));
  EXPECT_TRUE(e.server->GoodClientProof(proof));
}

TEST(Srp, CreationAndKeyErrors) {
  const BigNum k = Multiplier();
  const BigNum zero = NewBigNum();
  // A null group is refused for both roles before anything else is read.
  EXPECT_EQ(newSRP(Role::kServer, nullptr, k.get(), k.get()).err.Text(), "group not set");
  EXPECT_EQ(newSRP(Role::kClient, nullptr, k.get(), nullptr).err.Text(), "group not set");

  // A verifier of 0: no B, and K cannot be made once A has arrived.
  auto created = newSRP(Role::kServer, &Logon(), zero.get(), k.get());
  // Creation reports the error but still returns an object, whose B is left at zero.
  EXPECT_EQ(created.err.Text(), "v must be known before B can be calculated");
  EXPECT_TRUE(BN_is_zero(created.srp->EphemeralPublic()));
  // A = 5 is accepted, and Key then fails because u needs both A and B.
  ASSERT_THAT(created.srp->SetOthersPublic(BigNumFromBytes("\x05").get()), IsOk());
  EXPECT_EQ(created.srp->Key().error().Text(),
            "failed to calculate u: both A and B must be known to calculate u");
}

TEST(Srp, NumberFromString) {
  struct Case {
    const char* text;
    const char* hex;  // nullptr: refused
  };
  // Spaces are ignored anywhere and a lowercase "0x" prefix is optional. An empty string, a bare
  // prefix, a sign, "0X" or a non-hex digit is refused.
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
    EXPECT_STREQ(hex, c.hex);
    OPENSSL_free(hex);
  }
  // 0x0A0B = 10 * 256 + 11 = 2571.
  EXPECT_EQ(BN_get_word(NumberFromString("0x0A 0B")->get()), 2571u);
  EXPECT_EQ(std::string(srpMultiplier).size(), 63u);
}

TEST(Srp, BytesOfIsMinimal) {
  // Zero encodes as the empty string, and leading zero bytes are dropped: 00 00 02 becomes 02.
  EXPECT_EQ(BytesOf(NewBigNum().get()), "");
  EXPECT_EQ(BytesOf(BigNumFromBytes(std::string("\x00\x00\x02", 3)).get()), "\x02");
}

}  // namespace
}  // namespace orra::logon::srp
