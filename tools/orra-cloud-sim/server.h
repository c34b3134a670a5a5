#pragma once

// The simulated cloud service: a TLS WebSocket endpoint on loopback at /ws/v1/websocket that
// admits a device only when its identity header names a registered device of the tenant and
// its signature verifies with that device's public key. It answers deviceMetaKey,
// deviceStatus and user requests from the state file, journals every message it receives,
// and obeys live commands (push any message, drop connections, delay or withhold answers).

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "certs.h"

namespace orra::cloudsim {

struct SimOptions {
  std::string state_path;
  std::string dir;                      // certificates, journal.jsonl, control.sock, port
  uint16_t port = 0;                    // 0: any free port
  std::vector<std::string> host_names;  // extra names of the server certificate
};

// One line of DIR/journal.jsonl.
struct JournalEntry {
  std::string
      event;  // "connected", "refused", "message", "binary", "invalid", "pong", "disconnected"
  std::string tenant;
  std::string device;
  std::string channel;
  base::json::Raw data;  // the message payload
  std::string detail;    // why refused, or the text that was not a message

  static constexpr auto Fields() {
    return std::make_tuple(
        base::Field("event", &JournalEntry::event), base::Field("tenant", &JournalEntry::tenant),
        base::Field("device", &JournalEntry::device),
        base::Field("channel", &JournalEntry::channel), base::Field("data", &JournalEntry::data),
        base::Field("detail", &JournalEntry::detail));
  }
};

class Simulator {
 public:
  explicit Simulator(SimOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Makes the certificates when missing, listens on 127.0.0.1 and on DIR/control.sock, writes
  // DIR/port and starts the I/O thread.
  base::Error Start();
  // Closes every connection and ends the I/O thread.
  void Stop();

  uint16_t port() const;
  const TlsFiles& tls() const;

  // Runs one live command on the I/O thread (see ControlHelp) and returns its answer.
  base::Result<nlohmann::json> Control(const nlohmann::json& command);
  // Every entry journalled since Start.
  std::vector<JournalEntry> Journal() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The live commands, as JSON objects with "cmd":
//   push      channel, data (JSON) -> one envelope; or raw (text) sent as it is; binary: true
//             sends raw as a binary frame; device (UUID, default every device); count (default 1)
//   drop      device (default every device): close the TCP connection without a close frame
//   ping      device (default every device): a ping frame; the pong is journalled as "pong"
//   behave    channel ("*" for all), delay_ms, mute: how requests on that channel are answered
//   reset     forget every behave
//   sessions  the devices connected now
extern const char kControlHelp[];

}  // namespace orra::cloudsim
