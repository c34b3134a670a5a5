#include "agent/facts_command.h"

#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/prepare_command.h"
#include "base/json.h"
#include "device/facts.h"
#include "device/signature.h"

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

int printFacts() {
  // Log lines (warnings about what a machine lacks) must not mix into the JSON.
  std::fflush(stdout);
  const int json_fd = dup(STDOUT_FILENO);
  if (json_fd < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 1;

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
  const std::string text = out.Finish();

  std::fflush(stdout);
  dup2(json_fd, STDOUT_FILENO);
  close(json_fd);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return out.Complete() ? 0 : 1;
}

}  // namespace

int RunCommand(int argc, char** argv) {
  if (argc == 1 && std::string_view(argv[0]) == "facts") return printFacts();
  if (argc == 1 && std::string_view(argv[0]) == "prepare-data-folder") {
    return RunPrepareDataFolder();
  }
  std::fprintf(stderr, "usage: orra-agent [facts|prepare-data-folder]\n");
  return 2;
}

}  // namespace orra::agent
