#include "password_verifier.h"

#include <gtest/gtest.h>

#include "base/testing/error_matchers.h"
#include "crypto/pbkdf2.h"
#include "logon/protocol/srp/multiplier.h"
#include "logon/protocol/srp/srp.h"

namespace orra::cloudsim {
namespace {

using ::orra::base::testing::IsOk;

namespace srp = logon::srp;

// Runs the logon handshake's SRP exchange: the client derives x from the typed password and
// the server uses the stored verifier. True when both reach the same K and the proofs check.
bool ExchangeSucceeds(const PasswordVerifier& stored, const std::string& typed) {
  const srp::Group* group = srp::srpGroup(srp::kLogonGroup);
  srp::BigNum k = std::move(*srp::NumberFromString(srp::srpMultiplier));
  srp::BigNum v = std::move(*srp::NumberFromString(stored.verifier_hex));
  srp::BigNum salt_number = std::move(*srp::NumberFromString(stored.salt_hex));
  const std::string salt = srp::BytesOf(salt_number.get());
  auto x = crypto::PasswordX(stored.hash_type, stored.hash_meta, typed, salt);
  EXPECT_TRUE(x);
  srp::BigNum xn = srp::BigNumFromBytes(*x);

  auto server = srp::newSRP(srp::Role::kServer, group, v.get(), k.get()).srp;
  auto client = srp::newSRP(srp::Role::kClient, group, xn.get(), k.get()).srp;
  EXPECT_THAT(server->SetOthersPublic(client->EphemeralPublic()), IsOk());
  EXPECT_THAT(client->SetOthersPublic(server->EphemeralPublic()), IsOk());
  auto server_key = server->Key();
  auto client_key = client->Key();
  if (!server_key || !client_key) return false;
  EXPECT_TRUE(server->M(salt, "u-1"));
  EXPECT_TRUE(client->M(salt, "u-1"));
  auto proof = client->ClientProofToSend();
  return proof && server->GoodClientProof(*proof) && *server_key == *client_key;
}

TEST(PasswordVerifierTest, RightPasswordCompletesTheLogonExchangeWrongOneDoesNot) {
  auto stored = MakePasswordVerifier("correct horse", 1000);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->hash_type, "pbkdf2-sha256");
  EXPECT_EQ(stored->hash_meta, R"({"iterations":1000})");
  EXPECT_EQ(stored->salt_hex.size(), 32u);  // 16 bytes, no leading zero byte
  EXPECT_TRUE(ExchangeSucceeds(*stored, "correct horse"));
  EXPECT_FALSE(ExchangeSucceeds(*stored, "correct horsf"));
  // A new salt each time: the same password never gives the same record.
  EXPECT_NE(MakePasswordVerifier("correct horse", 1000)->verifier_hex, stored->verifier_hex);
}

}  // namespace
}  // namespace orra::cloudsim
