// The bare records of handshake steps 2 to 4 and the payloads of every action, on arbitrary
// bytes: each step and each request is answered exactly once, with a record that parses, and a
// step succeeds only when its answer says so.
//
// Input: first byte chooses the target (step 2, 3, 4, or an action by index); the rest is the
// message (steps) or the request's data (actions).

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "accounts/user_platform.h"
#include "base/json.h"
#include "cloud_signin/errors.h"
#include "logon/actions.h"
#include "logon/handshake.h"
#include "logon/protocol/srp/multiplier.h"
#include "platform/account_api.h"

namespace {

using namespace orra;

// Hands out one message, then reports the stream closed; keeps what is written.
class OneMessage : public logon::IChannel {
 public:
  explicit OneMessage(std::string message) : message_(std::move(message)) {}
  base::Result<std::optional<std::string>> Read() override {
    std::optional<std::string> out = std::move(message_);
    message_.reset();
    return out;
  }
  base::Error Write(std::string_view m) override {
    written.emplace_back(m);
    return {};
  }
  std::vector<std::string> written;

 private:
  std::optional<std::string> message_;
};

class NoCloud : public cloud_signin::ILoginManager {
 public:
  base::Result<accounts::UserCtx> Request(std::string_view, std::chrono::seconds) override {
    return base::Fail(cloud_signin::ErrLoginRequestTimeout());
  }
  void Done(const accounts::UserCtx&, bool) override {}
};

// The server's state just before step 2, or (with a client's A taken) before step 3.
std::unique_ptr<logon::srp::SRP> ServerState(bool withA) {
  using namespace logon::srp;
  const Group* group = srpGroup(kLogonGroup);
  BigNum k = std::move(*NumberFromString(srpMultiplier));
  BigNum v = std::move(*NumberFromString("1234567890ABCDEF"));
  auto state = newSRP(Role::kServer, group, v.get(), k.get()).srp;
  if (withA) {
    BigNum a = std::move(*NumberFromString("5"));  // coprime to N
    if (state->SetOthersPublic(a.get()).failed()) std::abort();
  }
  return state;
}

void CheckOneAnswer(const OneMessage& channel, const base::Error& err) {
  if (channel.written.size() != 1) std::abort();
  auto head = base::json::Decode<logon::ResponseWithError>(channel.written[0]);
  if (!head || head->success != err.ok()) std::abort();
  if (!head->success && head->error.code == 0) std::abort();
}

const char* const kActions[] = {"set_connected",    "get_random_key", "check_websocket_connected",
                                "check_master_key", "check_login",    "add_activity"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t target = data[0] % 9;
  const std::string message(reinterpret_cast<const char*>(data + 1), size - 1);
  static NoCloud cloud;
  static core::FlagWatcher handshakeFlags;
  // No stored records: the fuzzed steps never reach them.
  static logon::Handshake handshake(
      cloud, handshakeFlags,
      [](const std::string&) -> base::Result<accounts::UserCtx> {
        return base::Fail(base::Error::New("no stored records here"));
      },
      [](std::string_view name) {
        return accounts::IsSystemAccount(platform::GetAccountApi(), name);
      });

  if (target < 3) {
    OneMessage channel(message);
    base::Error err;
    if (target == 0) {
      err = handshake.exchangePartialKey(*ServerState(false), channel);
    } else if (target == 1) {
      err = handshake.challengeKey(*ServerState(true), "user-id", "00C0FFEE", channel);
      if (err.ok()) std::abort();  // nobody can guess the proof
    } else {
      err = handshake.doubleCheck(channel);
    }
    CheckOneAnswer(channel, err);
    return 0;
  }

  core::FlagWatcher flags;
  flags.Set({core::FlagWebsocketConnected});
  logon::ActionLinks deps;
  deps.flags = &flags;
  deps.closeCloudConnection = [&flags] { flags.Unset({core::FlagWebsocketConnected}); };
  deps.sealedRandomKey = [] { return base::Result<std::string>(std::string("sealed")); };
  deps.masterDecrypt = [](std::string_view) -> base::Result<std::unique_ptr<vault::Protector>> {
    auto key = std::make_unique<vault::Protector>();
    std::string plain = "r-key";
    if (base::Error err = key->Set(plain); err.failed()) return base::Fail(err);
    return key;
  };
  deps.masterKeyReady = [] { return true; };
  deps.notifyErrorFired = [] {};
  deps.addToCache = [](uint64_t, int, std::chrono::system_clock::time_point, std::string,
                       std::string, std::vector<std::string>) {};
  // Going online after going offline would wait for a connection nobody brings; a stopped agent
  // ends that wait at once.
  std::stop_source stopped;
  stopped.request_stop();
  deps.agent_stop = stopped.get_token();
  auto router = logon::getIpcRouteMap("approved", deps);
  OneMessage channel("");
  router->Dispatch(true, logon::Request{kActions[target - 3], base::json::Raw{message}}, channel,
                   {});
  if (channel.written.size() != 1) std::abort();
  auto response = base::json::Decode<logon::Response>(channel.written[0]);
  if (!response) std::abort();
  auto& keys =
      static_cast<logon::GetRandomKeyHandler&>(*router->routeMap().at("get_random_key").Handler);
  if (keys.HoldsKey()) std::abort();  // wiped after every answer
  return 0;
}
