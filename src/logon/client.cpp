/*
 * Holds the client end of a logon connection and the client's SRP arithmetic. Dial connects and
 * refuses any peer whose uid is not in the given set, then builds a Client whose framed channel
 * feeds a stage pipe. Call writes one request envelope and reads one answer through that pipe, and
 * AddKey appends an encryption stage to it. SrpClient makes A from x, then turns the server's B,
 * the salt and the identity into the proof to send.
 */
#include "logon/client.h"

#include "crypto/secure_memory.h"
#include "logon/crypto.h"
#include "logon/envelope.h"
#include "logon/srp/multiplier.h"

namespace orra::logon {

const base::Error& ErrUntrustedServer() {
  static const base::Error err = base::Error::New("the server is not the agent");
  return err;
}

base::Result<std::unique_ptr<Client>> Client::Dial(const std::string& path,
                                                   std::chrono::milliseconds timeout,
                                                   const std::set<uid_t>& trustedServers) {
  auto connection = platform::DialLocal(path, timeout);
  if (!connection) return base::Fail(connection.error());
  const uid_t server = (*connection)->PeerUid();
  // The uid is checked before a single byte is written, and the socket is closed so that the
  // server sees only a hang-up.
  if (!trustedServers.contains(server)) {
    (*connection)->Close();
    return base::Fail(base::Wrapf(ErrUntrustedServer(),
                                  "{}: {} (it runs as uid {}, which is not trusted)", path,
                                  ErrUntrustedServer(), server));
  }
  return std::unique_ptr<Client>(new Client(std::move(*connection)));
}

Client::Client(std::unique_ptr<platform::LocalConnection> connection)
    : connection_(std::move(connection)),
      base_(*connection_, std::string(kDelimiter), std::stop_token()),
      pipe_(base_) {}

base::Result<std::string> Client::Call(std::string_view action, const base::json::Raw& data) {
  ORRA_RETURN_IF_ERROR(Write(base::json::Encode(Request{std::string(action), data})));
  auto answer = Read();
  if (!answer) return base::Fail(answer.error());
  // An empty optional from Read means the stream closed, which Call reports as an error rather
  // than as an empty answer.
  if (!*answer) return base::Fail(base::Error::New("the server closed the connection"));
  return std::move(**answer);
}

base::Error Client::AddKey(std::string_view key) {
  auto stage = NewEncryptedChannel(key);
  if (!stage) return stage.error();
  pipe_.AddPipe(std::move(*stage));
  return {};
}

SrpClient::SrpClient(const BIGNUM* x) {
  // A fixed constant: failing to read it is a broken build.
  auto k = srp::NumberFromString(srp::srpMultiplier);
  if (!k) std::abort();
  srp_ = srp::newSRP(srp::Role::kClient, srp::srpGroup(srp::kLogonGroup), x, k->get()).srp;
}

std::string SrpClient::PublicA() { return srp::BytesOf(srp_->EphemeralPublic()); }

base::Result<std::string> SrpClient::Proof(std::string_view publicB, std::string_view salt,
                                           std::string_view identity) {
  // Proof sets B, then computes K, then M, stopping at the first failure; only the client proof
  // leaves this method.
  srp::BigNum b = srp::BigNumFromBytes(publicB);
  if (base::Error err = srp_->SetOthersPublic(b.get()); err.failed()) return base::Fail(err);
  auto key = srp_->Key();
  if (!key) return base::Fail(key.error());
  crypto::Wipe(*key);  // only its computation was needed here
  if (auto m = srp_->M(salt, identity); !m) return base::Fail(m.error());
  return srp_->ClientProofToSend();
}

}  // namespace orra::logon
