// orra-accounts: sees and stages local accounts on either account backend (see its manual page,
// which its --help shortens).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts_log.h"
#include "accounts/local_accounts.h"
#include "accounts/user_platform.h"
#include "base/arguments.h"
#include "base/text.h"
#include "core/config.h"
#include "core/version.h"
#include "help/orra-accounts.h"
#include "log/logger.h"
#include "nss/directory_snapshot.h"
#include "platform/file_system.h"
#include "platform/simulated/simulated_accounts.h"

namespace {

using namespace orra;

// Names operands()[0], the command. Callers run only after main has checked that there is at least
// one operand.
int usage(const base::ArgumentParser& parser) {
  return parser.UsageError("wrong arguments for " + parser.operands()[0]);
}

int fail(const base::Error& err) {
  // Returns 1 so that callers can end with `return fail(err)` and the tool exits 1.
  std::fprintf(stderr, "orra-accounts: %s\n", err.Text().c_str());
  return 1;
}

// Only these six exact, case-sensitive spellings are accepted. Anything else gives nullopt, which
// the set-* commands report as a usage error.
std::optional<bool> parseBool(std::string_view s) {
  if (s == "true" || s == "yes" || s == "1") return true;
  if (s == "false" || s == "no" || s == "0") return false;
  return std::nullopt;
}

// The directory-user snapshot the agent keeps for libnss_orra.so.2.
int directoryCommand(const base::ArgumentParser& parser) {
  const std::vector<std::string>& args = parser.operands();
  if (args.size() > 2) return usage(parser);
  const char* env = std::getenv("ORRA_NSS_SNAPSHOT");
  // The snapshot path is chosen in this order: the operand, then ORRA_NSS_SNAPSHOT when it is set
  // and non-empty, then the built-in default.
  const std::string path = args.size() == 2 ? args[1] : env && *env ? env : ORRA_NSS_SNAPSHOT_PATH;
  auto text = platform::ReadFile(path);
  if (!text) return fail(text.error());
  // Prints one tab-separated line per entry: name, uid, gid, full name, home and shell.
  for (const nss::SnapshotEntry& e : nss::DecodeSnapshot(*text)) {
    std::printf("%s\t%u\t%u\t%s\t%s\t%s\n", e.name.c_str(), e.uid, e.gid, e.full_name.c_str(),
                e.home.c_str(), e.shell.c_str());
  }
  return 0;
}

// Commands that edit the simulated machine's file directly.
int simulatedCommand(platform::SimulatedAccounts& sim, const base::ArgumentParser& parser) {
  const std::vector<std::string>& args = parser.operands();
  const std::string& cmd = args[0];
  // init builds a fresh machine with the built-in groups instead of loading one, so it overwrites
  // any existing file. Every other command loads the file and fails if it cannot.
  auto machine = cmd == "init" ? base::Result<platform::SimulatedMachine>(
                                     platform::SimulatedMachine::WithBuiltinGroups())
                               : sim.Load();
  if (!machine) return fail(machine.error());
  if (cmd == "init") {
    if (args.size() > 2) return usage(parser);
    if (args.size() == 2) machine->computer_name = args[1];
  } else if (cmd == "add-session" && args.size() == 3) {
    machine->sessions.push_back({args[2], args[1]});
  } else if (cmd == "add-system" && args.size() == 2) {
    machine->accounts.push_back({args[1], "", platform::kFlagNormalAccount, true});
  } else {
    return usage(parser);
  }
  // The machine is stored once, after the edit. A usage error or a load failure returns before
  // this line and leaves the file as it was.
  if (base::Error err = sim.Store(*machine); err.failed()) return fail(err);
  return 0;
}

int accountCommand(accounts::UserInterface& ua, const base::ArgumentParser& parser) {
  const std::vector<std::string>& args = parser.operands();
  const std::string& cmd = args[0];
  const size_t n = args.size();
  // A name whose attribute cannot be read prints "?" in that column instead of failing the whole
  // listing. Only a failure to list the names fails.
  if (cmd == "list" && n == 1) {
    auto names = ua.List();
    if (!names) return fail(names.error());
    for (const std::string& name : *names) {
      auto enabled = ua.GetEnabled(name);
      auto privilege = ua.GetPrivilege(name);
      auto full_name = ua.GetDisplayName(name);
      std::printf("%s\t%s\t%s\t%s\n", name.c_str(),
                  enabled ? (*enabled ? "enabled" : "disabled") : "?",
                  privilege ? privilege->c_str() : "?", full_name ? full_name->c_str() : "?");
    }
    return 0;
  }
  // Unlike list, show fails on an absent account ("no account NAME") and on any attribute it
  // cannot read.
  if (cmd == "show" && n == 2) {
    auto exists = ua.IsExists(args[1]);
    if (!exists) return fail(exists.error());
    if (!*exists) return fail(base::Errorf("no account {}", args[1]));
    auto enabled = ua.GetEnabled(args[1]);
    auto privilege = ua.GetPrivilege(args[1]);
    auto full_name = ua.GetDisplayName(args[1]);
    if (!enabled) return fail(enabled.error());
    if (!privilege) return fail(privilege.error());
    if (!full_name) return fail(full_name.error());
    std::printf("name: %s\nfull name: %s\nenabled: %s\nprivilege: %s\n", args[1].c_str(),
                full_name->c_str(), *enabled ? "true" : "false", privilege->c_str());
    return 0;
  }
  base::Error err;
  if (cmd == "add" && n >= 2 && n <= 4) {
    accounts::UserCtx user;
    user.Username = args[1];
    // After the name come an optional display name and an optional privilege. For example, `add
    // bob "Bob B" administrator` sets both, while `add bob` gets no display name and "general".
    const std::vector<std::string> positional(args.begin() + 2, args.end());
    if (positional.size() > 2) return usage(parser);
    if (!positional.empty()) user.DisplayName = positional[0];
    user.Privilege = positional.size() > 1 ? positional[1] : "general";
    std::string password;
    // The password is a single line from standard input, read only with --password-stdin. Without
    // the flag, Create receives an empty string.
    if (parser.Has("--password-stdin")) std::getline(std::cin, password);
    err = ua.Create(user, password);
  } else if (cmd == "remove" && n == 2) {
    accounts::UserCtx user;
    user.Username = args[1];
    err = ua.Remove(user);
  } else if (cmd == "rename" && n == 3) {
    err = ua.Rename(args[1], args[2]);
  } else if (cmd == "force-rename" && n == 3) {
    err = ua.ForceRename(args[1], args[2], "%s-%d", 999);
  } else if ((cmd == "set-enabled" || cmd == "set-admin") && n == 3) {
    auto value = parseBool(args[2]);
    if (!value) return usage(parser);
    // set-admin true sets "administrator" and false sets "general". set-enabled passes the value
    // through unchanged.
    err = cmd == "set-enabled" ? ua.SetEnabled(args[1], *value)
                               : ua.SetPrivilege(args[1], *value ? "administrator" : "general");
  } else if (cmd == "set-full-name" && n == 3) {
    err = ua.SetDisplayName(args[1], args[2]);
  } else if (cmd == "logout" && n == 2) {
    err = ua.Logout(args[1]);
    // Logging out a user who is already logged out counts as success and exits 0.
    if (err.Is(accounts::ErrUserAlreadyLoggedOut())) err = {};
  } else {
    return usage(parser);
  }
  return err.failed() ? fail(err) : 0;
}

}  // namespace

int main(int argc, char** argv) {
  base::ArgumentParser parser("orra-accounts", help::kOrraAccountsHelp, core::kAgentVersion);
  parser.Options({"--backend"}).Flags({"--verbose", "--password-stdin"});
  // When Parse yields an exit code, main returns it without running any command.
  if (auto exit = parser.Parse(std::span(argv + 1, static_cast<size_t>(argc - 1)))) return *exit;
  const std::vector<std::string>& args = parser.operands();
  if (args.empty()) return parser.UsageError("no command given");
  if (parser.Has("--password-stdin") && args[0] != "add")
    return parser.UsageError("--password-stdin is for add");
  std::optional<std::string> setting;
  // directory is dispatched before any backend is opened, so it needs none and ignores --backend.
  if (args[0] == "directory") return directoryCommand(parser);
  if (parser.Has("--backend")) setting = parser.Value("--backend");
  const bool verbose = parser.Has("--verbose");
  // The account logic's lines go to standard output; keep them out of the tool's answers.
  if (!verbose) accounts::UserPlatformLog().SetLevel(log::Level::kPanic);
  if (!setting) {
    auto configured = core::GetConfig(accounts::kConfigAccountBackend);
    // The backend setting comes from --backend, else from the configured value with surrounding
    // spaces trimmed, else "linux".
    setting = configured ? std::string(base::TrimSpace(*configured)) : "linux";
  }
  auto backend = platform::OpenAccountBackend(*setting);
  if (!backend) return fail(backend.error());
  // When OpenAccountBackend succeeds but yields an empty pointer, the process-wide account API is
  // used instead.
  platform::AccountApi& api = *backend ? **backend : platform::GetAccountApi();

  const std::string& cmd = args[0];
  if (cmd == "init" || cmd == "add-session" || cmd == "add-system") {
    // init, add-session and add-system edit the simulated machine's file, so they need the
    // concrete simulated backend. The dynamic_cast gives null for any other backend.
    auto* sim = dynamic_cast<platform::SimulatedAccounts*>(&api);
    if (sim == nullptr) return fail(base::Errorf("{} needs the simulated backend", cmd));
    return simulatedCommand(*sim, parser);
  }
  accounts::UserPlatform ua(api);
  return accountCommand(ua, parser);
}
