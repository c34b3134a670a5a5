// orra-logon: the logon client of the agent's local channel, on the command line.
//
//   orra-logon [--socket PATH] [--timeout SECONDS] call ACTION [DATA]
//
// sends one request (DATA is raw JSON, default none) and prints the answer. The socket defaults
// to $ORRA_PIPE_PATH or /run/kavoorraia-service.sock.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "logon/client.h"
#include "platform/system_paths.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: orra-logon [--socket PATH] [--timeout SECONDS] call ACTION [DATA]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orra;
  std::string socket = platform::PipePath();
  int64_t timeout = 30;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--timeout" && i + 1 < argc) {
      auto value = base::ParseInt(argv[++i]);
      if (!value || *value <= 0) return Usage();
      timeout = *value;
    } else {
      rest.emplace_back(arg);
    }
  }
  if (rest.size() < 2 || rest.size() > 3 || rest[0] != "call") return Usage();

  auto client = logon::Client::Dial(socket, std::chrono::seconds(timeout));
  if (!client) {
    std::fprintf(stderr, "orra-logon: %s\n", client.error().Text().c_str());
    return 1;
  }
  const base::json::Raw data{rest.size() == 3 ? rest[2] : ""};
  auto answer = (*client)->Call(rest[1], data);
  if (!answer) {
    std::fprintf(stderr, "orra-logon: %s\n", answer.error().Text().c_str());
    return 1;
  }
  std::printf("%s\n", answer->c_str());
  return 0;
}
