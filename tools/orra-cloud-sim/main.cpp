// orra-cloud-sim: the local cloud service for the demo and the end-to-end tests.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/arguments.h"
#include "base/text.h"
#include "core/build_version.h"
#include "core/files.h"
#include "directory.h"
#include "password_verifier.h"
#include "platform/file_system.h"
#include "provision.h"
#include "register_device.h"
#include "server.h"
#include "sim_state.h"

namespace {

using orra::base::Error;
using orra::cloudsim::SimState;
using orra::cloudsim::SimUser;

// Help text. It must keep its %s placeholder, which main replaces once with the simulator's
// live-command help.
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
    "Enrolment (test-only; PROGRAMDATA names the data folder's parent):\n"
    "  provision --state FILE --tenant T --domain HOST:PORT [--status S] [--config-version N]\n"
    "            [--no-keys] [--force]\n"
    "      writes the data folder as orra-provision does and registers the device it made\n"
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

// Prints a message with the program prefix to standard error and returns exit code 1, so callers
// can return the result directly.
int Fail(const std::string& text) {
  std::fprintf(stderr, "orra-cloud-sim: %s\n", text.c_str());
  return 1;
}

using Args = orra::base::ArgumentParser;

// --port defaults to 0 and is checked against 0..65535 before it is narrowed to uint16_t.
int Serve(const Args& args) {
  if (!args.Has("--state") || !args.Has("--dir")) return Fail("serve needs --state and --dir");
  const auto port = orra::base::ParseInt(args.Value("--port", "0"));
  if (!port || *port < 0 || *port > 65535) return Fail("bad --port");
  // SIGINT and SIGTERM are blocked in this thread, so threads started later inherit the mask. The
  // signals then stay pending for sigtimedwait below instead of ending the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before the I/O thread starts

  std::vector<std::string> names;
  if (args.Has("--host-names")) names = orra::base::Split(args.Value("--host-names"), ",");
  orra::cloudsim::Simulator sim(
      {args.Value("--state"), args.Value("--dir"), static_cast<uint16_t>(*port), names});
  if (Error e = sim.Start(); e.failed()) return Fail(e.Text());
  // Flushed at once, so a reader of a piped standard output sees the line before the loop below
  // blocks.
  std::printf("orra-cloud-sim listening on 127.0.0.1:%u\n", sim.port());
  std::fflush(stdout);
  // Waits in one-second slices until a blocked SIGINT or SIGTERM is pending; a timeout or an
  // interruption returns a negative value and the loop waits again.
  const timespec slice{1, 0};
  while (sigtimedwait(&signals, nullptr, &slice) < 0) {
  }
  sim.Stop();
  return 0;
}

// Turns the command and its options into one JSON request line, sends it over DIR/control.sock,
// prints the reply line and exits 0 only when the reply's ok field is true.
int Live(const std::string& command, const Args& args) {
  if (!args.Has("--dir")) return Fail(command + " needs --dir");
  nlohmann::json request = {{"cmd", command}};
  if (args.Has("--device")) request["device"] = args.Value("--device");
  if (args.Has("--channel")) request["channel"] = args.Value("--channel");
  if (args.Has("--raw")) request["raw"] = args.Value("--raw");
  if (args.Has("--binary")) request["binary"] = true;
  // Flags become true values under their names without the leading dashes; flag + 2 skips the
  // dashes, so --mute becomes mute.
  for (const char* flag : {"--mute", "--drop", "--garbage"}) {
    if (args.Has(flag)) request[flag + 2] = true;
  }
  // Text options become keys with the dashes dropped and inner dashes turned into underscores, so
  // --build-number becomes build_number.
  for (const char* name : {"--file", "--name", "--build-number", "--checksum"}) {
    if (!args.Has(name)) continue;
    std::string key = std::string(name).substr(2);
    std::replace(key.begin(), key.end(), '-', '_');
    request[key] = args.Value(name);
  }
  try {
    // --data is parsed so it is embedded as JSON, not as a string; a parse failure exits with 1
    // before any connection is made.
    if (args.Has("--data")) request["data"] = nlohmann::json::parse(args.Value("--data"));
  } catch (const nlohmann::json::exception& e) {
    return Fail(std::string("--data is not JSON: ") + e.what());
  }
  // Numeric options use the same key rule, so --delay-ms 250 becomes "delay_ms":250; a value that
  // does not parse exits with 1.
  for (const char* name : {"--count", "--delay-ms", "--offset-s"}) {
    if (!args.Has(name)) continue;
    const auto n = orra::base::ParseInt(args.Value(name));
    if (!n) return Fail(std::string("bad ") + name);
    std::string key = std::string(name).substr(2);
    std::replace(key.begin(), key.end(), '-', '_');
    request[key] = *n;
  }

  const std::string path = args.Value("--dir") + "/control.sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating zero; addr is zero-filled, so the copy needs
  // no terminator of its own.
  if (path.size() >= sizeof(addr.sun_path)) return Fail("control socket path too long");
  std::copy(path.begin(), path.end(), addr.sun_path);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Reads time out after ten seconds, so a silent simulator cannot hold the command forever.
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return Fail("cannot reach the simulator at " + path);
  }
  const std::string line = request.dump() + "\n";
  std::string answer;
  // The request is sent with one write; if the write is short, nothing is read and the answer
  // stays empty.
  if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    char buf[4096];
    ssize_t n;
    // Reads until a newline arrives, or until end of stream, an error or the timeout. Anything
    // after the first newline in the last chunk is kept and printed too.
    while (answer.find('\n') == std::string::npos && (n = read(fd, buf, sizeof(buf))) > 0) {
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(fd);
  if (answer.empty()) return Fail("no answer from the simulator");
  std::fputs(answer.c_str(), stdout);
  // Exits with 0 only when the reply's ok member is true, and with 1 otherwise.
  return nlohmann::json::parse(answer, nullptr, false).value("ok", false) ? 0 : 1;
}

// Applies the user options to `user`.
Error SetUserFields(const Args& args, SimUser& user) {
  // Text options are mapped onto SimUser string members through member pointers, so only the
  // options that were given change the user.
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
    if (args.Has(name)) user.*member = args.Value(name);
  }
  // uid and gid must parse as integers. A bad value stops here with an error, after the text
  // fields above are already applied.
  for (const auto& [name, member] :
       {std::pair{"--uid", &SimUser::uid}, std::pair{"--gid", &SimUser::gid}}) {
    if (!args.Has(name)) continue;
    const auto n = orra::base::ParseInt(args.Value(name));
    if (!n) return orra::base::Errorf("bad {}", name);
    user.*member = *n;
  }
  // --devices replaces the device list, which limits the user to those devices.
  if (args.Has("--devices")) user.devices = orra::base::Split(args.Value("--devices"), ",");
  // --password is applied last, so its salt, verifier and hash settings override any --hash-type,
  // --hash-meta, --srp-salt or --srp-verifier given with it.
  if (args.Has("--password")) {
    auto made = orra::cloudsim::MakePasswordVerifier(args.Value("--password"));
    if (!made) return made.error();
    user.hash_type = made->hash_type;
    user.hash_meta = made->hash_meta;
    user.srp_salt = made->salt_hex;
    user.srp_verifier = made->verifier_hex;
  }
  return {};
}

// --prefix defaults to user, and the users are licensed unless --unlicensed is given.
Error GenerateUsers(orra::cloudsim::SimTenant& tenant, const Args& args) {
  const auto count = orra::base::ParseInt(args.Value("--count"));
  if (!count) return Error::New("users-generate needs --count N");
  return orra::cloudsim::GenerateUsers(tenant, args.Value("--prefix", "user"),
                                       static_cast<int>(*count), !args.Has("--unlicensed"));
}

// Each state command runs inside one UpdateState callback that edits the loaded state; an error
// returned from it makes the command exit with 1. The tenant is looked up with operator[], so an
// unknown tenant name creates an empty tenant.
int StateCommand(const std::string& command, const Args& args) {
  if (!args.Has("--state") || !args.Has("--tenant"))
    return Fail(command + " needs --state and --tenant");
  const std::string tenant_name = args.Value("--tenant");
  const std::string username = args.Value("--username");
  Error err = orra::cloudsim::UpdateState(args.Value("--state"), [&](SimState& state) -> Error {
    auto& tenant = state.tenants[tenant_name];
    // Matches usernames exactly, unlike the case-folded lookup that answers devices; the first
    // match wins.
    auto find_user = [&]() -> std::vector<SimUser>::iterator {
      return std::find_if(tenant.users.begin(), tenant.users.end(),
                          [&](const SimUser& u) { return u.username == username; });
    };
    if (command == "user-set") {
      if (username.empty()) return Error::New("user-set needs --username");
      auto it = find_user();
      if (it == tenant.users.end()) {
        // A new user gets id u-<name> and version 0, which the increment below raises to 1; for
        // example, --username carol without --id gets u-carol.
        SimUser user;
        user.username = username;
        user.id = "u-" + username;
        user.version = 0;
        it = tenant.users.insert(tenant.users.end(), std::move(user));
      }
      if (Error e = SetUserFields(args, *it); e.failed()) return e;
      // Every successful user-set raises the version by one, also for a user that already exists.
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
      // Without --device, every device of the tenant gets the status. No match, including a tenant
      // with no devices, is an error.
      int changed = 0;
      for (auto& device : tenant.devices) {
        if (!args.Has("--device") || device.uuid == args.Value("--device")) {
          device.status = args.Value("--status");
          ++changed;
        }
      }
      return changed ? Error() : Error::New("no such device");
    }
    if (command == "users-generate") return GenerateUsers(tenant, args);
    // license
    if (args.Has("--assign")) {
      const std::string id = args.Value("--assign");
      if (std::find(tenant.licenses.begin(), tenant.licenses.end(), id) == tenant.licenses.end()) {
        tenant.licenses.push_back(id);
      }
      return {};
    }
    if (args.Has("--unassign")) {
      // Removes every copy of the id; unassigning an id that is not there still succeeds.
      std::erase(tenant.licenses, args.Value("--unassign"));
      return {};
    }
    return Error::New("license needs --assign or --unassign");
  });
  if (err.failed()) return Fail(err.Text());
  return 0;
}

// Enrols the data folder as orra-provision does, then registers the device it made here.
int Provision(const Args& args) {
  if (!args.Has("--state")) return Fail("provision needs --state");
  // What enrolment writes (keys, status, configuration) is the agent's alone.
  orra::platform::RestrictCreationModeToOwner();
  auto options = orra::provision::OptionsFrom(args);
  if (!options) return options.error();
  auto made = orra::provision::Enrol(*options);
  if (!made) return Fail(made.error().Text());
  // The device is registered only when enrolment returned one and the options call for keys;
  // otherwise only the data folder is written.
  if (*made && options->keys) {
    Error err = orra::cloudsim::RegisterDevice(args.Value("--state"), options->tenant, **made);
    if (err.failed()) return Fail(err.Text());
  }
  // On success, prints the data folder path.
  std::printf("%s\n", options->data_folder.c_str());
  return 0;
}

}  // namespace

// Builds the help text, declares which options take values and which are bare flags, then
// dispatches on the single command operand.
int main(int argc, char** argv) {
  std::string help = kUsage;
  help.replace(help.find("%s"), 2, orra::cloudsim::kControlHelp);
  Args args("orra-cloud-sim", help, orra::core::build::kAgentVersion);
  args.Options({"--assign",       "--build-number", "--channel",
                "--checksum",     "--count",        "--config-version",
                "--data",         "--delay-ms",     "--device",
                "--devices",      "--dir",          "--display-name",
                "--domain",       "--file",         "--gid",
                "--hash-meta",    "--hash-type",    "--host-names",
                "--id",           "--name",         "--offset-s",
                "--password",     "--port",         "--prefix",
                "--privilege",    "--raw",          "--srp-salt",
                "--srp-verifier", "--state",        "--status",
                "--tenant",       "--totp-key",     "--uid",
                "--unassign",     "--username"})
      .Flags({"--binary", "--mute", "--drop", "--garbage", "--unlicensed", "--no-keys", "--force"});
  // A value from Parse means parsing has already ended the run, for example with help output or an
  // argument error, and that value is the exit code.
  if (auto exit = args.Parse(std::span(argv + 1, static_cast<size_t>(argc - 1)))) return *exit;
  if (args.operands().size() != 1) return args.UsageError("expected one command");
  const std::string& command = args.operands()[0];
  if (command == "serve") return Serve(args);
  if (command == "provision") return Provision(args);
  // These commands go to a running service over its control socket.
  if (command == "push" || command == "drop" || command == "ping" || command == "behave" ||
      command == "reset" || command == "refuse" || command == "sessions" || command == "publish" ||
      command == "upgrade" || command == "clock") {
    return Live(command, args);
  }
  // journal reads the file directly, so it works whether or not the service is running.
  if (command == "journal") {
    auto text = orra::core::ReadFileToBytes(args.Value("--dir") + "/journal.jsonl");
    if (!text) return Fail(text.error().Text());
    std::fputs(text->c_str(), stdout);
    return 0;
  }
  if (command == "user-set" || command == "user-remove" || command == "device-status" ||
      command == "license" || command == "users-generate") {
    return StateCommand(command, args);
  }
  // Any other operand is a usage error.
  return args.UsageError("unknown command " + command);
}
