#include "logon/client/signin.h"

#include "base/text.h"
#include "crypto/pbkdf2.h"
#include "crypto/secure_memory.h"
#include "logon/protocol/handshake_records.h"
#include "logon/protocol/srp_client.h"

namespace orra::logon {

namespace {

// Sends one bare record and reads the answer record.
template <typename Answer, typename Req>
base::Result<Answer> exchange(Client& client, const Req& request) {
  ORRA_RETURN_IF_ERROR(client.Write(base::json::Encode(request)));
  ORRA_ASSIGN_OR_RETURN(std::optional<std::string> message, client.Read());
  if (!message) return base::Fail(base::Error::New("the agent closed the connection"));
  return base::json::Decode<Answer>(*message);
}

SignInOutcome refused(int step, const ResponseWithError& answer) {
  return SignInOutcome{false, step, answer.error.code, answer.error.reason, ""};
}

}  // namespace

base::Result<SignInOutcome> SignIn(Client& client, std::string_view username,
                                   std::string_view password, const SignInOptions& options) {
  ORRA_ASSIGN_OR_RETURN(
      std::string first,
      client.Call("auth", base::json::Raw{base::json::Encode(authRequest{std::string(username)})}));
  ORRA_ASSIGN_OR_RETURN(authResponse auth, base::json::Decode<authResponse>(first),
                        "the agent's first answer: {}");
  if (!auth.success) return refused(1, auth);

  auto salt = FromBytes64(auth.s_base64);
  base::Result<std::string> x =
      salt ? crypto::PasswordX(auth.hash_type, auth.hash_meta, password, *salt)
           : base::Result<std::string>(base::Fail(salt.error()));
  if (!x) {
    // Give the handshake up so the connection can be used again: the agent refuses a missing A.
    auto answer = exchange<exchangePartialKeyResponse>(client, exchangePartialKeyRequest{});
    if (!answer) return base::Fail(answer.error());
    return base::Fail(base::Wrapf(x.error(), "cannot derive the password key for {}: {}",
                                  base::Quote(auth.hash_type), x.error()));
  }
  srp::BigNum xn = srp::BigNumFromBytes(*x);
  crypto::Wipe(*x);
  SrpClient srp(xn.get());

  ORRA_ASSIGN_OR_RETURN(exchangePartialKeyResponse partial,
                        exchange<exchangePartialKeyResponse>(
                            client, exchangePartialKeyRequest{ToBytes64(srp.PublicA())}));
  if (!partial.success) return refused(2, partial);

  ORRA_ASSIGN_OR_RETURN(std::string publicB, FromBytes64(partial.B_base64));
  auto proof = srp.Proof(publicB, *salt, auth.user_id);
  // A B the client cannot use still needs an answer: an empty proof ends the handshake at
  // step 3 on the agent's side.
  challengeKeyRequest challenge{proof ? ToBytes64(*proof) : Bytes64()};
  ORRA_ASSIGN_OR_RETURN(challengeKeyResponse answered,
                        exchange<challengeKeyResponse>(client, challenge));
  // The agent's refusal says more than our own trouble with its B (a verifier of 0 gives none).
  if (!answered.success) return refused(3, answered);
  if (!proof) return base::Fail(proof.error());

  ORRA_ASSIGN_OR_RETURN(std::string serverM, FromBytes64(answered.server_M_base64));
  const bool accepted = srp.CheckServer(serverM) && !options.reject_server_proof;
  ORRA_ASSIGN_OR_RETURN(doubleCheckResponse last,
                        exchange<doubleCheckResponse>(client, doubleCheckRequest{accepted}));
  if (!last.success) return refused(4, last);
  if (!accepted) {
    // The agent took our verdict; a server that answers success to a refusal is no agent.
    return base::Fail(base::Error::New("the agent's proof was refused"));
  }
  ORRA_ASSIGN_OR_RETURN(std::string key, srp.Key());
  base::Error err = client.AddKey(key);
  crypto::Wipe(key);
  ORRA_RETURN_IF_ERROR(err);
  return SignInOutcome{true, 4, 0, "", auth.user_id};
}

}  // namespace orra::logon
