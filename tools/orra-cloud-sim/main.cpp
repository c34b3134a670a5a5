// orra-cloud-sim: the local cloud service for the demo and the end-to-end tests.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/text.h"
#include "core/files.h"
#include "directory.h"
#include "password_verifier.h"
#include "server.h"
#include "sim_state.h"

namespace {

using orra::base::Error;
using orra::cloudsim::SimState;
using orra::cloudsim::SimUser;

constexpr char kUsage[] =
    "usage: orra-cloud-sim COMMAND [options]\n"
    "\n"
    "Serving:\n"
    "  serve --state FILE --dir DIR [--port N] [--host-names NAME,NAME]\n"
    "      TLS WebSocket service on 127.0.0.1:N (0 or absent: any free port, written to "
    "DIR/port).\n"
    "      DIR gets ca.pem (trust it with SSL_CERT_FILE), server.pem/.key, journal.jsonl (one "
    "JSON\n"
    "      line per event and received message) and control.sock. The certificate names "
    "localhost,\n"
    "      127.0.0.1, ::1 and the --host-names (made on first run). Stops on SIGINT or SIGTERM.\n"
    "\n"
    "Live commands to a running service (--dir DIR):\n"
    "%s"
    "  journal                             print DIR/journal.jsonl\n"
    "\n"
    "State commands (--state FILE --tenant T; they edit the state file, running or not):\n"
    "  user-set --username U [--id ID] [--display-name N] [--status S] [--privilege P]\n"
    "           [--uid N] [--gid N] [--totp-key K] [--hash-type T] [--hash-meta M]\n"
    "           [--password P | --srp-salt HEX --srp-verifier HEX] [--devices UUID,UUID]\n"
    "      adds or changes a directory user (its version goes up by one). --password stores\n"
    "      only a fresh salt and the SRP verifier (hash_type pbkdf2-sha256, hash_meta\n"
    "      {\"iterations\":N}: x = PBKDF2-HMAC-SHA256(password, salt bytes, N, 32), v = g^x mod "
    "N)\n"
    "  user-remove --username U\n"
    "  device-status --status S [--device UUID]   the status answered on deviceStatus\n"
    "  license --assign ID | --unassign ID\n"
    "  users-generate --count N [--prefix P] [--unlicensed]\n"
    "      adds N users P0..P(N-1) (ids P-id-0..; P defaults to \"user\"), licensed unless\n"
    "      --unlicensed\n";

void PrintUsage(FILE* out) { std::fprintf(out, kUsage, orra::cloudsim::kControlHelp); }

int Fail(const std::string& text) {
  std::fprintf(stderr, "orra-cloud-sim: %s\n", text.c_str());
  return 1;
}

// "--name value" pairs and bare "--flag"s.
struct Args {
  std::map<std::string, std::string> values;

  bool Has(const std::string& name) const { return values.count(name) > 0; }
  std::string Get(const std::string& name, const std::string& def = "") const {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
  }
};

Args ParseArgs(int argc, char** argv) {
  static const std::vector<std::string> kFlags = {"--binary", "--mute", "--drop", "--garbage",
                                                  "--unlicensed"};
  Args args;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (std::find(kFlags.begin(), kFlags.end(), name) != kFlags.end() || i + 1 >= argc) {
      args.values[name] = "true";
    } else {
      args.values[name] = argv[++i];
    }
  }
  return args;
}

int Serve(const Args& args) {
  if (!args.Has("--state") || !args.Has("--dir")) return Fail("serve needs --state and --dir");
  const auto port = orra::base::ParseInt(args.Get("--port", "0"));
  if (!port || *port < 0 || *port > 65535) return Fail("bad --port");
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the I/O thread starts

  std::vector<std::string> names;
  if (args.Has("--host-names")) names = orra::base::Split(args.Get("--host-names"), ",");
  orra::cloudsim::Simulator sim(
      {args.Get("--state"), args.Get("--dir"), static_cast<uint16_t>(*port), names});
  if (Error e = sim.Start(); e.failed()) return Fail(e.Text());
  std::printf("orra-cloud-sim listening on 127.0.0.1:%u\n", sim.port());
  std::fflush(stdout);
  const timespec slice{1, 0};
  while (sigtimedwait(&signals, nullptr, &slice) < 0) {
  }
  sim.Stop();
  return 0;
}

int Live(const std::string& command, const Args& args) {
  if (!args.Has("--dir")) return Fail(command + " needs --dir");
  nlohmann::json request = {{"cmd", command}};
  if (args.Has("--device")) request["device"] = args.Get("--device");
  if (args.Has("--channel")) request["channel"] = args.Get("--channel");
  if (args.Has("--raw")) request["raw"] = args.Get("--raw");
  if (args.Has("--binary")) request["binary"] = true;
  for (const char* flag : {"--mute", "--drop", "--garbage"}) {
    if (args.Has(flag)) request[flag + 2] = true;
  }
  for (const char* name : {"--file", "--name", "--build-number", "--checksum"}) {
    if (!args.Has(name)) continue;
    std::string key = std::string(name).substr(2);
    std::replace(key.begin(), key.end(), '-', '_');
    request[key] = args.Get(name);
  }
  try {
    if (args.Has("--data")) request["data"] = nlohmann::json::parse(args.Get("--data"));
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("--data is not JSON: ") + e.what());
  }
  for (const char* name : {"--count", "--delay-ms"}) {
    if (!args.Has(name)) continue;
    const auto n = orra::base::ParseInt(args.Get(name));
    if (!n) return Fail(std::string("bad ") + name);
    request[std::string(name) == "--count" ? "count" : "delay_ms"] = *n;
  }

  const std::string path = args.Get("--dir") + "/control.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return Fail("control socket path too long");
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return Fail("cannot reach the simulator at " + path);
  }
  const std::string line = request.dump() + "\n";
  std::string answer;
  if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char buf[4096];
    ssize_t n;
    while (answer.find('\n') == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0) {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (answer.empty()) return Fail("no answer from the simulator");
  std::fputs(answer.c_str(), stdout);
  return nlohmann::json::parse(answer, nullptr, false).value("ok", false) ? 0 : 1;
}

// Applies the user options to `user`.
Error SetUserFields(const Args& args, SimUser& user) {
  const std::map<std::string, std::string SimUser::*> texts = {
      {"--id", &SimUser::id},
      {"--display-name", &SimUser::display_name},
      {"--status", &SimUser::status},
      {"--privilege", &SimUser::privilege},
      {"--totp-key", &SimUser::totp_key},
      {"--hash-type", &SimUser::hash_type},
      {"--hash-meta", &SimUser::hash_meta},
      {"--srp-salt", &SimUser::srp_salt},
      {"--srp-verifier", &SimUser::srp_verifier}};
  for (const auto& [name, member] : texts) {
    if (args.Has(name)) user.*member = args.Get(name);
  }
  for (const auto& [name, member] :
       {std::pair{"--uid", &SimUser::uid}, std::pair{"--gid", &SimUser::gid}}) {
    if (!args.Has(name)) continue;
    const auto n = orra::base::ParseInt(args.Get(name));
    if (!n) return orra::base::Errorf("bad {}", name);
    user.*member = *n;
  }
  if (args.Has("--devices")) user.devices = orra::base::Split(args.Get("--devices"), ",");
  if (args.Has("--password")) {
    auto made = orra::cloudsim::MakePasswordVerifier(args.Get("--password"));
    if (!made) return made.error();
    user.hash_type = made->hash_type;
    user.hash_meta = made->hash_meta;
    user.srp_salt = made->salt_hex;
    user.srp_verifier = made->verifier_hex;
  }
  return {};
}

Error GenerateUsers(orra::cloudsim::SimTenant& tenant, const Args& args) {
  const auto count = orra::base::ParseInt(args.Get("--count"));
  if (!count) return Error::New("users-generate needs --count N");
  return orra::cloudsim::GenerateUsers(tenant, args.Get("--prefix", "user"),
                                       static_cast<int>(*count), !args.Has("--unlicensed"));
}

int StateCommand(const std::string& command, const Args& args) {
  if (!args.Has("--state") || !args.Has("--tenant"))
    return Fail(command + " needs --state and --tenant");
  const std::string tenant_name = args.Get("--tenant");
  const std::string username = args.Get("--username");
  Error err = orra::cloudsim::UpdateState(args.Get("--state"), [&](SimState& state) -> Error {
    auto& tenant = state.tenants[tenant_name];
    auto find_user = [&]() -> std::vector<SimUser>::iterator {
      return std::find_if(tenant.users.begin(), tenant.users.end(),
                          [&](const SimUser& u) { return u.username == username; });
    };
    if (command == "user-set") {
      if (username.empty()) return Error::New("user-set needs --username");
      auto it = find_user();
      if (it == tenant.users.end()) {
        SimUser user;
        user.username = username;
        user.id = "u-" + username;
        user.version = 0;
        it = tenant.users.insert(tenant.users.end(), std::move(user));
      }
      if (Error e = SetUserFields(args, *it); e.failed()) return e;
      ++it->version;
      return {};
    }
    if (command == "user-remove") {
      auto it = find_user();
      if (it == tenant.users.end()) return orra::base::Errorf("no user {}", username);
      tenant.users.erase(it);
      return {};
    }
    if (command == "device-status") {
      if (!args.Has("--status")) return Error::New("device-status needs --status");
      int changed = 0;
      for (auto& device : tenant.devices) {
        if (!args.Has("--device") || device.uuid == args.Get("--device")) {
          device.status = args.Get("--status");
          ++changed;
        }
      }
      return changed ? Error() : Error::New("no such device");
    }
    if (command == "users-generate") return GenerateUsers(tenant, args);
    // license
    if (args.Has("--assign")) {
      const std::string id = args.Get("--assign");
      if (std::find(tenant.licenses.begin(), tenant.licenses.end(), id) == tenant.licenses.end()) {
        tenant.licenses.push_back(id);
      }
      return {};
    }
    if (args.Has("--unassign")) {
      std::erase(tenant.licenses, args.Get("--unassign"));
      return {};
    }
    return Error::New("license needs --assign or --unassign");
  });
  if (err.failed()) return Fail(err.Text());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    PrintUsage(argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  const Args args = ParseArgs(argc, argv);
  if (command == "serve") return Serve(args);
  if (command == "push" || command == "drop" || command == "ping" || command == "behave" ||
      command == "reset" || command == "refuse" || command == "sessions" || command == "publish" ||
      command == "upgrade") {
    return Live(command, args);
  }
  if (command == "journal") {
    auto text = orra::core::ReadFileToBytes(args.Get("--dir") + "/journal.jsonl");
    if (!text) return Fail(text.error().Text());
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  if (command == "user-set" || command == "user-remove" || command == "device-status" ||
      command == "license" || command == "users-generate") {
    return StateCommand(command, args);
  }
  PrintUsage(stderr);
  return 2;
}
