// The floor for the agent's connect figure: a bare client that reads the same settings and
// key, makes the same signed TLS WebSocket dial and the two request/answer round trips of the
// start-up exchange (master key, device status), then exits. With --keyed-open PATH it then
// also opens the existing database at PATH, keyed with a passphrase as the verifier database
// is, and reads one page: the key derivation and a read, work the agent cannot skip before it
// reports connected (it opens its existing verifier database). --keyed-create PATH only makes
// that file, outside any measurement.

#define SQLITE_HAS_CODEC 1  // declares the key functions
#include <sqlite3.h>

#include <cstdio>
#include <string_view>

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

constexpr std::string_view kPassphrase =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Opens the keyed file at `path` and runs `sql`: the engine derives the page key on first use.
bool KeyedExec(const char* path, const char* sql) {
  sqlite3* db = nullptr;
  bool ok =
      sqlite3_open(path, &db) == SQLITE_OK &&
      sqlite3_key(db, kPassphrase.data(), static_cast<int>(kPassphrase.size())) == SQLITE_OK &&
      sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orra;
  const std::string_view mode = argc == 3 ? argv[1] : "";
  if (mode == "--keyed-create") {
    std::remove(argv[2]);
    return KeyedExec(argv[2], "CREATE TABLE t (a)") ? 0 : Fail("keyed create failed");
  }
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
  if (mode == "--keyed-open" && !KeyedExec(argv[2], "SELECT count(*) FROM sqlite_master"))
    return Fail("keyed open failed");
  return 0;
}
