// orra-provision as a configuration manager runs it: the same enrolment again changes nothing,
// another one is refused unless forced, and the package's own files are not an identity.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"

namespace orra::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Holds the exit status and captured output of one tool run.
struct ToolRun {
  int status;
  std::string output;
};

// Runs orra-provision through the fixture with args and keeps both its exit status and its output.
ToolRun Provision(const AgentFixture& f, const std::vector<std::string>& args) {
  ToolRun run;
  run.status = f.RunTool("orra-provision", args, &run.output);
  return run;
}

// The identity as files: what a second run must leave alone or replace whole.
std::vector<std::string> Identity(const AgentFixture& f) {
  // The order fixes the indices the tests use: 0 tenant, 1 domain, 2 k2. Comparing whole vectors
  // catches a change to any of the six files.
  return {f.Read("tenant"),      f.Read("domain"),    f.Read("k2"),
          f.Read("private.key"), f.Read("random.db"), f.Read("device_status")};
}

// Each argument set must exit 2 and say "is required": no arguments, tenant only, domain only, or
// an empty tenant, which counts as missing.
TEST(ProvisionTest, TenantAndDomainAreRequired) {
  AgentFixture f;
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--tenant", "t"},
                                               {"--domain", "d"},
                                               {"--tenant", "", "--domain", "d"}}) {
    const ToolRun run = Provision(f, args);
    EXPECT_EQ(run.status, 2) << run.output;
    EXPECT_THAT(run.output, HasSubstr("is required"));
  }
  // None of the refused runs may have left a tenant behind.
  EXPECT_TRUE(f.Read("tenant").empty());
}

// The cases run in order on one folder, each comparing the identity before and after. Only the
// last, forced case may replace it.
TEST(ProvisionTest, AgainChangesNothingAnotherIsRefusedUnlessForced) {
  AgentFixture f;
  ASSERT_EQ(Provision(f, {"--tenant", "t1", "--domain", "cloud.example"}).status, 0);
  const std::vector<std::string> first = Identity(f);
  ASSERT_EQ(first[0], "t1");
  ASSERT_FALSE(first[2].empty());

  // says is a substring the output must contain, and an empty string matches any output. replaced
  // selects between expecting the new tenant, domain and k2, or an unchanged identity.
  const struct {
    std::vector<std::string> args;
    int status;
    std::string says;
    bool replaced;
  } cases[] = {
      {{"--tenant", "t1", "--domain", "cloud.example"}, 0, "nothing changed", false},
      {{"--tenant", "t1", "--domain", "cloud.example", "--status", "approved"},
       0,
       "nothing changed",
       false},
      {{"--tenant", "t2", "--domain", "cloud.example"},
       1,
       "tenant t1, domain cloud.example",
       false},
      {{"--tenant", "t1", "--domain", "other.example"}, 1, "--force replaces it", false},
      {{"--tenant", "t1", "--domain", "cloud.example", "--no-keys"}, 1, "k2, private.key", false},
      {{"--tenant", "t2", "--domain", "other.example", "--force"}, 0, "", true},
  };
  // A different --status with the same tenant and domain still counts as the same enrolment. A
  // different tenant or domain, or --no-keys on a folder that has keys, exits 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const std::vector<std::string> before = Identity(f);
    const ToolRun run = Provision(f, c.args);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_THAT(run.output, HasSubstr(c.says));
    const std::vector<std::string> after = Identity(f);
    if (c.replaced) {
      EXPECT_EQ(after[0], "t2");
      EXPECT_EQ(after[1], "other.example");
      EXPECT_NE(after[2], before[2]) << "new keys";
    } else {
      // A refused or no-op run must leave all six files exactly as they were.
      EXPECT_EQ(after, before);
    }
  }
}

// Mirrors the package's order: the log folder, prepare-data-folder, one agent start and stop, then
// enrolment.
TEST(ProvisionTest, EnrolsAFolderThePackagePreparedAndItsAgentStartedOn) {
  AgentFixture f;
  // As the package's scripts do: the folder and its log folder first, then the agent's files;
  // then the service starts, and its databases are there before anyone enrols.
  std::filesystem::create_directories(f.File("log"));
  ASSERT_EQ(f.RunTool("orra-agent", {"prepare-data-folder"}), 0);
  ASSERT_EQ(f.Read("device_status"), "newly_installed");
  f.StartAgent();
  ASSERT_EQ(f.WaitForStartupEnded(10s), "start-up done");
  f.StopAgent();
  // The agent has already created its databases, so enrolment must not mistake random.db for an
  // existing identity and refuse.
  ASSERT_TRUE(std::filesystem::exists(f.File("random.db")));
  const ToolRun run = Provision(f, {"--tenant", "t1", "--domain", "cloud.example"});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(f.Read("tenant"), "t1");
  EXPECT_FALSE(f.Read("k2").empty());
}

// Deleting random.db leaves a partial identity. A plain rerun must refuse with the --force hint,
// and --force must rebuild the database.
TEST(ProvisionTest, HalfAnIdentityIsNotTakenForTheWhole) {
  AgentFixture f;
  ASSERT_EQ(Provision(f, {"--tenant", "t1", "--domain", "cloud.example"}).status, 0);
  std::filesystem::remove(f.File("random.db"));
  const ToolRun run = Provision(f, {"--tenant", "t1", "--domain", "cloud.example"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.output, HasSubstr("--force replaces it"));
  EXPECT_EQ(Provision(f, {"--tenant", "t1", "--domain", "cloud.example", "--force"}).status, 0);
  EXPECT_FALSE(f.Read("random.db").empty());
}

}  // namespace
}  // namespace orra::e2e
