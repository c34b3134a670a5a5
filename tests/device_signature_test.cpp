// The agent's start-up check of the device signature, on a provisioned folder of a made-up
// machine (fake_machine.h): the same machine starts; a signature from another machine wipes
// the user data and keeps the device off the cloud.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_machine.h"
#include "harness.h"

namespace orra::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kSignaturePrefix = std::string(R"({"bios_uuid":")") + kFakeFirmwareUuid +
                                     R"(","disk_uuids":[")" + kFakeDiskSerial +
                                     R"("],"mac_addrs":)";

// A loopback listener standing where the cloud would be: any connection attempt queues on it.
class CloudStandIn {
 public:
  CloudStandIn() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~CloudStandIn() { close(fd_); }
  std::string Domain() const { return "127.0.0.1:" + std::to_string(port_); }
  bool Contacted() const {
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn >= 0) close(conn);
    return conn >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(DeviceSignature, ProvisionedMachineStartsAndKeepsItsSignature) {
  AgentFixture f;
  ASSERT_EQ(f.Provision(), 0);
  const std::string provisioned = f.Read("device_signature");
  EXPECT_EQ(provisioned.rfind(kSignaturePrefix, 0), 0u) << provisioned;
  EXPECT_EQ(std::filesystem::status(f.File("device_signature")).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  f.StartAgent();
  ASSERT_EQ(f.WaitForStartupEnded(10s), "start-up done");
  EXPECT_TRUE(f.WaitForLog("Compare Signature:", 0s));
  EXPECT_EQ(f.Read("device_status"), "reboot_needed");
  EXPECT_EQ(f.Read("device_signature"), provisioned);
  f.StopAgent();
}

TEST(DeviceSignature, SignatureOfAnotherMachineWipesUserDataAndStaysOffline) {
  AgentFixture f;
  CloudStandIn cloud;
  ASSERT_EQ(f.Provision({"--status", "approved", "--domain", cloud.Domain()}), 0);
  const std::string ours = f.Read("device_signature");
  f.Write("device_signature",
          R"({"bios_uuid":"4c4c4544-0042-3510-8052-b4c04f4e4e32","disk_uuids":["OTHER"],)"
          R"("mac_addrs":["de:ad:be:ef:00:01"]})");
  f.Write("data/verifier.db", "stand-in for the verifier database");

  f.StartAgent();
  ASSERT_EQ(f.WaitForStartupEnded(10s), "start-up done");
  EXPECT_EQ(f.Read("device_status"), "device_signature_changed");
  EXPECT_FALSE(std::filesystem::exists(f.File("data/verifier.db")));
  EXPECT_FALSE(f.WaitForLog("RandomDb DeleteAllUsers", 0s));
  EXPECT_EQ(f.Read("device_signature"), ours) << "the new machine's signature is kept";
  f.StopAgent();

  // The next start sees the status and serves only the pipe.
  f.StartAgent();
  ASSERT_EQ(f.WaitForStartupEnded(10s), "start-up done");
  EXPECT_TRUE(f.WaitForLog("Device status: device_signature_changed", 0s));
  f.StopAgent();
  EXPECT_FALSE(cloud.Contacted()) << "a changed device must not connect";
}

// The first start after installation takes the signature (an image runs on machines other
// than the one it was built on); at any later start a missing one stops start-up.
TEST(DeviceSignature, MissingSignatureIsTakenAtTheFirstStartOnly) {
  const struct {
    const char* status;
    const char* startup;
    const char* status_after;
    bool taken;
  } cases[] = {
      {"newly_installed", "start-up done", "reboot_needed", true},
      {"init", "idle: device signature", "init", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    AgentFixture f;
    ASSERT_EQ(f.Provision({"--status", c.status}), 0);
    std::filesystem::remove(f.File("device_signature"));
    f.StartAgent();
    EXPECT_EQ(f.WaitForStartupEnded(10s), c.startup);
    EXPECT_EQ(f.WaitForLog("checkDeviceSignature failed (", 0s), !c.taken);
    EXPECT_FALSE(f.WaitForLog("Compare Signature:", 0s));
    EXPECT_EQ(std::filesystem::exists(f.File("device_signature")), c.taken);
    if (c.taken) {
      EXPECT_EQ(f.Read("device_signature").rfind(kSignaturePrefix, 0), 0u);
    }
    EXPECT_EQ(f.Read("device_status"), c.status_after);
    f.StopAgent();
  }
}

// A container on overlay has no disk to name: installation goes on, and says so once.
TEST(DeviceSignature, ProvisioningAMachineWithoutADiskNamesNoDiskAndSaysSo) {
  AgentFixture f;
  std::filesystem::remove_all(f.programdata() + "/sys/dev/block");
  std::ofstream(f.programdata() + "/mountinfo") << "28 1 0:40 / / rw - overlay overlay rw\n";
  std::string output;
  EXPECT_EQ(f.RunTool("orra-provision", {"--tenant", "t", "--domain", "d"}, &output), 0) << output;
  EXPECT_NE(output.find("The device signature names no disk: '/' (overlay overlay)"),
            std::string::npos)
      << output;
  EXPECT_NE(f.Read("device_signature").find(R"("disk_uuids":[])"), std::string::npos)
      << f.Read("device_signature");
}

TEST(DeviceSignature, FactsCommandPrintsTheMachinesFactsAndSignature) {
  AgentFixture f;
  std::string output;
  f.RunTool("orra-agent", {"facts"}, &output);
  // Log lines go to standard error; the JSON comes last on standard output.
  const std::string json = output.substr(std::min(output.rfind("\n{\n"), output.size()));
  EXPECT_NE(json.find(R"("hw_id": {"sn":"SN-E2E","uuid":"03020100-0504-0706-0809-0A0B0C0D0E0F"})"),
            std::string::npos)
      << output;
  EXPECT_NE(json.find(R"("device_signature": )" + kSignaturePrefix), std::string::npos) << output;
  EXPECT_NE(json.find(R"("platform": "Linux")"), std::string::npos) << output;
  // Where each identity came from.
  EXPECT_NE(json.find(R"("device_uuid":"SMBIOS tables")"), std::string::npos) << output;
  EXPECT_NE(json.find(R"("disk":"serial")"), std::string::npos) << output;
  EXPECT_NE(json.find(R"("hw_id.sn":"SMBIOS tables")"), std::string::npos) << output;
}

}  // namespace
}  // namespace orra::e2e
