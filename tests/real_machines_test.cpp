// The agent on the machines it meets outside the lab: disks without a serial number, roots
// that no disk holds, no firmware tables; and what it does when its socket or its data folder
// is taken. Each machine is made up (fake_machine.h, plus mountinfo and a udev database).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "fake_machine.h"
#include "harness.h"

namespace orra::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

void Put(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Builds one made-up machine in a fixture's folder; the fake machine's defaults go first.
class MachineBuilder {
 public:
  explicit MachineBuilder(const AgentFixture& f) : base_(f.programdata()), sys_(base_ + "/sys") {
    struct stat root {};
    stat("/", &root);
    root_link_ = sys_ / "dev/block" /
                 (std::to_string(major(root.st_dev)) + ":" + std::to_string(minor(root.st_dev)));
    // The fake machine's disk goes; each machine says what holds "/".
    fs::remove_all(root_link_);
    Put(base_ + "/etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    // Two processors without topology: the processor fact needs them.
    Put(sys_ / "devices/system/cpu/online", "0-1\n");
  }
  // A block device folder with its number; a partition when `partition` is set.
  fs::path Device(const std::string& rel, const std::string& number, bool partition = false) {
    const fs::path dir = sys_ / "devices" / rel;
    Put(dir / "dev", number + "\n");
    if (partition) Put(dir / "partition", "1\n");
    return dir;
  }
  void RootOn(const fs::path& dir) { fs::create_directory_symlink(dir, root_link_); }
  void Udev(const std::string& number, const std::string& record) {
    Put(base_ + "/udev/b" + number, record);
  }
  void Mount(const std::string& fstype, const std::string& source) {
    Put(base_ + "/mountinfo", "22 28 0:21 / /proc rw - proc proc rw\n28 1 0:40 / / rw,relatime - " +
                                  fstype + " " + source + " rw\n");
  }
  void NoFirmwareTables() { fs::remove_all(sys_ / "firmware/dmi"); }
  const fs::path& sys() const { return sys_; }

 private:
  std::string base_;
  fs::path sys_;
  fs::path root_link_;
};

struct Machine {
  const char* name;
  std::function<void(MachineBuilder&)> build;
  const char* disks;   // the signature's disk_uuids
  const char* uuid;    // systemInfo's uuid
  const char* serial;  // systemInfo's serialNumber
};

class RealMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "http_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(proxy);
  }
};

// Start, connect and report on each: a missing disk serial or firmware table never stops the
// agent or its installation, and the cloud always learns the hardware identity.
TEST_F(RealMachinesTest, AgentStartsConnectsAndReportsOnEveryCommonMachine) {
  const Machine machines[] = {
      {"virtio disk without a serial",
       [](MachineBuilder& m) {
         m.Device("virtio1/block/vda", "254:0");
         m.RootOn(m.Device("virtio1/block/vda/vda1", "254:1", true));
         m.Udev("254:1", "E:ID_FS_TYPE=ext4\nE:ID_FS_UUID=5e1c0a7e-1111-4222-8333-944455556666\n");
       },
       R"(["5e1c0a7e-1111-4222-8333-944455556666"])", "03020100-0504-0706-0809-0A0B0C0D0E0F",
       "SN-E2E"},
      {"Xen xvda",
       [](MachineBuilder& m) {
         m.Device("vbd-51712/block/xvda", "202:0");
         m.RootOn(m.Device("vbd-51712/block/xvda/xvda1", "202:1", true));
         m.Udev("202:1", "E:ID_FS_UUID=0b5e7c3a-91d2-4f6e-8a1b-2c3d4e5f6a7b\n");
       },
       R"(["0b5e7c3a-91d2-4f6e-8a1b-2c3d4e5f6a7b"])", "03020100-0504-0706-0809-0A0B0C0D0E0F",
       "SN-E2E"},
      {"NVMe",
       [](MachineBuilder& m) {
         const fs::path disk = m.Device("pci0/nvme/nvme0/nvme0n1", "259:0");
         Put(disk / "wwid", "eui.0025388b71b2f5c4\n");
         m.RootOn(m.Device("pci0/nvme/nvme0/nvme0n1/nvme0n1p2", "259:2", true));
       },
       R"(["eui.0025388b71b2f5c4"])", "03020100-0504-0706-0809-0A0B0C0D0E0F", "SN-E2E"},
      {"ZFS on root",
       [](MachineBuilder& m) {
         m.Mount("zfs", "rpool/ROOT/ubuntu_a1b2c3");
         m.Udev("259:3",
                "E:ID_FS_TYPE=zfs_member\nE:ID_FS_LABEL=rpool\nE:ID_FS_UUID=5927846152784639\n");
       },
       R"(["5927846152784639"])", "03020100-0504-0706-0809-0A0B0C0D0E0F", "SN-E2E"},
      {"container on overlay", [](MachineBuilder& m) { m.Mount("overlay", "overlay"); }, "[]",
       "03020100-0504-0706-0809-0A0B0C0D0E0F", "SN-E2E"},
      {"btrfs whose /dev node the service cannot see",
       [](MachineBuilder& m) {
         const fs::path disk = m.Device("virtio2/block/vdb", "254:16");
         Put(disk / "serial", "BTRFS-E2E\n");
         const fs::path part = m.Device("virtio2/block/vdb/vdb2", "254:18", true);
         fs::create_directories(m.sys() / "class/block");
         fs::create_directory_symlink(part, m.sys() / "class/block/vdb2");
         m.Mount("btrfs", "/dev/orra-e2e-absent/vdb2");
       },
       R"(["BTRFS-E2E"])", "03020100-0504-0706-0809-0A0B0C0D0E0F", "SN-E2E"},
      {"no SMBIOS tables (an ARM board)",
       [](MachineBuilder& m) {
         m.NoFirmwareTables();
         Put(m.sys() / "firmware/devicetree/base/serial-number",
             std::string("1000000af00d", 12) + std::string(1, '\0'));
         m.Device("mmc0/block/mmcblk0", "179:0");
         m.RootOn(m.Device("mmc0/block/mmcblk0/mmcblk0p2", "179:2", true));
         Put(m.sys() / "devices/mmc0/block/mmcblk0/device/serial", "0x1234abcd\n");
       },
       R"(["0x1234abcd"])", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4", "1000000af00d"},
  };
  for (const Machine& machine : machines) {
    SCOPED_TRACE(machine.name);
    AgentFixture f;
    CloudSimulator sim(f);
    ASSERT_TRUE(sim.started());
    setenv("SSL_CERT_FILE", sim.ca().c_str(), 1);
    MachineBuilder builder(f);
    machine.build(builder);

    ASSERT_EQ(sim.Provision({"--status", "init", "--domain", sim.domain()}), 0);
    const auto signature = nlohmann::json::parse(f.Read("device_signature"), nullptr, false);
    ASSERT_FALSE(signature.is_discarded()) << f.Read("device_signature");
    EXPECT_EQ(signature["disk_uuids"], nlohmann::json::parse(machine.disks));
    f.Write("account_backend", "simulated:" + f.programdata() + "/machine.json");
    ASSERT_EQ(
        f.RunTool("orra-accounts", {"--backend", "simulated:" + f.programdata() + "/machine.json",
                                    "init", "PC-E2E"}),
        0);
    f.Write("test_backoff_unit_ms", "100");

    f.StartAgent();
    ASSERT_EQ(f.WaitForStartupEnded(20s), "start-up done") << f.Read("log/service.log");
    ASSERT_TRUE(f.WaitForLog("Websocket connected (approved)", 20s)) << f.Read("log/service.log");
    nlohmann::json info;
    ASSERT_TRUE(Eventually([&] {
      for (const std::string& line : sim.Journal()) {
        auto entry = nlohmann::json::parse(line, nullptr, false);
        if (!entry.is_discarded() && entry.value("channel", "") == "systemInfo") {
          info = entry["data"];
        }
      }
      return !info.is_null();
    })) << f.Read("log/service.log");
    EXPECT_EQ(info.value("uuid", ""), machine.uuid);
    EXPECT_EQ(info.value("serialNumber", ""), machine.serial);
    EXPECT_LT(f.StopAgent(), 5s);
  }
}

// The logon socket's path is taken by something that is not a stale socket: the start fails
// at once (no READY), systemd would see it and restart, and the status says why.
TEST_F(RealMachinesTest, LogonSocketThatCannotBeMadeFailsTheStartWithinSeconds) {
  AgentFixture f;
  ASSERT_EQ(f.Provision(), 0);
  Put(f.programdata() + "/agent.sock/taken", "a folder where the socket would be");
  f.StartAgent();
  EXPECT_EQ(f.WaitForStartupEnded(10s), "start-up failed: the logon socket cannot be made");
  ASSERT_TRUE(Eventually([&] { return !f.AgentRunning(); }, 10s));
  f.StopAgent();
  ASSERT_TRUE(WIFEXITED(f.stop_status()));
  EXPECT_EQ(WEXITSTATUS(f.stop_status()), 1);
  EXPECT_THAT(f.Read("log/service.log"), HasSubstr("create ipc server failed"));
  std::string status;
  EXPECT_EQ(f.RunTool("orra-agent", {"status"}, &status), 3);
  EXPECT_THAT(status, HasSubstr("start-up:           failed: the logon socket cannot be made\n"));
}

// A second agent on the same data folder refuses at once and leaves the first one serving.
TEST_F(RealMachinesTest, SecondAgentOnTheSameDataFolderRefusesToStart) {
  AgentFixture f;
  ASSERT_EQ(f.Provision(), 0);
  f.StartAgent();
  ASSERT_EQ(f.WaitForStartupEnded(10s), "start-up done");
  std::string output;
  EXPECT_EQ(f.RunProgram(BinDir() + "/orra-agent", {}, {}, "", &output), 1);
  EXPECT_THAT(output, HasSubstr("another orra-agent uses this data folder"));
  EXPECT_TRUE(f.LogonSocketAccepts()) << "the first agent still serves";
  EXPECT_EQ(f.Read("device_status"), "reboot_needed") << "the second one advanced nothing";
  EXPECT_LT(f.StopAgent(), 5s);
}

// A start-up that gives up tells systemd and the status command the same: alive, idle, why.
TEST_F(RealMachinesTest, IdleAgentSaysSoToSystemdAndToTheStatusCommand) {
  AgentFixture f;
  // Past the first start, which would take the missing signature.
  ASSERT_EQ(f.Provision({"--status", "init"}), 0);
  fs::remove(f.File("device_signature"));
  f.StartAgent();
  EXPECT_EQ(f.WaitForStartupEnded(10s), "idle: device signature");
  std::string status;
  ASSERT_TRUE(Eventually(
      [&] {
        return f.RunTool("orra-agent", {"status"}, &status) == 0 &&
               status.find("idle (pid ") != std::string::npos;
      },
      10s))
      << status;
  EXPECT_THAT(status, HasSubstr("idle (pid " + std::to_string(f.agent_pid()) +
                                "): checkDeviceSignature failed ("));
  EXPECT_LT(f.StopAgent(), 5s);
}

// Absurd periods take their bounds with one warning; nothing spins.
TEST_F(RealMachinesTest, AbsurdPeriodsAreBoundedAndWarnedOnce) {
  AgentFixture f;
  CloudSimulator sim(f);
  ASSERT_TRUE(sim.started());
  setenv("SSL_CERT_FILE", sim.ca().c_str(), 1);
  ASSERT_EQ(sim.Provision({"--status", "init", "--domain", sim.domain()}), 0);
  f.Write("account_backend", "simulated:" + f.programdata() + "/machine.json");
  ASSERT_EQ(
      f.RunTool("orra-accounts",
                {"--backend", "simulated:" + f.programdata() + "/machine.json", "init", "PC"}),
      0);
  f.Write("report_status_period", "9999999999\n");
  f.Write("2way_sync_period", "9999999999");
  f.Write("login_timeout", "0");
  f.StartAgent();
  ASSERT_TRUE(f.WaitForLog("Websocket connected (approved)", 20s)) << f.Read("log/service.log");
  ASSERT_TRUE(f.WaitForLog("Sync period: 2592000", 5s)) << f.Read("log/service.log");
  EXPECT_TRUE(f.WaitForLog("Report system status start, period: 2592000", 5s));
  std::this_thread::sleep_for(2s);
  const std::string log = f.Read("log/service.log");
  EXPECT_THAT(log, HasSubstr("configuration 2way_sync_period is '9999999999': above the longest "
                             "allowed (5 .. 2592000 s); 2592000 s is used"));
  // A spinning reporter would report its status many times a second.
  int statuses = 0;
  for (const std::string& line : sim.Journal()) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    statuses += !entry.is_discarded() && entry.value("event", "") == "message" &&
                entry.value("channel", "") == "systemStatus";
  }
  EXPECT_EQ(statuses, 1);
  EXPECT_EQ(log.find("Sync locally = true"), std::string::npos);
  EXPECT_LT(f.StopAgent(), 5s);
}

}  // namespace
}  // namespace orra::e2e
