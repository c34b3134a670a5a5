// orra-logon: the logon client of the agent's local channel, on the command line.
//
//   orra-logon [--socket PATH] [--timeout SECONDS] [--password-stdin | --password-file PATH]
//              [--reject-server-proof] COMMAND...
//
// runs the commands in order over one connection:
//   login USER           signs USER in (password asked on the terminal without echo, or one line
//                        per login of standard input with --password-stdin or of a file with
//                        --password-file PATH); every later message is encrypted. Prints
//                        "login ok user_id=ID" or "login refused step=N code=C reason=\"...\"".
//                        --reject-server-proof answers the agent's proof with a refusal (tests).
//   call ACTION [DATA]   sends one request (DATA is raw JSON, default none) and prints the
//                        answer as one line.
// Exit status: 0 all went well, 3 a login was refused, 4 an action answered success false,
// 1 a local or connection failure (nothing more is run), 2 usage. The first failure decides.
// The socket defaults to $ORRA_PIPE_PATH or /run/kavoorraia-service.sock.

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "crypto/secure_memory.h"
#include "logon/envelope.h"
#include "logon/signin.h"
#include "platform/system_paths.h"

namespace {

using namespace orra;

constexpr int kExitLocal = 1;
constexpr int kExitUsage = 2;
constexpr int kExitRefused = 3;
constexpr int kExitActionFailed = 4;

int Usage() {
  std::fprintf(stderr,
               "usage: orra-logon [--socket PATH] [--timeout SECONDS] [--password-stdin | "
               "--password-file PATH] [--reject-server-proof] COMMAND...\n"
               "  login USER\n"
               "  call ACTION [DATA]\n");
  return kExitUsage;
}

struct Command {
  std::string verb;  // "login" or "call"
  std::string name;  // user or action
  std::optional<std::string> data;
};

bool IsVerb(std::string_view arg) { return arg == "login" || arg == "call"; }

// Reads one line from `lines`, or from the terminal with its echo off while it is typed.
bool ReadPassword(std::istream* lines, const std::string& user, std::string& out) {
  if (lines) return static_cast<bool>(std::getline(*lines, out));
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (!tty) return false;
  std::fprintf(tty, "password for %s: ", user.c_str());
  std::fflush(tty);
  termios old{};
  const bool isTty = ::tcgetattr(fileno(tty), &old) == 0;
  if (isTty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  out.clear();
  for (int c = std::fgetc(tty); c != EOF && c != '\n'; c = std::fgetc(tty)) {
    out.push_back(static_cast<char>(c));
  }
  if (isTty) ::tcsetattr(fileno(tty), TCSAFLUSH, &old);
  std::fprintf(tty, "\n");
  std::fclose(tty);
  return true;
}

bool AnsweredSuccess(const std::string& answer) {
  auto response = base::json::Decode<logon::Response>(answer);
  return response && response->success;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket = platform::PipePath();
  int64_t timeout = 30;
  std::istream* passwords = nullptr;
  std::ifstream passwordFile;
  logon::SignInOptions options;
  std::vector<Command> commands;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      auto value = base::ParseInt(argv[++i]);
      if (!value || *value <= 0) return Usage();
      timeout = *value;
    } else if (arg == "--password-stdin") {
      passwords = &std::cin;
    } else if (arg == "--password-file" && i + 1 < argc) {
      passwordFile.open(argv[++i]);
      if (!passwordFile) {
        std::fprintf(stderr, "orra-logon: cannot read %s\n", argv[i]);
        return kExitLocal;
      }
      passwords = &passwordFile;
    } else if (arg == "--reject-server-proof") {
      options.reject_server_proof = true;
    } else if (IsVerb(arg) && i + 1 < argc) {
      Command command{std::string(arg), argv[++i], std::nullopt};
      if (arg == "call" && i + 1 < argc && !IsVerb(argv[i + 1])) command.data = argv[++i];
      commands.push_back(std::move(command));
    } else {
      return Usage();
    }
  }
  if (commands.empty()) return Usage();

  auto client = logon::Client::Dial(socket, std::chrono::seconds(timeout));
  if (!client) {
    std::fprintf(stderr, "orra-logon: %s\n", client.error().Text().c_str());
    return kExitLocal;
  }
  int status = 0;
  for (const Command& command : commands) {
    if (command.verb == "call") {
      auto answer = (*client)->Call(command.name, base::json::Raw{command.data.value_or("")});
      if (!answer) {
        std::fprintf(stderr, "orra-logon: %s\n", answer.error().Text().c_str());
        return kExitLocal;
      }
      std::printf("%s\n", answer->c_str());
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
    std::fflush(stdout);
  }
  return status;
}
