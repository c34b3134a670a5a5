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
  out.Add("hw_id", facts.HwIdInfo());
  out.Add("boot_time", facts.Uptime());
  out.Add("storage", facts.StorageInfo());
  out.Add("disk_encrypted", facts.IsDiskEncrypted());
  out.Add("primary_ip", facts.PrimaryIP());
  out.Add("system_volume_uuid", facts.GetSystemVolumeUuid());
  device::DeviceSignature signature;
  const base::Error err = device::CollectDeviceSignature(signature);
  out.Field("device_signature", signature);
  if (err.failed()) out.Error("device_signature", err);
  const base::Error printed = json_out.Print(out.Finish());
  return out.Complete() && printed.ok() ? 0 : 1;
}

}  // namespace orra::agent
