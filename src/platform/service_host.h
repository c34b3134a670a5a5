#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace orra::platform {

struct ServiceConfig {
  std::string name;
  std::string display_name;
  std::string description;
};

// What the service manager calls.
class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  virtual base::Error Start() = 0;
  virtual base::Error Stop() = 0;
};

// Runs `program` as a foreground daemon: Start, then wait for SIGTERM/SIGINT, report
// STOPPING to systemd, Stop, return. Tells systemd READY after Start.
base::Error RunService(const ServiceConfig& config, ServiceProgram& program);

}  // namespace orra::platform
