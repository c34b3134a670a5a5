/*
 * Builds the world of a sign-in bench: a simulator started on a work folder, a device data folder
 * provisioned against it, directory users and local accounts, the agent process, and a signed
 * connection to the simulator. ConnectedDevice comes first; its Add calls change the simulator's
 * state file and the simulated machine the agent syncs from, and WaitForStoredUsers waits for the
 * running agent's status file to show the result. RunningAgent and CloudEcho both take a
 * ConnectedDevice and use its environment, folders and address. BenchX and BenchVerifier give the
 * SRP values the bench user is registered with, and SrpBothSides runs both ends of that handshake
 * in-process.
 */
#include "online_agent.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "bench_common.h"
#include "cloud/protocol/channels.h"
#include "cloud/protocol/message.h"
#include "cloud/protocol/payloads.h"
#include "core/config.h"
#include "core/files.h"
#include "crypto/encoding.h"
#include "crypto/pbkdf2.h"
#include "device/signature.h"
#include "logon/client/client.h"
#include "logon/client/signin.h"
#include "logon/protocol/srp/multiplier.h"
#include "logon/protocol/srp_client.h"
#include "platform/simulated/simulated_accounts.h"
#include "sim_state.h"
#include "vault/keys.h"

namespace orra::bench {

using namespace std::chrono_literals;

namespace {

constexpr char kTenant[] = "tenant-demo";

// The x the client derives from the bench password, salt and hash meta, so the verifier built from
// it matches what a real sign-in computes.
std::string BenchX() {
  const std::string salt = *crypto::HexDecode(kBenchSaltHex);
  return *crypto::PasswordX(crypto::kHashTypePbkdf2, kBenchHashMeta, kBenchPassword, salt);
}

std::string Hex(const BIGNUM* n) {
  // BN_bn2hex allocates with OpenSSL, so the text is copied out before OPENSSL_free.
  char* text = BN_bn2hex(n);
  std::string out = text;
  OPENSSL_free(text);
  return out;
}

// Points this process's PROGRAMDATA at another folder for as long as it lives.
class ScopedProgramData {
 public:
  explicit ScopedProgramData(const std::string& folder) {
    // Kept only when set, so the destructor can tell an unset variable from one holding an empty
    // string.
    if (const char* now = std::getenv("PROGRAMDATA")) saved_ = now;
    setenv("PROGRAMDATA", folder.c_str(), 1);
  }
  ~ScopedProgramData() {
    if (saved_) {
      setenv("PROGRAMDATA", saved_->c_str(), 1);
    } else {
      unsetenv("PROGRAMDATA");
    }
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace

srp::BigNum BenchVerifier() {
  const srp::Group& group = *srp::srpGroup(srp::kLogonGroup);
  srp::BigNum v = srp::NewBigNum();
  BN_CTX* ctx = BN_CTX_new();
  // v = g^x mod N in the logon group; the temporary BN_CTX is freed right after.
  BN_mod_exp(v.get(), group.g.get(), srp::BigNumFromBytes(BenchX()).get(), group.n.get(), ctx);
  BN_CTX_free(ctx);
  return v;
}

void SrpBothSides(const BIGNUM* verifier) {
  const std::string salt = *crypto::HexDecode(kBenchSaltHex);
  const srp::BigNum x = srp::BigNumFromBytes(BenchX());
  logon::SrpClient client(x.get());
  const srp::BigNum k = std::move(*srp::NumberFromString(srp::srpMultiplier));
  auto server =
      srp::newSRP(srp::Role::kServer, srp::srpGroup(srp::kLogonGroup), verifier, k.get()).srp;
  const std::string a = client.PublicA();
  // The client's A goes to the server before B is read back, the order of the real exchange.
  if (server->SetOthersPublic(srp::BigNumFromBytes(a).get()).failed()) Fail("A refused");
  const std::string b = srp::BytesOf(server->EphemeralPublic());
  auto proof = client.Proof(b, salt, kBenchUserId);
  if (!proof || !server->Key()) Fail("no key");
  auto m = server->M(salt, kBenchUserId);
  // Three checks: the server's M exists, the server accepts the client's proof, and the client
  // accepts the server's M; any mismatch ends the bench.
  if (!m || !server->GoodClientProof(*proof) || !client.CheckServer(*m)) Fail("proofs");
}

void SignInOnce(const std::string& pipe) {
  auto client = logon::Client::Dial(pipe, 30s);
  if (!client) Fail(client.error().Text());
  auto outcome = logon::SignIn(**client, kBenchUser, kBenchPassword);
  // Two failures are told apart: a transport error, or a sign-in the agent answered but refused,
  // with its reason.
  if (!outcome || !outcome->success) {
    Fail("sign-in: " + (outcome ? outcome->reason : outcome.error().Text()));
  }
}

ConnectedDevice::ConnectedDevice(const std::string& work)
    : sim_(BinDir() + "/orra-cloud-sim", work + "/sim", work + "/sim/state.json",
           support::EnvironmentWith({})),
      programdata_(work + "/connected") {
  if (!sim_.started()) Fail("orra-cloud-sim did not start");
  std::filesystem::create_directories(programdata_);
  // Run with Environment(), so the tool sees this device's PROGRAMDATA; provisioning comes after
  // the simulator has started.
  if (!Run(BinDir() + "/orra-cloud-sim",
           {"provision", "--status", "init", "--state", sim_.state(), "--tenant", "tenant-demo",
            "--domain", sim_.domain()},
           Environment())) {
    Fail("provisioning failed");
  }
  // The user sync reads a simulated machine, never this one's accounts.
  std::ofstream(folder() + "/account_backend") << "simulated:" << programdata_ << "/machine.json";
  sim_.TrustFromThisProcess();
}

std::vector<std::string> ConnectedDevice::Environment() const {
  // The directory-user snapshot too stays in the throw-away folder.
  return {"PROGRAMDATA=" + programdata_, "ORRA_PIPE_PATH=" + pipe(),
          "ORRA_NSS_SNAPSHOT=" + programdata_ + "/directory-users"};
}

void ConnectedDevice::AddBenchUser() const {
  const std::string sim = BinDir() + "/orra-cloud-sim";
  // Appended to both commands, so the user and its license land in the same state file and tenant.
  const std::vector<std::string> where = {"--state", sim_.state(), "--tenant", kTenant};
  std::vector<std::string> set = {"user-set",
                                  "--username",
                                  std::string(kBenchUser),
                                  "--id",
                                  std::string(kBenchUserId),
                                  "--hash-type",
                                  std::string(crypto::kHashTypePbkdf2),
                                  "--hash-meta",
                                  std::string(kBenchHashMeta),
                                  "--srp-salt",
                                  std::string(kBenchSaltHex),
                                  "--srp-verifier",
                                  Hex(BenchVerifier().get())};
  std::vector<std::string> license = {"license", "--assign", std::string(kBenchUserId)};
  set.insert(set.end(), where.begin(), where.end());
  license.insert(license.end(), where.begin(), where.end());
  // Short-circuits: no license is assigned when adding the user fails.
  if (!Run(sim, set) || !Run(sim, license)) Fail("cannot add the bench user");
  // Without a local account the agent would not sync the bench user.
  AddLocalAccounts({std::string(kBenchUser)});
}

namespace {

constexpr std::string_view kDirectoryIdPrefix = "id-dir-";
constexpr std::string_view kNewcomerIdPrefix = "id-newcomer-";

std::string DirectoryName(int i) { return "diruser" + std::to_string(i); }

}  // namespace

void ConnectedDevice::AddLocalAccounts(const std::vector<std::string>& names) const {
  platform::SimulatedAccounts api(programdata_ + "/machine.json");
  auto machine = api.Load();
  if (!machine) Fail("read the simulated machine: " + machine.error().Text());
  // An empty machine gets the built-in groups, so a "users" group exists to take the new members.
  if (machine->groups.empty()) {
    machine->groups = platform::SimulatedMachine::WithBuiltinGroups().groups;
  }
  // Names are appended without checking for existing accounts, so adding a name twice makes two
  // entries.
  for (const std::string& name : names) machine->accounts.push_back({name, "", 0x10201});
  for (auto& group : machine->groups) {
    if (group.well_known == "users")
      group.members.insert(group.members.end(), names.begin(), names.end());
  }
  if (api.Store(*machine).failed()) Fail("store the simulated machine");
}

void ConnectedDevice::addToDirectory(std::string_view idPrefix,
                                     const std::vector<std::string>& names) const {
  // One verifier is shared by all users, since they all get the bench user's password.
  const std::string verifier = Hex(BenchVerifier().get());
  base::Error err =
      cloudsim::UpdateState(sim_.state(), [&](cloudsim::SimState& state) -> base::Error {
        // operator[] creates the tenant if the state has none yet.
        cloudsim::SimTenant& tenant = state.tenants[kTenant];
        for (size_t i = 0; i < names.size(); ++i) {
          cloudsim::SimUser user;
          // Ids are the prefix and the index from 0: "id-dir-0", "id-dir-1", and so on; a second
          // call with the same prefix repeats them.
          user.id = std::string(idPrefix) + std::to_string(i);
          user.username = names[i];
          user.display_name = "Directory User " + std::to_string(i);
          user.hash_type = crypto::kHashTypePbkdf2;
          user.hash_meta = kBenchHashMeta;
          user.srp_salt = kBenchSaltHex;
          user.srp_verifier = verifier;
          tenant.users.push_back(user);
          tenant.licenses.push_back(user.id);
        }
        return {};
      });
  if (err.failed()) Fail("add the directory users: " + err.Text());
}

void ConnectedDevice::AddDirectoryUsers(int count) const {
  std::vector<std::string> names;
  // Names run diruser0 to diruser(count-1), matching ids id-dir-0 onward.
  for (int i = 0; i < count; ++i) names.push_back(DirectoryName(i));
  addToDirectory(kDirectoryIdPrefix, names);
  AddLocalAccounts(names);
}

std::vector<std::string> ConnectedDevice::AddNewcomers(int count) const {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back("newcomer" + std::to_string(i));
  addToDirectory(kNewcomerIdPrefix, names);
  return names;
}

void ConnectedDevice::AssignNewcomers(int count) const {
  nlohmann::json ids = nlohmann::json::array();
  // The ids are rebuilt from the index, so they match AddNewcomers' only for the same count: 2
  // gives {"assigned_list":["id-newcomer-0","id-newcomer-1"]}.
  for (int i = 0; i < count; ++i) ids.push_back(std::string(kNewcomerIdPrefix) + std::to_string(i));
  const nlohmann::json data = {{"assigned_list", ids}};
  if (!Run(BinDir() + "/orra-cloud-sim",
           {"push", "--dir", sim_.dir(), "--channel", "licenseChanged", "--data", data.dump()},
           Environment())) {
    Fail("cannot assign the newcomers to the device");
  }
}

void ConnectedDevice::RemoveDirectoryUsers() const {
  base::Error err =
      cloudsim::UpdateState(sim_.state(), [&](cloudsim::SimState& state) -> base::Error {
        cloudsim::SimTenant& tenant = state.tenants[kTenant];
        // Only the id-dir- rows go; the bench user and the newcomers stay.
        std::erase_if(tenant.users, [](const cloudsim::SimUser& u) {
          return u.id.starts_with(kDirectoryIdPrefix);
        });
        std::erase_if(tenant.licenses,
                      [](const std::string& id) { return id.starts_with(kDirectoryIdPrefix); });
        return {};
      });
  if (err.failed()) Fail("remove the directory users: " + err.Text());
}

void ConnectedDevice::WaitForStoredUsers(int count) const {
  // The trailing comma keeps 10 from matching a status of 100: "\"cached_users\":10," is not in
  // "\"cached_users\":100,".
  const std::string expected = "\"cached_users\":" + std::to_string(count) + ",";
  if (!WaitForText(folder() + "/agent_status.json", expected, std::chrono::minutes(5))) {
    Fail("the agent did not store " + std::to_string(count) + " users:\n" +
         ReadText(folder() + "/agent_status.json"));
  }
}

RunningAgent::RunningAgent(const ConnectedDevice& device) {
  const std::string log = device.folder() + "/log/service.log";
  // Both files are removed first, so the wait cannot match lines an earlier agent logged.
  for (const std::string& file : {log, log + "_1"}) std::filesystem::remove(file);
  pid_ = Spawn(BinDir() + "/orra-agent", {}, device.Environment());
  // Each text is waited for up to the 30 s default.
  if (!WaitForLogText(log, "Websocket connected (approved)") ||
      !WaitForLogText(log, "Verifier db ready")) {
    Fail("the agent did not connect:\n" + ReadText(log));
  }
}

RunningAgent::~RunningAgent() { Stop(pid_); }

CloudEcho::CloudEcho(const ConnectedDevice& device) {
  // The device's own settings and key, as the agent reads them.
  ScopedProgramData scope(device.programdata());
  auto tenant = core::GetConfig(core::kConfigTenant);
  auto key = vault::GetPrivateKey();
  auto folder = core::GetDataFolder("device_signature");
  if (!tenant || !key || !folder) Fail("the device's settings or key are missing");
  auto signature = device::LoadFromFile(*folder);
  if (!signature) Fail(signature.error().Text());
  // The connection carries the device's BIOS UUID, tenant and key, as the agent would sign in
  // with.
  auto connection = cloud::GetConnection(signature->BiosUuid, *tenant, device.address(), *key);
  if (!connection) Fail(connection.error().Text());
  connection_ = std::move(*connection);
  // Encoded once here; each Trip resends the same envelope.
  request_ = cloud::protocol::EncodeMessage(
                 cloud::protocol::kChannelUser,
                 cloud::protocol::GetUsers{{{std::string(kBenchUser), 0}},
                                           std::string(cloud::protocol::kIdTypeUsername)})
                 .value();
}

CloudEcho::~CloudEcho() { connection_->Close().IgnoreError(); }

// Only that an answer arrives is checked, not what it says.
void CloudEcho::Trip() {
  if (connection_->WriteMessage(cloud::MessageType::kText, request_).failed()) Fail("cloud write");
  auto answer = connection_->ReadMessage();
  if (!answer) Fail(answer.error().Text());
}

}  // namespace orra::bench
