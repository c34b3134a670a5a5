/*
 * Runs the agent's side of the four-step SRP sign-in over one channel. srpHandshake chains the
 * steps in a fixed order. syncData decodes the auth request, finds the user and sends the salt and
 * password scheme. exchangePartialKey reads A and sends B, challengeKey checks the client's proof
 * and sends the server's, and doubleCheck reads the client's verdict. Each step function writes a
 * failed response before it returns an error, so a failing step still answers its request, and one
 * SRP state carries A, B and K across the steps.
 */
#include "logon/handshake.h"

#include "cloud_signin/errors.h"
#include "core/config.h"
#include "core/config_seconds.h"
#include "crypto/secure_memory.h"
#include "logon/error_codes.h"
#include "logon/protocol/ipc_log.h"
#include "logon/protocol/srp/multiplier.h"

namespace orra::logon {

void setUserStatusError(ResponseWithError& response, std::string_view status) {
  if (status == "Disabled") {
    response.SetErrorCode(kCodeUserDisabled, "user disabled");
  } else if (status == "Staged") {
    response.SetErrorCode(kCodeUserStaged, "user staged");
  } else if (status == "PasswordPending") {
    response.SetErrorCode(kCodePasswordPending, "user password pending");
  } else if (status == "PasswordExpired") {
    response.SetErrorCode(kCodePasswordExpired, "user password expired");
  } else {
    // An unmatched status still refuses, with the text in the reason: "Locked" gives
    // kCodeUnknownStatus and "unknown user status (Locked)".
    response.SetErrorCode(kCodeUnknownStatus, fmt::format("unknown user status ({})", status));
  }
}

// Does two lookups: the username gives a row whose UserID keys the verifier record, and the first
// failure is logged and returned.
base::Result<accounts::UserCtx> getUserInfo(vault::db::randomDb& random,
                                            vault::db::verifierDb& verifier,
                                            const std::string& username) {
  ORRA_INFO(IpcLog(), "getUserInfo: {}", username);
  auto row = random.GetUser("", username);
  if (!row) {
    ORRA_INFO(IpcLog(), "GetUser: {}", row.error());
    return base::Fail(row.error());
  }
  auto record = verifier.GetByUserID(row->UserID);
  if (!record) {
    ORRA_INFO(IpcLog(), "GetByUserID ({})", record.error());
    return base::Fail(record.error());
  }
  const vault::db::VerifierDbUserCtx& r = *record;
  // Fields are passed by position, so this list must follow the member order of UserCtx.
  return accounts::UserCtx{r.UserID,      r.Username,  r.DisplayName, r.HashType, r.HashMeta,
                           r.SrpVerifier, r.SrpSalt,   r.UserStatus,  r.UID,      r.GID,
                           r.TOTPKey,     r.Privilege, r.Version};
}

namespace {

// A number of a stored record read base 16; text that is no number reads as 0, which the later
// steps refuse.
srp::BigNum numberOrZero(std::string_view text) {
  auto n = srp::NumberFromString(text);
  return n ? std::move(*n) : srp::NewBigNum();
}

// Wipes the copies of K a step leaves on the heap.
struct WipeOnExit {
  std::string& secret;
  // The guard holds a reference, so the string must outlive it; the guard wipes the string on
  // every return path.
  ~WipeOnExit() { crypto::Wipe(secret); }
};

}  // namespace

base::Result<accounts::UserCtx> Handshake::lookUp(const std::string& username) {
  // The reserved names never reach the cloud, whatever their letter case. Nor does the name of
  // a system account: a directory user named root must not become root.
  if (accounts::SameUsername(username, accounts::kGuestAccount) ||
      accounts::SameUsername(username, accounts::kServiceAccount) || is_system_account_(username)) {
    // This error maps to kCodeUserForbidden in the answer, the same code as a refusal by the
    // cloud.
    return base::Fail(cloud_signin::ErrUserForbidden());
  }
  // Zero or less would time every online sign-in out at once.
  const int64_t seconds =
      core::GetSecondsConfig(core::kConfigLoginTimeout, kDefaultLoginTimeout, 1);
  // The result, user or error, goes back unchanged; syncData decides on any fallback.
  return login_manager_.Request(username, std::chrono::seconds(seconds));
}

base::Result<accounts::UserCtx> Handshake::syncData(const base::json::Raw& data,
                                                    IChannel& channel) {
  ORRA_INFO(IpcLog(), "srp: sync data");
  authResponse response;
  authRequest request;
  if (base::Error err = base::json::Decode(data.text, request); err.failed()) {
    ORRA_ERROR(IpcLog(), "Fail to parse auth request ({}, {})", err, data.text);
    response.SetErrorCode(kCodeInvalidRequest, "parse request failed");
    responseClient(response, channel);
    return base::Fail(err);
  }
  auto user = lookUp(request.username);
  if (!user) {
    const base::Error err = user.error();
    // Only a timeout, and only once the verifier database is flagged ready, falls back to the
    // local lookup; a forbidden or any other error is answered at once.
    if (err.Is(cloud_signin::ErrLoginRequestTimeout()) && flags_.Get(core::FlagVerifierDbReady)) {
      ORRA_INFO(IpcLog(), "fallback to get db user data");
      user = local_lookup_(request.username);
      if (!user) {
        ORRA_WARN(IpcLog(), "login request failed with db ({})", user.error());
        // The answer's code comes from the cloud's timeout and not from the database error, so the
        // client sees kCodeLoginTimeout.
        response.SetErrorCode(ErrorCodeOf(err), "request server failed");
        responseClient(response, channel);
        return base::Fail(err);
      }
    } else {
      ORRA_WARN(IpcLog(), "login request failed ({})", err);
      response.SetErrorCode(ErrorCodeOf(err), "request server failed");
      responseClient(response, channel);
      return base::Fail(err);
    }
  }
  // A user who is found but not active is refused with a status code; for example, "Staged" gives
  // kCodeUserStaged.
  if (user->UserStatus != accounts::UserCtx::kStatusActive) {
    base::Error err = base::Errorf("user disabled ({})", request.username);
    ORRA_INFO(IpcLog(), "{}", err);
    setUserStatusError(response, user->UserStatus);
    responseClient(response, channel);
    return base::Fail(err);
  }
  response.success = true;
  // The stored salt is base-16 text sent as the bytes of that number, the same conversion
  // challengeKey uses, so both sides feed the same salt into M; unreadable text becomes 0.
  response.s_base64 = ToBytes64(srp::BytesOf(numberOrZero(user->SrpSalt).get()));
  response.user_id = user->UserID;
  response.hash_type = user->HashType;
  response.hash_meta = user->HashMeta;
  responseClient(response, channel);
  return user;
}

base::Error Handshake::exchangePartialKey(srp::SRP& srp, IChannel& channel) {
  ORRA_INFO(IpcLog(), "srp: exchange partial key");
  exchangePartialKeyResponse response;
  auto message = channel.Read();
  base::Error err;
  if (!message || !*message) {
    // A closed stream becomes its own error, which ErrorCodeOf maps to kCodeOther.
    err = message ? base::Error::New("the client closed the connection") : message.error();
    ORRA_ERROR(IpcLog(), "Failed to read key request ({})", err);
    response.SetErrorCode(ErrorCodeOf(err), "read request failed");
    responseClient(response, channel);
    return err;
  }
  exchangePartialKeyRequest request;
  base::Result<std::string> a = std::string();
  // JSON and base64 errors both land in err, so one branch answers either failure as an invalid
  // request.
  err = base::json::Decode(**message, request);
  if (err.ok()) {
    a = FromBytes64(request.A_base64);
    if (!a) err = a.error();
  }
  if (err.failed()) {
    ORRA_ERROR(IpcLog(), "Failed to parse key request ({}, {})", err, **message);
    response.SetErrorCode(kCodeInvalidRequest, "parse request failed");
    responseClient(response, channel);
    return err;
  }
  const srp::BigNum publicA = srp::BigNumFromBytes(*a);
  // Any decoded A, an empty one included, reaches SetOthersPublic, and its error is the only check
  // made on A here.
  if (err = srp.SetOthersPublic(publicA.get()); err.failed()) {
    ORRA_ERROR(IpcLog(), "Failed to set other key ({})", err);
    response.SetErrorCode(ErrorCodeOf(err), "set partial key failed");
    responseClient(response, channel);
    return err;
  }
  response.success = true;
  response.B_base64 = ToBytes64(srp::BytesOf(srp.EphemeralPublic()));
  responseClient(response, channel);
  return {};
}

namespace {

// Reads and parses the request of step 3 or 4; answers `response` itself on failure.
template <typename Req, typename Resp>
base::Result<Req> readStep(IChannel& channel, Resp& response) {
  // A read error and a closed stream both answer "read request failed" with ErrorCodeOf's code,
  // while a body that does not decode answers kCodeInvalidRequest.
  auto message = channel.Read();
  if (!message || !*message) {
    base::Error err =
        message ? base::Error::New("the client closed the connection") : message.error();
    ORRA_ERROR(IpcLog(), "Fail to read challenge request failed ({})", err);
    response.SetErrorCode(ErrorCodeOf(err), "read request failed");
    responseClient(response, channel);
    return base::Fail(err);
  }
  Req request;
  if (base::Error err = base::json::Decode(**message, request); err.failed()) {
    ORRA_ERROR(IpcLog(), "Fail to parse challenge request ({})", err);
    response.SetErrorCode(kCodeInvalidRequest, "parse request failed");
    responseClient(response, channel);
    return base::Fail(err);
  }
  return request;
}

}  // namespace

base::Error Handshake::challengeKey(srp::SRP& srp, std::string_view identity,
                                    std::string_view saltText, IChannel& channel) {
  ORRA_INFO(IpcLog(), "srp: challenge key");
  challengeKeyResponse response;
  auto request = readStep<challengeKeyRequest>(channel, response);
  if (!request) return request.error();
  auto proof = FromBytes64(request->M_base64);
  // A proof that is not valid base64 is answered as an invalid request, not as a failed challenge.
  if (!proof) {
    ORRA_ERROR(IpcLog(), "Fail to parse challenge request ({})", proof.error());
    response.SetErrorCode(kCodeInvalidRequest, "parse request failed");
    responseClient(response, channel);
    return proof.error();
  }
  auto key = srp.Key();
  if (!key) {
    base::Error err = base::Wrapf(key.error(), "Fail to get server session key ({})", key.error());
    ORRA_ERROR(IpcLog(), "{}", err);
    // The code comes from the wrapped error, so it is kCodeOther unless that error wraps one of
    // the cloud sign-in errors.
    response.SetErrorCode(ErrorCodeOf(err), "get session key failed");
    responseClient(response, channel);
    return err;
  }
  WipeOnExit wipeKey{*key};
  // Built from the same text as step 1's salt by the same conversion; any difference would change
  // M.
  const std::string salt = srp::BytesOf(numberOrZero(saltText).get());
  auto m = srp.M(salt, identity);
  if (!m) {
    ORRA_ERROR(IpcLog(), "Fail to generate challenge request ({})", m.error());
    response.SetErrorCode(ErrorCodeOf(m.error()), "generate challenge failed");
    responseClient(response, channel);
    return m.error();
  }
  // A wrong password shows up here as a client proof that does not match, and the answer carries
  // kCodeChallengeFailed.
  if (!srp.GoodClientProof(*proof)) {
    base::Error err = base::Error::New("srp_server GoodClientProof failed");
    ORRA_WARN(IpcLog(), "{}", err);
    response.SetErrorCode(kCodeChallengeFailed, "challenge failed");
    responseClient(response, channel);
    return err;
  }
  response.success = true;
  response.server_M_base64 = ToBytes64(*m);
  responseClient(response, channel);
  return {};
}

base::Error Handshake::doubleCheck(IChannel& channel) {
  ORRA_INFO(IpcLog(), "srp: double check");
  doubleCheckResponse response;
  auto request = readStep<doubleCheckRequest>(channel, response);
  if (!request) return request.error();
  // A client that rejects the server's proof is answered with kCodeOther and a refusal, which its
  // SignIn reports as refused at step 4.
  if (!request->check) {
    base::Error err = base::Error::New("Client check srp failed");
    response.SetErrorCode(kCodeOther, "srp validation failed");
    responseClient(response, channel);
    return err;
  }
  response.success = true;
  responseClient(response, channel);
  return {};
}

base::Result<std::string> Handshake::srpHandshake(const base::json::Raw& data, IChannel& channel) {
  ORRA_ASSIGN_OR_RETURN(accounts::UserCtx user, syncData(data, channel));
  auto k = srp::NumberFromString(srp::srpMultiplier);
  if (!k) return base::Fail(k.error());
  const srp::BigNum v = numberOrZero(user.SrpVerifier);
  // A verifier of 0 leaves B unmade; step 3 then fails to make K, as it should.
  std::unique_ptr<srp::SRP> state =
      srp::newSRP(srp::Role::kServer, srp::srpGroup(srp::kLogonGroup), v.get(), k->get()).srp;
  // These three steps must run in this order, the order in which the client sends its requests;
  // the first failure ends the handshake after its answer has been sent.
  ORRA_RETURN_IF_ERROR(exchangePartialKey(*state, channel));
  ORRA_RETURN_IF_ERROR(challengeKey(*state, user.UserID, user.SrpSalt, channel));
  ORRA_RETURN_IF_ERROR(doubleCheck(channel));
  // K is returned only when every step succeeded, including the client's own verdict in step 4.
  return state->Key();
}

HandshakeHandler Handshake::AsHandler() {
  // The handler captures this, so the Handshake must outlive it; the stop token is not used.
  return
      [this](const base::json::Raw& data, IChannel& channel,
             std::stop_token) -> base::Result<std::string> { return srpHandshake(data, channel); };
}

}  // namespace orra::logon
