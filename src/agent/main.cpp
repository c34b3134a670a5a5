// orra-agent: the identity agent service; with a command (see --help), a tool for people.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent/command_line.h"
#include "agent/service.h"
#include "agent/startup_hooks.h"
#include "agent/wiring.h"
#include "core/version.h"
#include "log/hook.h"
#include "log/journal.h"
#include "platform/file_system.h"
#include "platform/process_memory.h"
#include "vault/protector.h"

int main(int argc, char** argv) {
  using namespace orra;
  // Before anything is created: no file or folder of the agent is ever open to others by default.
  platform::RestrictCreationModeToOwner();
  if (argc > 1) return agent::RunCommand(argc - 1, argv + 1);
  platform::MapLargeAllocationsAlone();
  // From here on every error entry arms the clock of the error-log report.
  const log::ScopedReportClockHook report_errors(agent::ProcessReportClock());
  log::Logger& entry_log = log::New("");
  // Only the service systemd started writes to the journal: a test's or a person's run does not.
  if (std::getenv("INVOCATION_ID") != nullptr) log::EnableJournal("orra-agent");
  // The journal only: until start-up moves the log into service.log it goes to standard output,
  // which systemd puts in the journal already.
  log::ToJournal("", log::Level::kInfo, fmt::format("orra-agent {} starting", core::kAgentVersion),
                 "main", "main.cpp", __LINE__, {{"ORRA_EVENT", "start"}});
  // Secrets get locked pages before anything can hold one; a failure leaves the pool to make
  // pages on demand.
  if (base::Error err = vault::InitProtectedMemory(); err.failed())
    ORRA_ERROR(entry_log, "{}", err);
  const platform::ServiceConfig config = agent::LoadServiceConfig();
  agent::program program(agent::AgentHooks());
  auto service = platform::NewService(config, program);
  if (!service) {
    ORRA_FATAL(entry_log, "{}", service.error());
    return 1;
  }
  if (base::Error err = (*service)->Run(); err.failed()) ORRA_ERROR(entry_log, "{}", err);
  ORRA_JOURNAL(entry_log, log::Level::kInfo, (log::JournalFields{{"ORRA_EVENT", "stop"}}),
               "orra-agent stopped");
  // Workers that missed the stop limit end with the process.
  std::fflush(nullptr);
  _exit(program.ExitStatus());
}
