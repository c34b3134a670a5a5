#include "platform/service_host.h"

#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <string>

namespace orra::platform {

namespace {

class SignalService : public Service {
 public:
  SignalService(ServiceConfig config, ServiceProgram& program, sigset_t stop_signals)
      : config_(std::move(config)), program_(program), stop_signals_(stop_signals) {}

  base::Error Run() override {
    if (base::Error err = program_.Start(); err.failed()) return err;
    int sig = 0;
    while (sigwait(&stop_signals_, &sig) != 0) {
    }
    sd_notify(0, "STOPPING=1");
    return program_.Stop();
  }

 private:
  const ServiceConfig config_;
  ServiceProgram& program_;
  sigset_t stop_signals_;
};

}  // namespace

base::Result<std::unique_ptr<Service>> NewService(ServiceConfig config, ServiceProgram& program) {
  // Block the stop signals before Start creates threads: they inherit the mask, so only the
  // sigwait of Run ever takes a stop request.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // A hang-up (the terminal or session going away) is a stop request too, not a kill.
  sigaddset(&stop_signals, SIGHUP);
  if (int rc = pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr); rc != 0) {
    return base::Fail(base::ErrnoError("pthread_sigmask", rc));
  }
  return std::unique_ptr<Service>(
      std::make_unique<SignalService>(std::move(config), program, stop_signals));
}

void NotifyStartupEnded(std::string_view status) {
  const std::string message = "READY=1\nSTATUS=" + std::string(status);
  sd_notify(0, message.c_str());
}

void NotifyStatus(std::string_view status) {
  const std::string message = "STATUS=" + std::string(status);
  sd_notify(0, message.c_str());
}

}  // namespace orra::platform
