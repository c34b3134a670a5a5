/*
 * Tests the reporter's pieces: needUpdateDeviceStatus's thresholds, ShortestFloatText's switch
 * between fixed and exponent form, periodSeconds over stored configuration text, and Reporter
 * itself over FakeFacts and a test wire whose sent messages are read back. Each Reporter test
 * checks what reached the wire by channel and decoded payload, plus the log text.
 */
#include "agent/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/testing/wire.h"
#include "base/json.h"
#include "base/testing/error_matchers.h"
#include "base/testing/eventually.h"
#include "cloud/protocol/channels.h"
#include "core/config.h"
#include "core/testing/temp_data_folder.h"
#include "log/logger.h"
#include "log/testing/log_sink.h"

namespace orra::agent {
namespace {

using base::testing::IsError;
using cloud::protocol::SystemInfo;
using cloud::protocol::SystemStatus;
using core::testing::TempDataFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(NeedUpdateDeviceStatus, SendsOnlyChangesThatMatter) {
  // Fields in order: uptime, storageTotal, storageUsage, diskEncrypted, primaryIp.
  const SystemStatus base{1700000000, 500000, 1000, false, "10.0.0.2"};
  // Copies `base` and applies one change, so each case differs from it in a single field.
  const auto with = [&](auto change) {
    SystemStatus s = base;
    change(s);
    return s;
  };
  struct Case {
    const char* name;
    SystemStatus last;
    SystemStatus current;
    bool send;
  };
  // Rates are usage/(last+1): 1005/1001 ≈ 1.004 and 996/1001 ≈ 0.995 stay within bounds; 1020/1001
  // ≈ 1.019 and 980/1001 ≈ 0.979 fall outside. Of the two first-status cases one differs in
  // uptime, the other is sent because usage 0 gives rate 0.
  const Case cases[] = {
      {"nothing changed", base, base, false},
      {"another boot", base, with([](SystemStatus& s) { s.uptime += 1; }), true},
      {"another disk size", base, with([](SystemStatus& s) { s.storageTotal -= 1; }), true},
      {"use grew 0.5%", base, with([](SystemStatus& s) { s.storageUsage = 1005; }), false},
      {"use shrank 0.5%", base, with([](SystemStatus& s) { s.storageUsage = 996; }), false},
      // 1010 / (999 + 1) is exactly the bound: not beyond it.
      {"use at the upper bound", with([](SystemStatus& s) { s.storageUsage = 999; }),
       with([](SystemStatus& s) { s.storageUsage = 1010; }), false},
      {"use grew 2%", base, with([](SystemStatus& s) { s.storageUsage = 1020; }), true},
      {"use shrank 2%", base, with([](SystemStatus& s) { s.storageUsage = 980; }), true},
      {"encryption turned on", base, with([](SystemStatus& s) { s.diskEncrypted = true; }), true},
      {"another address", base, with([](SystemStatus& s) { s.primaryIp = "10.0.0.3"; }), true},
      {"first status of the process", SystemStatus{}, base, true},
      {"first status, all zero", SystemStatus{}, SystemStatus{}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(needUpdateDeviceStatus(c.last, c.current), c.send) << c.name;
  }
}

TEST(ShortestFloatText, ShortestTextWithExponentOnlyForVerySmallOrLargeValues) {
  // Each value crosses one branch: 0.0001 has exponent -4 and stays fixed, 0.00001 has -5 and
  // keeps exponent form, 123456 has 5 and becomes fixed, 1234567 has 6 and stays in exponent form.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},           {1.02, "1.02"},           {0.98, "0.98"},      {1001.0 / 1000, "1.001"},
      {123456, "123456"}, {1e6, "1e+06"},           {5.2e10, "5.2e+10"}, {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {1234567, "1.234567e+06"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(ShortestFloatText(value), text) << text;
}

TEST(PeriodSeconds, FallsBackToTheDefaultBelowTheMinimumOrWhenNotANumberAndStopsAt30Days) {
  struct Case {
    const char* content;  // nullptr: no file
    int64_t report;
    int64_t sync;
  };
  // 2 and 4 are below the minimum of 5 and fall back while 5 is accepted; "60\n" reads as 60 while
  // "60s", "ten", "" and "-30" fall back; 9999999999 is cut to 30 days, 30 × 86400 = 2592000.
  const Case cases[] = {{nullptr, 3600, 43200},
                        {"2", 3600, 43200},
                        {"4", 3600, 43200},
                        {"5", 5, 5},
                        {"7200", 7200, 7200},
                        {"-30", 3600, 43200},
                        {"ten", 3600, 43200},
                        {"", 3600, 43200},
                        {"60s", 3600, 43200},
                        {"60\n", 60, 60},
                        {"9999999999", 2592000, 2592000}};
  for (const Case& c : cases) {
    // A fresh folder per case: when content is nullptr neither key file exists.
    TempDataFolder folder;
    if (c.content != nullptr) {
      folder.Write("report_status_period", c.content);
      folder.Write("2way_sync_period", c.content);
    }
    const std::string name = c.content ? c.content : "(absent)";
    // Both keys get the same text but fall back to their own defaults, 3600 and 43200.
    EXPECT_EQ(periodSeconds(core::kConfigReportStatusPeriod, kDefaultReportStatusPeriodSeconds),
              c.report)
        << name;
    EXPECT_EQ(periodSeconds(core::kConfig2waySyncPeriod, kDefault2waySyncPeriodSeconds), c.sync)
        << name;
  }
}

// Facts a test sets; a set error makes that fact fail.
class FakeFacts : public SystemFacts {
 public:
  std::string Platform() override { return "Linux"; }
  base::Result<std::string> Hostname() override { return pick(hostname); }
  base::Result<device::cpuInfo> CpuInfo() override { return pick(cpu); }
  base::Result<uint64_t> Memory() override { return pick(memory); }
  base::Result<device::hwIdInfo> HwIdInfo() override { return pick(hw); }
  base::Result<device::osInfo> OsInfo() override { return pick(os); }
  base::Result<uint64_t> Uptime() override { return pick(uptime); }
  base::Result<device::storageInfo> StorageInfo() override { return pick(storage); }
  base::Result<bool> IsDiskEncrypted() override { return pick(encrypted); }
  base::Result<std::string> PrimaryIP() override { return pick(ip); }

  // Public so a case can replace one with base::Fail; the defaults are the values the tests below
  // expect on the wire.
  base::Result<std::string> hostname = std::string("pc-1");
  base::Result<device::cpuInfo> cpu = device::cpuInfo{"Test CPU", 4, 8};
  base::Result<uint64_t> memory = uint64_t{16} << 30;
  base::Result<device::hwIdInfo> hw = device::hwIdInfo{"SN-1", "UUID-1", "", ""};
  base::Result<device::osInfo> os = device::osInfo{"Debian GNU/Linux 12 (bookworm)", "12"};
  base::Result<uint64_t> uptime = uint64_t{1700000000};
  // Total then usage: 1000 is the usage the status tests change.
  base::Result<device::storageInfo> storage = device::storageInfo{500000, 1000};
  base::Result<bool> encrypted = false;
  base::Result<std::string> ip = std::string("10.0.0.2");

 private:
  template <typename T>
  static base::Result<T> pick(const base::Result<T>& r) {
    return r;
  }
};

class ReporterTest : public ::testing::Test {
 protected:
  // Only the channel of each message sent so far, in order.
  std::vector<std::string> SentChannels() {
    std::vector<std::string> out;
    for (const auto& m : wire_.SentSoFar()) out.push_back(m.channel);
    return out;
  }

  TempDataFolder folder_;
  log::testing::ScopedLogSink log_;
  testing::Wire wire_;
  FakeFacts facts_;
  std::unique_ptr<core::FlagWatcher> flags_ = core::NewFlagWatcher();
  // "approved" is not among the statuses that silence periodic reports.
  std::string status_ = "approved";
  // Declared after every member it refers to, since members are built in declaration order;
  // status_ is read at each call through the lambda.
  Reporter reporter_{wire_.conversation, facts_, *flags_, [this] { return status_; }};
};

TEST_F(ReporterTest, SystemInfoCarriesTheFacts) {
  ASSERT_THAT(reporter_.reportSystemInfo(), base::testing::IsOk());
  const auto sent = wire_.SentSoFar();
  // Only the information is queued; the status is a separate report.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].channel, "systemInfo");
  auto info = base::json::Decode<SystemInfo>(sent[0].data.text);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->platform, "Linux");
  EXPECT_EQ(info->hostname, "pc-1");
  EXPECT_EQ(info->agentApiVersion, "0.3.46");
  EXPECT_EQ(info->cpuBrand, "Test CPU");
  EXPECT_EQ(info->cpuPhysicalCores, 4);
  EXPECT_EQ(info->cpuLogicalCores, 8);
  // 16 × 2^30 from the uint64_t fact, compared as the payload's int64_t.
  EXPECT_EQ(info->memory, int64_t{16} << 30);
  EXPECT_EQ(info->serialNumber, "SN-1");
  EXPECT_EQ(info->uuid, "UUID-1");
  EXPECT_EQ(info->os, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(info->osVersion, "12");
  EXPECT_EQ(info->arch, "amd64");
}

TEST_F(ReporterTest, AFailingFactSendsNothingAndReturnsItsCause) {
  const base::Error cause = base::Error::New("no firmware tables");
  struct Case {
    const char* text;
    std::function<void(FakeFacts&)> fail;
    bool status;  // a status fact, else an information fact
  };
  const Case cases[] = {
      {"Failed to get Hostname", [&](FakeFacts& f) { f.hostname = base::Fail(cause); }, false},
      {"Failed to get CpuInfo", [&](FakeFacts& f) { f.cpu = base::Fail(cause); }, false},
      {"Failed to get Memory info", [&](FakeFacts& f) { f.memory = base::Fail(cause); }, false},
      {"Failed to get HwIdInfo", [&](FakeFacts& f) { f.hw = base::Fail(cause); }, false},
      {"Failed to get OsInfo", [&](FakeFacts& f) { f.os = base::Fail(cause); }, false},
      {"Failed to get Uptime", [&](FakeFacts& f) { f.uptime = base::Fail(cause); }, true},
      {"Failed to get StorageInfo", [&](FakeFacts& f) { f.storage = base::Fail(cause); }, true},
      {"Failed to get IsDiskEncrypted", [&](FakeFacts& f) { f.encrypted = base::Fail(cause); },
       true},
      {"Failed to get PrimaryIp", [&](FakeFacts& f) { f.ip = base::Fail(cause); }, true},
  };
  for (const Case& c : cases) {
    FakeFacts facts;
    c.fail(facts);
    // A reporter of its own per case, over that case's facts; the wire and the log are shared, so
    // the log check finds each case's line.
    Reporter reporter(wire_.conversation, facts, *flags_, [] { return "approved"; });
    const base::Error err = c.status ? reporter.reportSystemStatus() : reporter.reportSystemInfo();
    // The cause returned is the fact's error unchanged.
    EXPECT_THAT(err, IsError(cause)) << c.text;
    EXPECT_THAT(log_.Text(), HasSubstr(std::string(c.text) + " no firmware tables"));
  }
  // Across all nine cases nothing reached the wire.
  EXPECT_THAT(SentChannels(), ElementsAre());
}

TEST_F(ReporterTest, StatusIsSentAgainOnlyWhenItChangedEnough) {
  // The first report is sent; the identical second one is not.
  ASSERT_THAT(reporter_.reportSystemStatus(), base::testing::IsOk());
  ASSERT_THAT(reporter_.reportSystemStatus(), base::testing::IsOk());
  EXPECT_THAT(SentChannels(), ElementsAre("systemStatus")) << "the same status twice";

  facts_.storage = device::storageInfo{500000, 1005};
  // 1005/1001 ≈ 1.004: within bounds, and last_sent_ keeps usage 1000.
  ASSERT_THAT(reporter_.reportSystemStatus(), base::testing::IsOk());
  EXPECT_THAT(SentChannels(), ElementsAre("systemStatus")) << "0.5% more use alone";

  // Compared with 1000, not 1005, since the skipped status was not stored: 1020/1001 =
  // 1.018981018981019, the rate in the log line.
  facts_.storage = device::storageInfo{500000, 1020};
  ASSERT_THAT(reporter_.reportSystemStatus(), base::testing::IsOk());
  const auto sent = wire_.SentSoFar();
  ASSERT_EQ(sent.size(), 2u) << "2% more use";
  auto status = base::json::Decode<SystemStatus>(sent[1].data.text);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, (SystemStatus{1700000000, 500000, 1020, false, "10.0.0.2"}));
  EXPECT_THAT(log_.Text(),
              HasSubstr("storageUsage chagned from 1000 to 1020, rate: 1.018981018981019"));
}

TEST_F(ReporterTest, ReporterSendsBothAtCycleStartAndStopsWithTheCycle) {
  std::stop_source cycle;
  std::jthread reporter([&] { reporter_.runReporter(cycle.get_token()); });
  // Waits, since the reports run on the reporter thread; both come before its first sleep.
  base::testing::Eventually([&] { return SentChannels().size() >= 2; });
  EXPECT_THAT(SentChannels(), ElementsAre("systemInfo", "systemStatus"));
  // Stopping must end the 3600-second sleep at once, or join would block.
  cycle.request_stop();
  reporter.join();
  // 3600 is the default, as folder_ holds no period file.
  EXPECT_THAT(log_.Text(), HasSubstr("Report system status start, period: 3600"));
  EXPECT_THAT(log_.Text(), HasSubstr("Report system status stop"));
}

}  // namespace
}  // namespace orra::agent
