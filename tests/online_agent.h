#pragma once

// A provisioned, approved-to-be device beside a running simulator, with a simulated machine
// holding the named local accounts and the test-only settings that shorten the agent's waits.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace orra::e2e {

// Use inside ASSERT_NO_FATAL_FAILURE.
inline void PrepareOnlineDevice(const AgentFixture& f, const CloudSimulator& sim,
                                const std::vector<std::string>& accounts) {
  ASSERT_TRUE(sim.started());
  sim.TrustFromThisProcess();
  ASSERT_EQ(sim.Provision({"--status", "init"}), 0);
  const std::string backend = "simulated:" + f.programdata() + "/machine.json";
  ASSERT_EQ(f.RunTool("orra-accounts", {"--backend", backend, "init", "PC-E2E"}), 0);
  for (const std::string& name : accounts) {
    ASSERT_EQ(f.RunTool("orra-accounts", {"--backend", backend, "add", name}), 0);
  }
  f.Write("account_backend", backend);
  f.Write("test_backoff_unit_ms", "100");
  f.Write("test_answer_wait_ms", "1000");
  f.Write("test_upload_pause_ms", "100");
}

// orra-logon's output; the passwords, one line per login, go through a file.
inline std::string LogonOutput(const AgentFixture& f, std::vector<std::string> args,
                               const std::string& passwords = "") {
  f.Write("passwords", passwords);
  args.insert(args.begin(), {"--timeout", "20", "--password-file", f.File("passwords")});
  std::string output;
  f.RunTool("orra-logon", args, &output);
  return output;
}

}  // namespace orra::e2e
