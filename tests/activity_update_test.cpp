// Activity upload and the installer update against the real simulator binary: events go up on
// channel log across a dropped connection, and a published package is downloaded over TLS,
// verified and handed to the installer (here a harmless copy command).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "activity/activity.h"
#include "agent/startup_hooks.h"
#include "base/json.h"
#include "base/text.h"
#include "cloud/connection.h"
#include "cloud/protocol/channels.h"
#include "cloud/route_map.h"
#include "core/config.h"
#include "core/version.h"
#include "harness.h"
#include "platform/linux/process_launcher.h"
#include "update/update.h"
#include "vault/db/activity_db.h"
#include "vault/keys.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Opens its own activityDb on the path; an empty error text means it opened. Up to 1000 cached
// rows are listed.
std::vector<vault::db::ActivityCtx> Rows(const std::string& db_path) {
  vault::db::activityDb db;
  EXPECT_EQ(db.InitWithPath(db_path).Text(), "");
  vault::db::ActivityCacheList list = db.ListActivityCache(1000);
  return list.rows;
}

// The agent binary records its version once: at the first start and not at the next.
TEST(AgentUpgradeActivity, RecordedAtFirstStartOnly) {
  AgentFixture f;
  ASSERT_EQ(f.Provision(), 0);
  // Two full start-stop cycles; the version row must come from the first cycle only.
  for (int run = 0; run < 2; ++run) {
    f.StartAgent();
    ASSERT_EQ(f.WaitForStartupEnded(20s), "start-up done");
    f.StopAgent();
  }
  EXPECT_EQ(f.Read("agent_version"), std::string(core::kAgentVersion));
  const auto rows = Rows(f.File("activity.db"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Event, "agent_upgraded");
  ASSERT_TRUE(rows[0].DisplayArgs.has_value());
  ASSERT_EQ(rows[0].DisplayArgs->size(), 2u);
  EXPECT_EQ((*rows[0].DisplayArgs)[1], core::kAgentVersion);
}

// Starts installers in a new session only: a test never makes systemd units.
class SessionLauncher : public platform::ProcessLauncher {
 public:
  base::Error StartDetached(const platform::LaunchRequest& request) override {
    return platform::StartInNewSession(request);
  }
};

class UpgradeHandler : public cloud::MessageHandlerInterface {
 public:
  explicit UpgradeHandler(update::Updater& updater) : updater_(updater) {}
  void Handle(std::string_view payload) override {
    auto u = base::json::Decode<cloud::protocol::DeviceUpgrade>(payload);
    // Payloads that do not decode are ignored and leave the promise unset.
    if (!u) return;
    // The promise takes one value: a second upgrade message would make set_value throw
    // std::future_error.
    result.set_value(
        updater_.Update(u->major, u->minor, u->hotfix, u->build_number, u->url, u->checksum));
  }
  std::promise<base::Error> result;

 private:
  update::Updater& updater_;
};

class SimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_.started());
    domain_ = sim_.domain();
    ASSERT_EQ(sim_.Provision(), 0);

    // This process acts as the agent on the provisioned folder.
    setenv("PROGRAMDATA", f_.programdata().c_str(), 1);
    setenv("ORRA_REGISTRY_ROOT", (f_.programdata() + "/etc").c_str(), 1);
    setenv("SSL_CERT_FILE", sim_.ca().c_str(), 1);
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "http_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(proxy);
    // The fresh config is made only after the environment above is in place.
    config_.emplace();
    agent::AgentHooks();  // binds the system volume the device keys derive from
    ASSERT_EQ(db_.InitWithPath(f_.File("activity.db")).Text(), "");
  }

  void TearDown() override {
    // Assigning an empty jthread requests stop on the uploader and joins it. Closing the
    // conversation then lets Run return, so run_ can be waited on before the config goes.
    uploader_thread_ = {};
    (void)conv_.Close();
    if (run_.valid()) run_.wait();
    config_.reset();
  }

  int Sim(const std::vector<std::string>& args) { return sim_.Run(args); }

  // Dials the simulator and runs a conversation cycle over the connection.
  void Connect() {
    auto key = vault::GetPrivateKey();
    ASSERT_TRUE(key) << key.error().Text();
    auto tenant = core::GetConfig(core::kConfigTenant);
    ASSERT_TRUE(tenant);
    auto conn = cloud::GetConnection("E2E-UUID-0001", *tenant, domain_, *key);
    ASSERT_TRUE(conn) << conn.error().Text();
    // conv_ is reused across connections, so the previous Run must have ended before Reset.
    if (run_.valid()) run_.wait();
    conv_.Reset();
    conv_.SetConn(std::shared_ptr<cloud::ConnectionInterface>(std::move(*conn)));
    // run_ becomes ready when the conversation ends, which is how the drop test sees the
    // connection close.
    run_ = std::async(std::launch::async, [this] { conv_.Run(); });
  }

  // The event texts the simulator received on channel log, in order.
  std::vector<std::string> Uploaded() {
    std::vector<std::string> out;
    for (const std::string& line : sim_.Journal()) {
      // Parsing with exceptions off marks bad lines as discarded; they are skipped along with
      // lines from other channels.
      auto entry = nlohmann::json::parse(line, nullptr, false);
      if (entry.is_discarded() || entry.value("channel", "") != "log") continue;
      for (const auto& m : entry["data"]) out.push_back(m.value("event", ""));
    }
    return out;
  }

  std::optional<core::ScopedFreshConfigForTesting> config_;
  // Declaration order matters. sim_ is built from f_ and cache_ from db_, so each follows what it
  // uses and is destroyed before it.
  AgentFixture f_;
  CloudSimulator sim_{f_};
  std::string domain_;
  vault::db::activityDb db_;
  activity::ActivityCache cache_{db_, "PC-E2E"};
  std::unique_ptr<core::FlagWatcher> flags_ = core::NewFlagWatcher();
  cloud::conversation conv_;
  std::future<void> run_;
  std::unique_ptr<activity::Uploader> uploader_;
  std::jthread uploader_thread_;
};

TEST_F(SimulatorTest, EventsReachTheCloudAcrossADroppedConnection) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The connected flag is set before the uploader starts and cleared while the connection is down.
  flags_->Set({core::FlagWebsocketConnected});
  uploader_ = std::make_unique<activity::Uploader>(cache_, conv_, *flags_,
                                                   activity::UploaderTiming{100ms, 20ms});
  uploader_thread_ = std::jthread([this](std::stop_token stop) { uploader_->RunUploader(stop); });
  cache_.AddUserEnabled("alice");
  cache_.AddUserDisabled("bob");
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() == 2; }));
  EXPECT_EQ(Uploaded()[1], "bob has been disabled on PC-E2E successfully.");

  // The cloud drops the connection; what is recorded meanwhile waits in the cache.
  ASSERT_EQ(Sim({"drop"}), 0);
  // Waits for Run to return after the simulator drops the connection.
  ASSERT_EQ(run_.wait_for(30s), std::future_status::ready);
  flags_->Unset({core::FlagWebsocketConnected});
  cache_.AddUserSignedOut("carol");
  cache_.AddUserRenamed("dave", "david");
  // The new events are still in the activity database while the connection is down.
  EXPECT_FALSE(Rows(f_.File("activity.db")).empty());

  ASSERT_NO_FATAL_FAILURE(Connect());
  flags_->Set({core::FlagWebsocketConnected});
  // The wait needs at least four events, and the list then fixes the exact order. The two events
  // recorded offline come after the earlier two.
  ASSERT_TRUE(Eventually([&] { return Uploaded().size() >= 4; }));
  EXPECT_THAT(Uploaded(),
              ::testing::ElementsAre("alice has been taken over by Orra Identity successfully.",
                                     "bob has been disabled on PC-E2E successfully.",
                                     "carol has been forced to sign out on PC-E2E.",
                                     "dave has been renamed to david on PC-E2E."));
  // Rows leave the cache once they are uploaded.
  EXPECT_TRUE(Eventually([&] { return Rows(f_.File("activity.db")).empty(); }));
}

TEST_F(SimulatorTest, PublishedPackageIsDownloadedVerifiedAndInstalled) {
  const std::string package = f_.programdata() + "/orra-agent_1.0.1.deb";
  // 300000 bytes of filler plus a trailer, so the installed copy is compared against a sizeable
  // known file.
  std::ofstream(package, std::ios::binary) << std::string(300000, 'p') << "end of package";
  const std::string marker = f_.programdata() + "/installed.deb";

  SessionLauncher launcher;
  platform::ScopedProcessLauncherForTesting scoped(launcher);
  // The package path is appended as $2; the harmless "installer" copies it to the marker.
  update::Updater updater(
      {std::string(core::kAgentVersion),
       60s,
       {},
       {"sh", "-c", "cp \"$2\" \"$1.tmp\" && mv \"$1.tmp\" \"$1\"", "sh", marker}});
  auto handler = std::make_shared<UpgradeHandler>(updater);
  cloud::MessageRoute route = cloud::NewMessageRoute();
  route.AddRoute(std::string(cloud::protocol::kChannelDeviceUpgrade), handler);
  conv_.SetRouteMap(route);
  ASSERT_NO_FATAL_FAILURE(Connect());
  // The upgrade is published only after the journal shows the agent connected.
  ASSERT_TRUE(Eventually([&] {
    return ReadText(sim_.dir() + "/journal.jsonl").find("connected") != std::string::npos;
  }));

  ASSERT_EQ(Sim({"upgrade", "--file", package, "--build-number", "300"}), 0);
  auto result = handler->result.get_future();
  ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
  // Empty text is success from Updater::Update.
  EXPECT_EQ(result.get().Text(), "");
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(ReadText(marker), ReadText(package));
  // The journal records the simulator serving the package with status 200.
  EXPECT_THAT(ReadText(sim_.dir() + "/journal.jsonl"),
              HasSubstr("/packages/orra-agent_1.0.1.deb 200"));
}

}  // namespace
}  // namespace orra::e2e
