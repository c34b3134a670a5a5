#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "core/files.h"
#include "provision.h"
#include "vault/db/random_db.h"
#include "vault/db/sqlite.h"
#include "vault/keys.h"

namespace orra::provision {
namespace {

std::string ReadKey(const std::string& path) {
  auto text = core::ReadFileToBytes(path);
  return text ? std::string(base::TrimSpace(*text)) : "";
}

// The agent's start makes random.db without the r key; only the r key ties it to a device. A
// database that cannot be read is kept as if it held one.
bool HoldsRKey(const std::string& path) {
  if (!std::filesystem::exists(path)) return false;
  vault::db::randomDb db;
  if (db.InitWithPath(path).failed()) return true;
  auto key = db.RandomKeyByMaster();
  return key || !key.error().Is(vault::db::ErrNoRows());
}

}  // namespace

ExistingIdentity FindIdentity(const std::string& data_folder) {
  ExistingIdentity found;
  const std::string folder = data_folder + "/";
  // What ties the folder to one device of one tenant. The package's own files (config_version,
  // device_status newly_installed, device_signature) are not an identity.
  for (const std::string_view name :
       {std::string_view("tenant"), std::string_view("domain"), vault::kKey2File,
        vault::kOldKey2File, vault::kPrivateKeyFile}) {
    if (std::filesystem::exists(folder + std::string(name))) found.files.emplace_back(name);
  }
  if (HoldsRKey(folder + "random.db")) found.files.emplace_back("random.db");
  found.tenant = ReadKey(folder + "tenant");
  found.domain = ReadKey(folder + "domain");
  return found;
}

bool ExistingIdentity::Matches(const Options& options) const {
  auto has = [&](std::string_view name) {
    return std::find(files.begin(), files.end(), name) != files.end();
  };
  const bool keys = has(vault::kPrivateKeyFile) && has("random.db") &&
                    (has(vault::kKey2File) || has(vault::kOldKey2File));
  return tenant == options.tenant && domain == options.domain && has("tenant") && has("domain") &&
         keys == options.keys;
}

}  // namespace orra::provision
