#include "agent/facts_command.h"

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "device/facts.h"
#include "device/signature.h"
#include "platform/block_device.h"
#include "platform/file_system.h"

namespace orra::agent {
namespace {

// One JSON object, a field per fact; a fact that could not be read is null and its error
// goes under "errors", so a support reader sees what this machine lacks.
class FactsWriter {
 public:
  template <typename T>
  void Add(std::string_view key, const base::Result<T>& value) {
    if (value) {
      Field(key, *value);
    } else {
      Field(key, nullptr);
      Error(key, value.error());
    }
  }
  void Error(std::string_view key, const base::Error& err) {
    errors_.emplace_back(key, err.Text());
  }
  template <typename T>
  void Field(std::string_view key, const T& value) {
    out_ += out_.empty() ? "{\n  " : ",\n  ";
    base::json::AppendString(out_, key);
    out_ += ": ";
    if constexpr (std::is_same_v<T, std::nullptr_t>) {
      out_ += "null";
    } else {
      base::json::Append(out_, value);
    }
  }
  std::string Finish() {
    std::map<std::string, std::string> errors(errors_.begin(), errors_.end());
    Field("errors", errors);
    return out_ + "\n}\n";
  }
  bool Complete() const { return errors_.empty(); }

 private:
  std::string out_;
  std::vector<std::pair<std::string, std::string>> errors_;
};

// Which source answered for each identity, so that a reader knows what a machine without
// firmware tables or a disk serial was named by; "none" where nothing answered.
std::map<std::string, std::string> Sources(const base::Result<device::hwIdInfo>& hw_id) {
  const auto named = [](std::string_view source) {
    return source.empty() ? std::string("none") : std::string(source);
  };
  std::map<std::string, std::string> sources;
  if (hw_id) {
    sources["hw_id.sn"] = named(hw_id->SNSource);
    sources["hw_id.uuid"] = named(hw_id->UuidSource);
  }
  if (auto uuid = device::GetBiosUuid()) sources["device_uuid"] = named(uuid->source);
  auto disk = platform::GetSystemDisk().SystemDiskIdentity();
  sources["disk"] = disk ? disk->source : "none";
  return sources;
}

}  // namespace

int PrintFacts() {
  // Warnings about what a machine lacks must not mix into the JSON.
  platform::ScopedStdoutToStderr json_out;
  device::Manager facts;
  FactsWriter out;
  out.Add("hostname", facts.Hostname());
  out.Field("platform", facts.Platform());
  out.Add("cpu", facts.CpuInfo());
  out.Add("os", facts.OsInfo());
  out.Add("memory", facts.Memory());
  const base::Result<device::hwIdInfo> hw_id = facts.HwIdInfo();
  out.Add("hw_id", hw_id);
  out.Add("boot_time", facts.Uptime());
  out.Add("storage", facts.StorageInfo());
  out.Add("disk_encrypted", facts.IsDiskEncrypted());
  out.Add("primary_ip", facts.PrimaryIP());
  out.Add("system_volume_uuid", facts.GetSystemVolumeUuid());
  device::DeviceSignature signature;
  const base::Error err = device::CollectDeviceSignature(signature);
  out.Field("device_signature", signature);
  if (err.failed()) out.Error("device_signature", err);
  out.Field("sources", Sources(hw_id));
  const base::Error printed = json_out.Print(out.Finish());
  return out.Complete() && printed.ok() ? 0 : 1;
}

}  // namespace orra::agent
