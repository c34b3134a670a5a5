#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// The service as the service manager sees it: a foreground daemon that calls Start, waits for
// SIGTERM, SIGINT or SIGHUP, reports STOPPING to systemd and calls Stop.
class Service {
 public:
  virtual ~Service() = default;
  // Returns once the service was stopped.
  virtual base::Error Run() = 0;
};

base::Result<std::unique_ptr<Service>> NewService(ServiceConfig config, ServiceProgram& program);

// Tells systemd (when it runs us) that start-up has ended, with a short status text.
void NotifyStartupEnded(std::string_view status);
// Replaces the status text that `systemctl status` shows (when systemd runs us).
void NotifyStatus(std::string_view status);

}  // namespace orra::platform
