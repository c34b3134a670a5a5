// The floor for the agent's connect figure: a bare client that reads the same settings and
// key, makes the same signed TLS WebSocket dial and the two request/answer round trips of the
// start-up exchange (master key, device status), then exits.

#include <cstdio>

#include "cloud/connection.h"
#include "cloud/protocol/channels.h"
#include "cloud/protocol/message.h"
#include "cloud/protocol/payloads.h"
#include "core/config.h"
#include "core/files.h"
#include "device/signature.h"
#include "vault/keys.h"

namespace {

int Fail(const std::string& what) {
  std::fprintf(stderr, "agent_connect_floor: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main() {
  using namespace orra;
  auto tenant = core::GetConfig(core::kConfigTenant);
  auto domain = core::GetConfig(core::kConfigDomain);
  auto key = vault::GetPrivateKey();
  auto folder = core::GetDataFolder("device_signature");
  if (!tenant || !domain || !key || !folder) return Fail("settings or key missing");
  auto signature = device::LoadFromFile(*folder);
  if (!signature) return Fail(signature.error().Text());
  auto conn = cloud::GetConnection(signature->BiosUuid, *tenant, *domain, *key);
  if (!conn) return Fail(conn.error().Text());
  for (std::string_view channel :
       {cloud::protocol::kChannelDeviceMetaKey, cloud::protocol::kChannelDeviceStatus}) {
    const std::string request =
        cloud::protocol::EncodeMessage(channel, cloud::protocol::GetDeviceStatus{}).value();
    if (base::Error err = (*conn)->WriteMessage(cloud::MessageType::kText, request); err.failed())
      return Fail(err.Text());
    auto answer = (*conn)->ReadMessage();
    if (!answer) return Fail(answer.error().Text());
  }
  (*conn)->Close().IgnoreError();
  return 0;
}
