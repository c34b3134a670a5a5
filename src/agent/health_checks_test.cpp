/*
 * Runs each check with hand-made facts, mostly from tables of cases. Each case asserts the verdict
 * and the words an administrator would see. Through ExpectFinding, it also asserts that exactly
 * the problems carry a fix. The cloud cases check which findings come back and in what order,
 * showing the early stop. The last test checks ParseHttpDate: it returns Unix seconds for a
 * well-formed Date header, accepting a lowercase name and extra spaces, and returns nothing when
 * the header is missing, unreadable or followed by other text.
 */
#include "agent/health_checks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/cloud_probe.h"

namespace orra::agent {
namespace {

using ::testing::HasSubstr;
using Verdict = Finding::Verdict;

// The verdict and the words an administrator must see in the detail.
void ExpectFinding(const Finding& f, Verdict verdict, const std::string& words) {
  EXPECT_EQ(f.verdict, verdict) << f.check << ": " << f.detail;
  EXPECT_THAT(f.detail, HasSubstr(words));
  // Every problem says how to fix it; nothing else does.
  EXPECT_EQ(f.fix.empty(), verdict != Verdict::kProblem) << f.check << ": " << f.fix;
}

TEST(HealthChecksTest, AgentAndItsSocket) {
  // The aggregate order is running, pid, socket error.
  ExpectFinding(CheckAgent({false, 0, ""}), Verdict::kProblem, "not running");
  ExpectFinding(CheckAgent({true, 42, "connection refused"}), Verdict::kProblem,
                "does not answer on its socket: connection refused");
  ExpectFinding(CheckAgent({true, 42, ""}), Verdict::kOk, "pid 42");

  // Every field named: path, error, socket, owner, mode, allowed owner, missing, agent running.
  auto socket = [](std::string error, bool is_socket, uid_t owner, mode_t mode, uid_t allowed,
                   bool missing, bool running) {
    return SocketFacts{"/run/s", std::move(error), is_socket, owner,
                       mode,     allowed,          missing,   running};
  };
  const struct {
    SocketFacts facts;
    Verdict verdict;
    std::string words;
  } cases[] = {
      {socket("missing", false, 0, 0, 0, true, true), Verdict::kProblem, "/run/s: missing"},
      {socket("missing", false, 0, 0, 0, true, false), Verdict::kNote,
       "none while the agent is not running"},
      {socket("", false, 0, 0100600, 0, false, true), Verdict::kProblem, "not a socket"},
      {socket("", true, 0, 0140666, 1000, false, true), Verdict::kOk, "mode 0666"},
      {socket("", true, 1000, 0140666, 1000, false, true), Verdict::kOk, "uid 1000"},
      {socket("", true, 1001, 0140666, 1000, false, true), Verdict::kProblem,
       "belongs to uid 1001"},
      {socket("", true, 0, 0140600, 0, false, true), Verdict::kNote,
       "mode 0600: programs running as their user (screen lockers) cannot sign in"},
      {socket("", true, 0, 0140660, 0, false, true), Verdict::kNote, "mode 0660"},
  };
  for (const auto& c : cases) ExpectFinding(CheckSocket(c.facts), c.verdict, c.words);
}

TEST(HealthChecksTest, DataFolderModes) {
  ExpectFinding(CheckDataFolderModes("/d", "No such file or directory", {}), Verdict::kProblem,
                "/d: No such file or directory");
  // A group class holding an ACL's mask is not an opening.
  ExpectFinding(
      CheckDataFolderModes("/d", "", {{"/d", 040700}, {"/d/k2", 0100600}, {"/d/v.db", 0100660}}),
      Verdict::kOk, "closed to others");
  // Others cannot pass a closed folder to reach what lies inside it.
  ExpectFinding(CheckDataFolderModes("/d", "", {{"/d", 040700}, {"/d/log", 040755}}), Verdict::kOk,
                "closed to others");
  const Finding open = CheckDataFolderModes(
      "/d", "", {{"/d", 040755}, {"/d/k2", 0100600}, {"/d/log/service.log", 0100604}});
  // The folder's own 0755 lets others reach the 0604 log file through /d/log, which is not listed.
  // The 0600 k2 has no others bits.
  ExpectFinding(open, Verdict::kProblem, "/d (0755), /d/log/service.log (0604)");
  EXPECT_THAT(open.detail, ::testing::Not(HasSubstr("k2")));
}

TEST(HealthChecksTest, CloudStopsAtTheFirstStepThatFails) {
  using namespace std::chrono_literals;
  const struct {
    CloudProbe probe;
    std::vector<std::pair<std::string, Verdict>> findings;
  } cases[] = {
      {{"", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {{"cloud", Verdict::kProblem}}},
      {{"c.example", "Name or service not known", std::nullopt, std::nullopt, std::nullopt},
       {{"dns", Verdict::kProblem}}},
      {{"c.example", std::nullopt, "Connection refused", std::nullopt, std::nullopt},
       {{"dns", Verdict::kOk}, {"tcp", Verdict::kProblem}}},
      {{"c.example", std::nullopt, std::nullopt, "unable to get local issuer certificate",
        std::nullopt},
       {{"dns", Verdict::kOk}, {"tcp", Verdict::kOk}, {"tls", Verdict::kProblem}}},
      {{"c.example", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
       {{"dns", Verdict::kOk},
        {"tcp", Verdict::kOk},
        {"tls", Verdict::kOk},
        {"clock", Verdict::kNote}}},
      {{"c.example", std::nullopt, std::nullopt, std::nullopt, 60s},
       {{"dns", Verdict::kOk},
        {"tcp", Verdict::kOk},
        {"tls", Verdict::kOk},
        {"clock", Verdict::kOk}}},
      {{"c.example", std::nullopt, std::nullopt, std::nullopt, -61s},
       {{"dns", Verdict::kOk},
        {"tcp", Verdict::kOk},
        {"tls", Verdict::kOk},
        {"clock", Verdict::kProblem}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, Verdict>> got;
    for (const Finding& f : CheckCloud(c.probe)) {
      got.emplace_back(f.check, f.verdict);
      EXPECT_EQ(f.fix.empty(), f.verdict != Verdict::kProblem) << f.check;
    }
    EXPECT_EQ(got, c.findings) << c.probe.domain;
  }
  // The sign picks the wording: positive means this machine is behind the cloud.
  EXPECT_THAT(CheckCloud({"c", std::nullopt, std::nullopt, std::nullopt, 3600s}).back().detail,
              HasSubstr("3600 s behind"));
  EXPECT_THAT(CheckCloud({"c", std::nullopt, std::nullopt, std::nullopt, -90s}).back().detail,
              HasSubstr("90 s ahead of"));
}

TEST(HealthChecksTest, DeviceStatusSaysWhatItBlocks) {
  const std::pair<std::string, Verdict> cases[] = {
      {"approved", Verdict::kOk},
      {"staged", Verdict::kProblem},
      {"init", Verdict::kProblem},
      {"restricted", Verdict::kProblem},
      {"removed", Verdict::kProblem},
      {"device_signature_changed", Verdict::kProblem},
      {"device_uuid_duplicated", Verdict::kProblem},
      {"", Verdict::kProblem},
  };
  for (const auto& [status, verdict] : cases) {
    // Each status must appear in its own detail, except the empty one, which is described instead.
    ExpectFinding(CheckDeviceStatus(status), verdict, status.empty() ? "no device status" : status);
  }
}

TEST(HealthChecksTest, LastConnectionPendingActivitiesAndDisk) {
  constexpr int64_t kNow = 1'000'000;
  ExpectFinding(CheckLastConnection(true, kNow - 5, kNow), Verdict::kOk, "connected now");
  ExpectFinding(CheckLastConnection(false, 0, kNow), Verdict::kProblem, "never connected");
  // 600 s reads "10 min" and is a note because it is under a day.
  ExpectFinding(CheckLastConnection(false, kNow - 600, kNow), Verdict::kNote, "10 min ago");
  ExpectFinding(CheckLastConnection(false, kNow - 3 * 86400, kNow), Verdict::kProblem,
                "3 days ago");
  ExpectFinding(CheckPendingActivities(std::nullopt, false), Verdict::kNote, "unknown");
  ExpectFinding(CheckPendingActivities(0, true), Verdict::kOk, "none");
  ExpectFinding(CheckPendingActivities(7, false), Verdict::kNote, "7 waiting for upload (offline)");
  constexpr uint64_t kMiB = 1024 * 1024;
  // The 100 MiB bound: one MiB less is a problem.
  ExpectFinding(CheckDiskSpace("/d", 99 * kMiB, 1000 * kMiB), Verdict::kProblem, "99 MiB free");
  ExpectFinding(CheckDiskSpace("/d", 100 * kMiB, 1000 * kMiB), Verdict::kOk, "of 1000 MiB");
}

TEST(HealthChecksTest, PamProfileAndNssEntryAreRead) {
  const struct {
    std::optional<std::string> text;
    Verdict verdict;
  } pam[] = {
      {std::nullopt, Verdict::kNote},
      {"auth [success=end default=ignore] pam_orra.so try_first_pass\nauth pam_unix.so\n",
       Verdict::kOk},
      {"# auth pam_orra.so\nauth pam_unix.so\n", Verdict::kNote},
  };
  for (const auto& c : pam) EXPECT_EQ(CheckPamProfile(c.text).verdict, c.verdict);
  const struct {
    std::optional<std::string> text;
    Verdict verdict;
  } nss[] = {
      {std::nullopt, Verdict::kNote},
      {"passwd:\tfiles systemd orra\ngroup: files\n", Verdict::kOk},
      {"passwd: files orra_other\ngroup: files orra\n", Verdict::kNote},
      {"#passwd: files orra\npasswd: files\n", Verdict::kNote},
  };
  for (const auto& c : nss) EXPECT_EQ(CheckNssEntry(c.text).verdict, c.verdict);
}

TEST(CloudProbeTest, ReadsTheDateOfAnAnswer) {
  const std::pair<std::string, std::optional<int64_t>> cases[] = {
      {"HTTP/1.1 404 Not Found\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n", 784111777},
      {"HTTP/1.1 200 OK\r\ndate:   Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nDate: yesterday\r\n\r\n", std::nullopt},
      {"HTTP/1.1 200 OK\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT trailing\r\n\r\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [head, when] : cases) EXPECT_EQ(ParseHttpDate(head), when) << head;
}

}  // namespace
}  // namespace orra::agent
