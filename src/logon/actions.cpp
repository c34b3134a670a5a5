/*
 * Implements the logon channel's actions and their dispatch. Each handler decodes the request's
 * JSON data, works through the ActionLinks callbacks and returns a Response. Router builds the
 * action table once for a device status and answers each request with one written message.
 * Dispatch looks up the action, checks authentication, calls Handle, writes the encoded answer and
 * wipes that copy. It then calls AfterHandle and wipes the response data, so a handler with state,
 * like GetRandomKeyHandler, releases what it holds only after its answer was sent.
 */
#include "logon/actions.h"

#include "accounts/user.h"
#include "activity/events.h"
#include "core/device_status.h"
#include "crypto/secure_memory.h"
#include "logon/protocol/ipc_log.h"

namespace orra::logon {

namespace {

// Each flag wait lasts at most this long, so a closed peer or a stopped connection is noticed
// within one slice, because Wait itself is given only agent_stop.
constexpr std::chrono::milliseconds kWaitSlice{100};

// Failure answer with a code and reason; kCodeInvalidRequest with "request error", for example,
// encodes as code 2, as the tests expect.
Response errorAnswer(int64_t code, std::string_view reason) {
  Response response;
  response.SetData(false, ErrorResult{code, std::string(reason)});
  return response;
}

template <typename T>
Response successAnswer(const T& result) {
  Response response;
  response.SetData(true, result);
  return response;
}

// The request's data as `T`; a missing data (empty text) fails like malformed JSON.
template <typename T>
base::Result<T> parse(const base::json::Raw& data) {
  // Value-initialised so fields absent from the JSON keep their defaults; data "null" decodes to a
  // default request, as the tests' check_login case shows.
  T request{};
  if (base::Error err = base::json::Decode(data.text, request); err.failed()) {
    ORRA_ERROR(IpcLog(), "Fail to parse request ({})", err);
    return base::Fail(err);
  }
  return request;
}

}  // namespace

// Wait returns false when a slice ends without the wanted value or agent_stop fires; the give-up
// conditions are then checked before the next slice.
bool SetConnectedHandler::waitFor(core::Flag flag, bool wanted, const CallContext& context) {
  while (!links_.flags->Wait(flag, wanted, links_.agent_stop, kWaitSlice)) {
    // Nobody is left to answer, or the agent stops: a stop must not wait for the cloud.
    if (links_.agent_stop.stop_requested() || context.stop.stop_requested() ||
        context.channel.PeerClosed()) {
      return false;
    }
  }
  return true;
}

Response SetConnectedHandler::Handle(const base::json::Raw& data, const CallContext& context) {
  auto request = parse<SetConnectedRequest>(data);
  if (!request) return errorAnswer(kCodeInvalidRequest, "request error");
  ORRA_INFO(IpcLog(), "===== setconnected!!!! {}", request->connected);
  bool done = false;
  // Going online clears the mock switch and waits for the connection. Going offline (connected
  // false, also the default for data "null") first waits for a connection to exist, then sets the
  // switch, closes the connection and waits for the flag to drop.
  if (request->connected) {
    links_.flags->Unset({core::FlagDisconnectedMock});
    done = waitFor(core::FlagWebsocketConnected, true, context);
  } else if (waitFor(core::FlagWebsocketConnected, true, context)) {
    links_.flags->Set({core::FlagDisconnectedMock});
    links_.closeCloudConnection();
    done = waitFor(core::FlagWebsocketConnected, false, context);
  }
  // done also stays false when the offline branch gives up in its first wait, so that case answers
  // code 1 too.
  if (!done) {
    ORRA_WARN(IpcLog(), "setconnected {} given up: the client left or the agent stops",
              request->connected);
    return errorAnswer(kCodeOther, "internal error");
  }
  ORRA_INFO(IpcLog(), "===== setconnected!!!! {} done", request->connected);
  return successAnswer(EmptyResult{});
}

Response GetRandomKeyHandler::Handle(const base::json::Raw& data, const CallContext&) {
  if (!parse<GetRandomKeyRequest>(data)) return errorAnswer(kCodeInvalidRequest, "request error");
  base::MutexLock lock(mux_);
  // Counted only after parsing succeeds, and even when unsealing fails below, because Dispatch
  // calls AfterHandle for every request that ran, which gives the count back.
  ++ref_count_;
  if (!random_key_) {
    // ORRA_ASSIGN_OR_RETURN returns the sealedRandomKey error from the lambda, so both failures
    // end up in one Result.
    auto key = [&]() -> base::Result<std::unique_ptr<vault::Protector>> {
      ORRA_ASSIGN_OR_RETURN(std::string sealed, links_.sealedRandomKey());
      return links_.masterDecrypt(sealed);
    }();
    if (!key) {
      ORRA_ERROR(IpcLog(), "getMasterEncryptedKey ({})", key.error());
      return errorAnswer(kCodeOther, "db access error");
    }
    random_key_ = std::move(*key);
    // For tests: two overlapping requests give 1; a third after both were answered unseals again
    // and gives 2.
    ++decryptions_;
  }
  auto text = random_key_->NewBase64String();
  if (!text) {
    ORRA_ERROR(IpcLog(), "getMasterEncryptedKey ({})", text.error());
    return errorAnswer(kCodeOther, "internal error");
  }
  GetRandomKeyResult result{std::string(*text)};
  Response response = successAnswer(result);
  // The encoded response keeps its own text, which Dispatch wipes; this wipes the result's copy.
  crypto::Wipe(result.key);
  return response;
}

// Drops one reference, and on the last one destroys and frees the Protector, so the next request
// unseals again; the zero check keeps an unmatched call from wrapping the unsigned count.
void GetRandomKeyHandler::AfterHandle(const Response&) {
  base::MutexLock lock(mux_);
  if (ref_count_ == 0) return;
  if (--ref_count_ == 0 && random_key_) {
    vault::DestroyProtector(*random_key_);
    random_key_.reset();
  }
}

int GetRandomKeyHandler::Decryptions() const {
  base::MutexLock lock(mux_);
  return decryptions_;
}

bool GetRandomKeyHandler::HoldsKey() const {
  base::MutexLock lock(mux_);
  return random_key_ != nullptr;
}

Response CheckWebsocketConnectedHandler::Handle(const base::json::Raw&, const CallContext&) {
  return successAnswer(ReadyResult{links_.flags->Get(core::FlagWebsocketConnected)});
}

Response CheckMasterKeyHandler::Handle(const base::json::Raw&, const CallContext&) {
  return successAnswer(ReadyResult{links_.masterKeyReady()});
}

Response CheckLoginHandler::Handle(const base::json::Raw& data, const CallContext&) {
  auto request = parse<CheckLoginRequest>(data);
  if (!request) return errorAnswer(kCodeInvalidRequest, "request error");
  ORRA_INFO(IpcLog(), "ProcessId={}", request->process_id);
  // The next periodic error report then sends the logs of this sign-in to the cloud.
  links_.notifyErrorFired();
  return successAnswer(EmptyResult{});
}

Response AddActivityHandler::Handle(const base::json::Raw& data, const CallContext&) {
  auto request = parse<AddActivityRequest>(data);
  // A bad request here is answered with success false and empty data, without an error code.
  if (!request) {
    Response response;
    response.SetData(false, EmptyResult{});
    return response;
  }
  auto time = activity::LogTimeFromMillis(request->log_time);
  if (!time) {
    ORRA_ERROR(IpcLog(), "add_activity refused: {}", time.error());
    Response response;
    response.SetData(false, EmptyResult{});
    return response;
  }
  // Every activity from this channel is cached with id 0.
  links_.addToCache(0, request->level, *time, std::move(request->actor), std::move(request->event),
                    std::move(request->display_args));
  return successAnswer(EmptyResult{});
}

Response CreateAccountHandler::Handle(const base::json::Raw& data, const CallContext& context) {
  auto request = parse<CreateAccountRequest>(data);
  if (!request) return errorAnswer(kCodeInvalidRequest, "request error");
  // An empty proved name is refused before the comparison; SameUsername accepts a differently
  // cased spelling, as the tests show.
  if (context.user.empty() || !accounts::SameUsername(request->username, context.user)) {
    ORRA_WARN(IpcLog(), "create_account for {} refused: not the user signed in here",
              request->username);
    return errorAnswer(kCodeOther, "not the signed-in user");
  }
  if (base::Error err = links_.createAccount(request->username); err.failed()) {
    ORRA_ERROR(IpcLog(), "create_account {} ({})", request->username, err);
    return errorAnswer(kCodeOther, "account not created");
  }
  return successAnswer(EmptyResult{});
}

namespace {

bool limitedStatus(std::string_view status) {
  namespace s = core::status;
  return status == s::kRemoved || status == s::kRestricted || status == s::kDeviceUuidDuplicated ||
         status == s::kDeviceSignatureChanged;
}

}  // namespace

// set_connected is added before the status check so that a limited device still offers it;
// get_random_key and create_account need an authenticated connection.
Router::Router(ActionLinks links, std::string_view deviceStatus) : links_(std::move(links)) {
  route_map_["set_connected"] = {false, std::make_shared<SetConnectedHandler>(links_)};
  if (limitedStatus(deviceStatus)) return;
  route_map_["get_random_key"] = {true, std::make_shared<GetRandomKeyHandler>(links_)};
  route_map_["check_websocket_connected"] = {
      false, std::make_shared<CheckWebsocketConnectedHandler>(links_)};
  route_map_["check_master_key"] = {false, std::make_shared<CheckMasterKeyHandler>(links_)};
  route_map_["check_login"] = {false, std::make_shared<CheckLoginHandler>(links_)};
  route_map_["add_activity"] = {false, std::make_shared<AddActivityHandler>(links_)};
  if (links_.createAccount)
    route_map_["create_account"] = {true, std::make_shared<CreateAccountHandler>(links_)};
}

void Router::Dispatch(bool authenticated, const Request& request, IChannel& channel,
                      std::stop_token stop, std::string_view user) const {
  auto entry = route_map_.find(request.action);
  if (entry == route_map_.end()) {
    ORRA_ERROR(IpcLog(), "Request of unknown action ({})", request.action);
    responseError(channel, kCodeInvalidRequest, "action not offered");
    return;
  }
  const Config& config = entry->second;
  // An unauthenticated request for a protected action never reaches Handle, so it gets code 4 and
  // no AfterHandle.
  const bool run = !config.NeedAuthenticated || authenticated;
  Response response = run ? config.Handler->Handle(request.data, CallContext{channel, stop, user})
                          : errorAnswer(kCodeActionRequires, "action requires");
  std::string encoded = base::json::Encode(response);
  const char* failure = nullptr;
  if (base::Error err = channel.Write(encoded); err.failed()) {
    ORRA_ERROR(IpcLog(), "Send response failed ({})", err);
    failure = "write response failed";
  }
  // The answer may carry the r key: no copy of it outlives the write.
  crypto::Wipe(encoded);
  // Runs even when the write failed, so GetRandomKeyHandler's count stays paired and its key is
  // still released.
  if (run) config.Handler->AfterHandle(response);
  crypto::Wipe(response.data.text);
  // The follow-up error is written only after the clean-up, and only when the answer could not be
  // sent.
  if (failure) responseError(channel, kCodeOther, failure);
}

std::shared_ptr<const Router> getIpcRouteMap(std::string_view deviceStatus, ActionLinks links) {
  return std::make_shared<const Router>(std::move(links), deviceStatus);
}

ServerHandlers MakeServerHandlers(HandshakeHandler handshake,
                                  std::shared_ptr<const Router> router) {
  ServerHandlers handlers;
  handlers.handshake = std::move(handshake);
  // The lambda owns the shared router and keeps it alive as long as the handlers exist.
  handlers.router = [router = std::move(router)](bool authenticated, const Request& request,
                                                 IChannel& channel, std::stop_token stop,
                                                 std::string_view user) {
    router->Dispatch(authenticated, request, channel, stop, user);
  };
  return handlers;
}

}  // namespace orra::logon
