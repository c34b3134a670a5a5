// orra-logon: the logon client of the agent's local channel, on the command line (see its
// manual page, which its --help shortens).

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/arguments.h"
#include "base/text.h"
#include "core/build_version.h"
#include "crypto/secure_memory.h"
#include "help/orra-logon.h"
#include "logon/client/signin.h"
#include "logon/protocol/envelope.h"
#include "platform/system_paths.h"

namespace {

using namespace orra;

// Status 1 ends the run at once on a local failure; 3 and 4 record only the first refused login or
// unsuccessful call, and the remaining commands still run.
constexpr int kExitLocal = 1;
constexpr int kExitRefused = 3;
constexpr int kExitActionFailed = 4;

struct Command {
  std::string verb;  // "login" or "call"
  std::string name;  // user or action
  // Only a call's optional payload; a login leaves it empty.
  std::optional<std::string> data;
};

bool IsVerb(std::string_view arg) { return arg == "login" || arg == "call"; }

// "login USER" and "call ACTION [DATA]", in order.
std::optional<std::vector<Command>> ReadCommands(const std::vector<std::string>& words) {
  std::vector<Command> commands;
  for (size_t i = 0; i < words.size(); ++i) {
    // Each command must be a verb followed by its name; a stray word or a trailing verb
    // invalidates the whole command line.
    if (!IsVerb(words[i]) || i + 1 >= words.size()) return std::nullopt;
    Command command{words[i], words[i + 1], std::nullopt};
    ++i;
    // A call takes the next word as data unless that word is a verb, so "call a login u" gives a
    // call without data, then a login of u.
    if (command.verb == "call" && i + 1 < words.size() && !IsVerb(words[i + 1]))
      command.data = words[++i];
    commands.push_back(std::move(command));
  }
  // No operands at all is a usage error too.
  if (commands.empty()) return std::nullopt;
  return commands;
}

// Reads one line from `lines`, or from the terminal with its echo off while it is typed.
bool ReadPassword(std::istream* lines, const std::string& user, std::string& out) {
  // With a password source, each login takes the next line in order, and the end of input means no
  // password.
  if (lines) return static_cast<bool>(std::getline(*lines, out));
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (!tty) return false;
  std::fprintf(tty, "password for %s: ", user.c_str());
  std::fflush(tty);
  termios old{};
  // Echo is switched off only when /dev/tty really is a terminal; otherwise the input is read
  // unchanged.
  const bool isTty = ::tcgetattr(fileno(tty), &old) == 0;
  if (isTty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  out.clear();
  // Stops at a newline or end of input; an end before any character still returns true with an
  // empty password.
  for (int c = std::fgetc(tty); c != EOF && c != '\n'; c = std::fgetc(tty)) {
    out.push_back(static_cast<char>(c));
  }
  // Echo is restored before the newline is printed, since the typed Enter was not echoed.
  if (isTty) ::tcsetattr(fileno(tty), TCSAFLUSH, &old);
  std::fprintf(tty, "\n");
  std::fclose(tty);
  return true;
}

bool AnsweredSuccess(const std::string& answer) {
  // False when the answer does not decode as a Response, as well as when it reports failure.
  auto response = base::json::Decode<logon::Response>(answer);
  return response && response->success;
}

}  // namespace

int main(int argc, char** argv) {
  base::ArgumentParser args("orra-logon", help::kOrraLogonHelp, core::build::kAgentVersion);
  args.Options({"--socket", "--timeout", "--password-file"})
      .Flags({"--password-stdin", "--reject-server-proof"});
  // A returned value means the run ends now with that status.
  if (auto exit = args.Parse(std::span(argv + 1, static_cast<size_t>(argc - 1)))) return *exit;
  auto commands = ReadCommands(args.operands());
  if (!commands) return args.UsageError("expected login USER or call ACTION [DATA], in order");
  // Timeout in seconds, 30 by default, limited to 1 through 3600; an invalid value ends with the
  // usage status.
  const auto timeout = args.IntValue("--timeout", 30, 1, 3600);
  if (!timeout) return base::kExitUsage;
  if (args.Has("--password-stdin") && args.Has("--password-file"))
    return args.UsageError("--password-stdin and --password-file exclude each other");
  const std::string socket = args.Value("--socket", platform::PipePath());
  logon::SignInOptions options;
  options.reject_server_proof = args.Has("--reject-server-proof");
  // A null source makes ReadPassword prompt on the terminal for each login.
  std::istream* passwords = args.Has("--password-stdin") ? &std::cin : nullptr;
  std::ifstream passwordFile;
  if (args.Has("--password-file")) {
    passwordFile.open(args.Value("--password-file"));
    if (!passwordFile) {
      std::fprintf(stderr, "orra-logon: cannot read %s\n", args.Value("--password-file").c_str());
      return kExitLocal;
    }
    passwords = &passwordFile;
  }

  // One connection carries all commands, in the order given.
  auto client = logon::Client::Dial(socket, std::chrono::seconds(*timeout));
  if (!client) {
    std::fprintf(stderr, "orra-logon: %s\n", client.error().Text().c_str());
    return kExitLocal;
  }
  int status = 0;
  for (const Command& command : *commands) {
    if (command.verb == "call") {
      // A call without data sends an empty raw payload.
      auto answer = (*client)->Call(command.name, base::json::Raw{command.data.value_or("")});
      if (!answer) {
        std::fprintf(stderr, "orra-logon: %s\n", answer.error().Text().c_str());
        return kExitLocal;
      }
      std::printf("%s\n", answer->c_str());
      // The answer is printed even when unsuccessful; only the first failure sets the status.
      if (status == 0 && !AnsweredSuccess(*answer)) status = kExitActionFailed;
      crypto::Wipe(*answer);  // it may hold the r key
      continue;
    }
    std::string password;
    if (!ReadPassword(passwords, command.name, password)) {
      std::fprintf(stderr, "orra-logon: no password for %s\n", command.name.c_str());
      return kExitLocal;
    }
    auto outcome = logon::SignIn(**client, command.name, password, options);
    // Wiped right after the sign-in, before its outcome is checked.
    crypto::Wipe(password);
    if (!outcome) {
      std::fprintf(stderr, "orra-logon: login %s: %s\n", command.name.c_str(),
                   outcome.error().Text().c_str());
      return kExitLocal;
    }
    if (outcome->success) {
      std::printf("login ok user_id=%s\n", outcome->user_id.c_str());
    } else {
      std::printf("login refused step=%d code=%lld reason=%s\n", outcome->step,
                  static_cast<long long>(outcome->code), base::Quote(outcome->reason).c_str());
      if (status == 0) status = kExitRefused;
    }
    // Flushed after each login line so it is written before the terminal prompt of a later login.
    std::fflush(stdout);
  }
  return status;
}
