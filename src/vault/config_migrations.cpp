#include "vault/config_migrations.h"

#include <cerrno>
#include <cstdio>

#include "core/config.h"
#include "core/core_log.h"
#include "core/files.h"
#include "crypto/secure_memory.h"
#include "vault/crypto.h"
#include "vault/keys.h"
#include "vault/protector.h"

namespace orra::vault {
namespace {

// A retried run after a partial one finds key2 already renamed.
base::Error renameKey2() {
  auto from = core::GetDataFolder(kOldKey2File);
  if (!from) return from.error();
  auto to = core::GetDataFolder(kKey2File);
  if (!to) return to.error();
  if (std::rename(from->c_str(), to->c_str()) == 0) return {};
  int err = errno;
  if (err == ENOENT && core::IsFileExist(*to)) return {};
  return base::ErrnoError(fmt::format("rename {} {}", *from, *to), err);
}

}  // namespace

base::Error Updater_2_3() {
  ORRA_INFO(core::UpdaterLog(), "Do Updater_2_3");
  if (base::Error err = renameKey2(); err.failed()) return err;
  auto path = core::GetDataFolder(kPrivateKeyFile);
  if (!path) return path.error();
  auto content = core::ReadFileToBytes(*path);
  if (!content) return content.error();
  // Sealing twice would lose the key: a file that already opens under the device key was
  // sealed by an earlier run that failed later.
  if (auto sealed_before = GetPrivateKey()) {
    crypto::Wipe(*sealed_before);
    crypto::Wipe(*content);
    return {};
  }
  base::Error err = SetPrivateKey(*content);
  crypto::Wipe(*content);
  return err;
}

base::Error Updater_3_4() {
  ORRA_INFO(core::UpdaterLog(), "Do Updater_3_4");
  auto data = core::GetDataFolder("data");
  if (!data) return data.error();
  auto encrypted = IsEncrypted(*data);
  if (!encrypted) return encrypted.error();
  return core::SetConfig(core::kConfigFileProtection, *encrypted ? "system" : "agent");
}

void InstallKeySteps(core::ConfigUpdater& updater) {
  updater.SetStep("Updater_2_3", Updater_2_3);
  updater.SetStep("Updater_3_4", Updater_3_4);
}

}  // namespace orra::vault
