#include "server.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ctime>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "base/mutex.h"
#include "base/utf8.h"
#include "cloud/connection.h"
#include "cloud/protocol/channels.h"
#include "cloud/protocol/message.h"
#include "cloud/protocol/payloads.h"
#include "cloud/signing.h"
#include "cloud/websocket_stream.h"
#include "core/files.h"
#include "crypto/encoding.h"
#include "crypto/rsa.h"
#include "directory.h"
#include "sim_state.h"
#include "state_cache.h"
#include "update/update.h"
#include "vault/crypto.h"

namespace orra::cloudsim {

// Help text for the control commands; the JSON fields RunControl reads spell the flags with
// underscores, such as delay_ms, offset_s and build_number.
const char kControlHelp[] =
    "  push      --channel C --data JSON | --raw TEXT [--binary] [--device UUID] [--count N]\n"
    "  drop      [--device UUID]           close connections without a close frame\n"
    "  ping      [--device UUID]           send a ping; the pong is journalled\n"
    "  behave    --channel C|* [--delay-ms N] [--mute] [--drop] [--garbage]\n"
    "                                      delay or withhold answers, close the connection\n"
    "                                      instead of answering, or answer with garbage\n"
    "  refuse    [--count N]               refuse the next N upgrades (absent: all) with 503\n"
    "  reset                               forget every behave, refusal and clock offset\n"
    "  clock     --offset-s N              answer HTTP with a Date N seconds off the real time\n"
    "  sessions                            list connected devices\n"
    "  publish   --file F [--name N]        serve F at https://127.0.0.1:PORT/packages/N\n"
    "  upgrade   --file F --build-number B [--checksum C] [--device UUID]\n"
    "                                      publish F and push deviceUpgrade for it\n";

namespace {

using namespace cloud::beastio;
using local = asio::local::stream_protocol;
namespace protocol = cloud::protocol;

// How answers on one channel misbehave, set by the behave command and looked up by BehaviourOf; a
// default Behaviour answers at once and normally.
struct Behaviour {
  // Milliseconds to wait before delivering the answer; zero or negative delivers at once.
  int64_t delay_ms = 0;
  // No answer at all; checked before the answer is even computed.
  bool mute = false;
  bool drop = false;     // the connection closes where the answer would be sent
  bool garbage = false;  // the answer is replaced by a frame that is not a message
};

// A text frame no message decoder accepts: half a JSON record with a stray control byte.
constexpr char kGarbageAnswer[] = "{\"channel\":\"user\",\"data\":[{\"id\":\x01";

class Session;

}  // namespace

// State shared by the simulator's threads: the I/O thread owns the sessions and control settings,
// while callers of Control and Journal reach it only through posted handlers or the journal mutex.
struct Simulator::Impl {
  explicit Impl(SimOptions o)
      : options(std::move(o)), state(options.state_path), ssl(asio::ssl::context::tls_server) {}

  SimOptions options;
  StateCache state;  // I/O thread only
  TlsFiles tls;
  asio::io_context ioc;
  asio::ssl::context ssl;
  // Created in Start and closed by Stop on the I/O thread, which ends the accept loop.
  std::optional<tcp::acceptor> acceptor;
  std::optional<local::acceptor> control;
  // The port actually bound, read back from the acceptor, so it is known even when options.port is
  // 0 and the system picks one.
  uint16_t port = 0;
  // Runs ioc.run() from Start until Stop joins it.
  std::thread io_thread;

  // I/O thread only.
  std::set<std::shared_ptr<Session>> sessions;
  std::map<std::string, Behaviour> behaviours;
  std::map<std::string, std::string> packages;  // name -> file served at /packages/<name>
  int64_t refusals = 0;                         // upgrades still to refuse; negative: all
  // Seconds added to the time in the Date of every HTTP answer: a cloud whose clock differs.
  std::atomic<int64_t> clock_offset{0};

  // An HTTP Date of now, `clock_offset` seconds off.
  std::string HttpDate() const {
    // An offset of -3600 gives a Date one hour behind the real time.
    const std::time_t t = std::time(nullptr) + clock_offset.load();
    std::tm tm{};
    // gmtime_r gives UTC, which matches the GMT suffix of the format.
    gmtime_r(&t, &tm);
    char out[64];
    std::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return out;
  }

  // Whether this upgrade is refused, counting it against the refusals left.
  bool TakeRefusal() {
    // Zero refuses nothing; a positive count is used up one upgrade at a time (2 refuses two
    // upgrades, then none); a negative value never changes, so every upgrade is refused until
    // reset or a new refuse.
    if (refusals == 0) return false;
    if (refusals > 0) --refusals;
    return true;
  }

  mutable base::Mutex journal_mu;
  // Every entry recorded, in order; Journal returns a copy.
  std::vector<JournalEntry> journal GUARDED_BY(journal_mu);
  // Append-only journal file opened in Start and closed in Stop; -1 keeps entries in memory only.
  int journal_fd GUARDED_BY(journal_mu) = -1;

  // Encodes the entry before taking the lock, then appends it to the file as one JSON line and to
  // the in-memory list; a failed write is reported on stderr and the entry is still kept in
  // memory.
  void Record(JournalEntry entry) {
    std::string line = base::json::Encode(entry) + "\n";
    base::MutexLock lock(journal_mu);
    if (journal_fd >= 0 && ::write(journal_fd, line.data(), line.size()) < 0) {
      std::perror("orra-cloud-sim: journal");
    }
    journal.push_back(std::move(entry));
  }

  // An entry for the exact channel wins over the wildcard "*"; with neither, the default Behaviour
  // applies.
  Behaviour BehaviourOf(const std::string& channel) const {
    if (auto it = behaviours.find(channel); it != behaviours.end()) return it->second;
    if (auto it = behaviours.find("*"); it != behaviours.end()) return it->second;
    return {};
  }

  void Accept();
  void AcceptControl();
  nlohmann::json RunControl(const nlohmann::json& command);
};

namespace {

// What an upgrade request proved: the tenant and the device it belongs to.
struct Admission {
  std::string tenant;
  std::string uuid;
};

// Checks an upgrade request: the path must be the websocket endpoint, the base64 identity header
// must decode to a device role, and the base64 signature must verify with the RSA key of a device
// of the named tenant over the sign string rebuilt from the request; the result is the tenant and
// UUID the header claims.
base::Result<Admission> Admit(StateCache& cache, const std::string& state_path,
                              const http::request<http::string_body>& req) {
  // The query is cut off for the path check, while the full target goes into the signed URL.
  const auto path = std::string(req.target().substr(0, req.target().find('?')));
  if (path != cloud::kWebsocketPath) return base::Fail(base::Errorf("no endpoint {}", path));
  auto info_json = crypto::Base64Decode(std::string(req[std::string(cloud::kUserInfoHeader)]));
  if (!info_json) return base::Fail(base::Errorf("identity header: {}", info_json.error()));
  auto info = base::json::Decode<protocol::WebsocketClientInfo>(*info_json);
  if (!info) return base::Fail(base::Errorf("identity header: {}", info.error()));
  if (info->role != cloud::kDeviceRole)
    return base::Fail(base::Errorf("role {} refused", info->role));
  auto signature = crypto::Base64Decode(std::string(req[std::string(cloud::kSignatureHeader)]));
  if (!signature) return base::Fail(base::Errorf("signature header: {}", signature.error()));

  // The string the device signed, rebuilt from the request as received.
  auto request =
      cloud::NewRequest(std::string(req.method_string()),
                        "wss://" + std::string(req[http::field::host]) + std::string(req.target()));
  if (!request) return base::Fail(request.error());
  // Every received header is copied onto the rebuilt request, leaving GetSignString to choose
  // which of them it signs.
  for (const auto& field : req) {
    request->header.Add(std::string(field.name_string()), std::string(field.value()));
  }
  if (!req.body().empty()) request->body = cloud::NewStringBody(req.body());
  auto signed_text = cloud::GetSignString(*request, cloud::GetSignFieldValueDefault);
  if (!signed_text) return base::Fail(signed_text.error());

  ORRA_ASSIGN_OR_RETURN(std::shared_ptr<const SimState> state, cache.Current());
  auto tenant = state->tenants.find(info->tenant);
  if (tenant == state->tenants.end())
    return base::Fail(base::Errorf("unknown tenant {}", info->tenant));
  // The admission is the header's claim; it is returned only after some device's key has verified
  // the signature.
  const Admission admission{info->tenant, info->uuid};
  // A device already bound to this UUID decides alone: if its key fails, the request is refused
  // even if an unbound device's key would verify.
  for (const SimDevice& device : tenant->second.devices) {
    if (device.uuid != info->uuid) continue;
    if (!crypto::RsaVerifySha256(device.public_key, *signed_text, *signature)) {
      return base::Fail(base::Errorf("signature does not verify for device {}", info->uuid));
    }
    return admission;
  }
  // A device registered without a UUID takes the UUID of its first verified connection.
  for (const SimDevice& device : tenant->second.devices) {
    if (!device.uuid.empty() ||
        !crypto::RsaVerifySha256(device.public_key, *signed_text, *signature))
      continue;
    // The binding goes through UpdateState and is searched again there by public key, since the
    // cached snapshot may be older than the file; if no unbound device with that key remains, the
    // upgrade fails.
    base::Error err = UpdateState(state_path, [&](SimState& s) -> base::Error {
      for (SimDevice& d : s.tenants[info->tenant].devices) {
        if (d.uuid.empty() && d.public_key == device.public_key) {
          d.uuid = info->uuid;
          return {};
        }
      }
      return base::Errorf("device registration changed");
    });
    if (err.failed()) return base::Fail(err);
    return admission;
  }
  return base::Fail(base::Errorf("unknown device {}", info->uuid));
}

// The answer to one request, or nothing to send.
std::optional<std::string> Answer(StateCache& cache, const Admission& who,
                                  const protocol::Message& message) {
  // The device is looked up from cache.Current() for every message; any failed lookup, decode or
  // encryption yields no answer rather than an error.
  auto state = cache.Current();
  if (!state) return std::nullopt;
  auto tenant = (*state)->tenants.find(who.tenant);
  if (tenant == (*state)->tenants.end()) return std::nullopt;
  const SimDevice* device = nullptr;
  // If several devices share the UUID, the last one in the list answers.
  for (const SimDevice& d : tenant->second.devices) {
    if (d.uuid == who.uuid) device = &d;
  }
  if (device == nullptr) return std::nullopt;

  if (message.channel == protocol::kChannelDeviceStatus) {
    return protocol::EncodeMessage(message.channel, protocol::DeviceStatusMessage{device->status})
        .value();
  }
  // The meta key answer is the result of vault::Encrypt over the decoded master and device keys,
  // sent as base64.
  if (message.channel == protocol::kChannelDeviceMetaKey) {
    auto master = crypto::Base64Decode(device->master_key);
    auto key = crypto::Base64Decode(device->device_key);
    if (!master || !key) return std::nullopt;
    auto sealed = vault::Encrypt(*master, *key);
    if (!sealed) return std::nullopt;
    return protocol::EncodeMessage(message.channel,
                                   protocol::DeviceMetaKeyMessage{crypto::Base64Encode(*sealed)})
        .value();
  }
  // Any other channel than the user channel gets no answer; on it the data must decode as
  // GetUsers, and AnswerUsers builds the reply from the tenant's records and the asking device's
  // UUID.
  if (message.channel != protocol::kChannelUser) return std::nullopt;
  auto request = base::json::Decode<protocol::GetUsers>(message.data.text);
  if (!request) return std::nullopt;
  protocol::UserInfos answer = AnswerUsers(tenant->second, who.uuid, *request);
  return protocol::EncodeMessage(message.channel, answer).value();
}

// One TLS connection: it reads a single HTTP request, then serves a package file, refuses, or
// upgrades to a websocket and answers messages. Each async handler captures shared_from_this, so
// the session lives while an operation is pending, and the sessions set keeps admitted ones
// reachable by control commands.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Simulator::Impl& sim, tcp::socket socket) : sim_(sim), ws_(std::move(socket), sim.ssl) {}

  const Admission& who() const { return who_; }

  void Start() {
    // The 30-second limit covers the TLS handshake and the HTTP request; expires_never lifts it
    // once admitted, since a websocket may sit idle.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
    ws_.next_layer().async_handshake(asio::ssl::stream_base::server,
                                     [self = shared_from_this()](error_code ec) {
                                       if (!ec) self->ReadUpgrade();
                                     });
  }

  void Send(std::string data, bool text) {
    Enqueue({std::move(data), text ? Frame::kText : Frame::kBinary});
  }

  // Closes the TCP socket underneath, so a pending read fails and, on an open websocket, End
  // removes the session.
  void Drop() { beast::get_lowest_layer(ws_).close(); }

  // A ping is a write too: it waits its turn behind the messages already queued.
  void Ping() { Enqueue({{}, Frame::kPing}); }

 private:
  void ReadUpgrade() {
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = shared_from_this()](error_code ec, size_t) {
                       if (!ec) self->Decide();
                     });
  }

  // Refusals are counted before admission, so an upgrade refused on command is never checked
  // against the state.
  void Decide() {
    if (!websocket::is_upgrade(request_)) return ServeFile();
    if (sim_.TakeRefusal()) return Refuse(http::status::service_unavailable, "refused on command");
    auto admitted = Admit(sim_.state, sim_.options.state_path, request_);
    if (!admitted) return Refuse(http::status::unauthorized, admitted.error().Text());
    who_ = *admitted;
    beast::get_lowest_layer(ws_).expires_never();
    // Counted before the switch is sent: the device may act on it before this handler runs.
    sim_.sessions.insert(shared_from_this());
    sim_.Record({"connected", who_.tenant, who_.uuid, "", {}, ""});
    // Raw `this`: the callback runs only inside a read, which holds the session.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong)
        sim_.Record({"pong", who_.tenant, who_.uuid, "", {}, ""});
    });
    // Frames queued between admission and the end of the accept are flushed before the first read
    // is posted.
    ws_.async_accept(request_, [self = shared_from_this()](error_code ec) {
      if (ec) return self->End(ec);
      self->open_ = true;
      if (!self->queue_.empty()) self->WriteNext();
      self->Read();
    });
  }

  // Answers with the status and a plain-text reason, then closes; the response is shared into the
  // write handler so it lives until the write ends.
  void Refuse(http::status status, const std::string& why) {
    sim_.Record({"refused", "", "", "", {}, why});
    // 11 is HTTP/1.1.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain");
    res->set(http::field::date, sim_.HttpDate());
    res->body() = why + "\n";
    res->prepare_payload();
    res->keep_alive(false);
    http::async_write(ws_.next_layer(), *res,
                      [self = shared_from_this(), res](error_code, size_t) { self->Drop(); });
  }

  // A plain GET of a published package on the same TLS port; the answer closes the stream.
  void ServeFile() {
    const std::string target(request_.target());
    const std::string prefix = "/packages/";
    auto res = std::make_shared<http::response<http::string_body>>(http::status::not_found, 11);
    res->set(http::field::content_type, "text/html");
    res->set(http::field::date, sim_.HttpDate());
    res->body() = "<html>404 not found</html>";
    // rfind at position 0 tests that the target starts with /packages/; the rest, query included,
    // is looked up as the published name.
    auto published = target.rfind(prefix, 0) == 0 ? sim_.packages.find(target.substr(prefix.size()))
                                                  : sim_.packages.end();
    if (request_.method() == http::verb::get && published != sim_.packages.end()) {
      // A non-GET request, an unknown name or an unreadable file keeps the 404.
      if (auto content = core::ReadFileToBytes(published->second)) {
        res->result(http::status::ok);
        res->set(http::field::content_type, "application/vnd.debian.binary-package");
        res->body() = std::move(*content);
      }
    }
    // Journalled as target and status, such as "/packages/a.deb 200".
    sim_.Record({"download", "", "", "", {}, target + " " + std::to_string(res->result_int())});
    res->prepare_payload();
    res->keep_alive(false);
    http::async_write(ws_.next_layer(), *res, [self = shared_from_this(), res](error_code, size_t) {
      // The TLS shutdown is sent before the socket closes.
      self->ws_.next_layer().async_shutdown([self](error_code) { self->Drop(); });
    });
  }

  // Each message is handled before the next read is posted, so one session's messages are handled
  // in order.
  void Read() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->End(ec);
      self->Handle();
      self->Read();
    });
  }

  // Runs when the accept or a read fails, including after Drop; the handler's reference keeps the
  // session alive until it returns.
  void End(const error_code& ec) {
    sim_.sessions.erase(shared_from_this());
    sim_.Record({"disconnected", who_.tenant, who_.uuid, "", {}, ec.message()});
  }

  void Handle() {
    // The buffer is emptied each time so the next read starts with only the next message.
    std::string text = beast::buffers_to_string(read_buffer_.data());
    read_buffer_.consume(read_buffer_.size());
    if (!ws_.got_text()) {
      sim_.Record({"binary", who_.tenant, who_.uuid, "", {}, ""});
      return;
    }
    auto message = protocol::DecodeMessage(text);
    if (!message) {
      sim_.Record({"invalid", who_.tenant, who_.uuid, "", {}, text});
      return;
    }
    sim_.Record({"message", who_.tenant, who_.uuid, message->channel, message->data, ""});
    // The message is journalled before its behaviour applies, so muted messages still appear.
    const Behaviour behaviour = sim_.BehaviourOf(message->channel);
    if (behaviour.mute) return;
    std::optional<std::string> answer = Answer(sim_.state, who_, *message);
    if (!answer) return;
    Misbehave(behaviour, std::move(*answer));
  }

  // Sends `answer` the way `behaviour` says: late, broken, or not at all because the connection
  // goes first.
  void Misbehave(const Behaviour& behaviour, std::string answer) {
    // Garbage replaces the content only; drop still decides whether anything is sent.
    if (behaviour.garbage) answer = kGarbageAnswer;
    auto deliver = [self = shared_from_this(), drop = behaviour.drop](std::string a) {
      if (drop) {
        self->sim_.Record({"dropped", self->who_.tenant, self->who_.uuid, "", {}, "on command"});
        return self->Drop();
      }
      self->Send(std::move(a), true);
    };
    // With no delay the answer goes straight into the send queue.
    if (behaviour.delay_ms <= 0) return deliver(std::move(answer));
    // The wait handler holds the timer and, through deliver, the session until it fires; Stop
    // ending the io_context discards a pending one.
    auto timer = std::make_shared<asio::steady_timer>(
        sim_.ioc, std::chrono::milliseconds(behaviour.delay_ms));
    timer->async_wait([timer, deliver, a = std::move(answer)](error_code ec) mutable {
      if (!ec) deliver(std::move(a));
    });
  }

  enum class Frame { kText, kBinary, kPing };
  struct Outgoing {
    std::string data;
    Frame frame;
  };

  // One write at a time on the stream: everything sent goes through this queue. Frames pushed
  // between admission and the end of the upgrade wait for it: a write during the handshake
  // would be aborted and the frame lost.
  void Enqueue(Outgoing out) {
    queue_.push_back(std::move(out));
    // A write starts only when this frame is the only one queued; otherwise the running write's
    // handler reaches it. Before open_, nothing starts and the accept handler starts the chain.
    if (open_ && queue_.size() == 1) WriteNext();
  }

  // Writes the front frame; the handler pops it and continues with the next, and after a failed
  // write the remaining frames are discarded.
  void WriteNext() {
    auto done = [self = shared_from_this()](error_code ec, size_t = 0) {
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        return;
      }
      if (!self->queue_.empty()) self->WriteNext();
    };
    // The frame stays at the front until its write ends, so the buffer passed to async_write stays
    // valid.
    const Outgoing& next = queue_.front();
    if (next.frame == Frame::kPing) {
      ws_.async_ping({}, [done](error_code ec) { done(ec); });
      return;
    }
    // The text flag is set per frame, since one stream carries both text and binary frames.
    ws_.text(next.frame == Frame::kText);
    ws_.async_write(asio::buffer(next.data), done);
  }

  Simulator::Impl& sim_;
  TlsWebsocket ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  beast::flat_buffer read_buffer_;
  Admission who_;
  std::deque<Outgoing> queue_;
  // Set once the upgrade completes; until then Enqueue only queues.
  bool open_ = false;
};

// One control connection: a JSON command per line, a JSON answer per line.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  ControlConnection(Simulator::Impl& sim, local::socket socket)
      : sim_(sim), socket_(std::move(socket)) {}

  // Reads to a newline, runs the command on this I/O thread, writes the answer, then reads the
  // next line; bytes read past the newline stay in input_ for the next command, and any read or
  // write error ends the connection.
  void Read() {
    asio::async_read_until(socket_, asio::dynamic_buffer(input_), '\n',
                           [self = shared_from_this()](error_code ec, size_t n) {
                             if (ec) return;
                             std::string line = self->input_.substr(0, n);
                             self->input_.erase(0, n);
                             nlohmann::json answer;
                             try {
                               answer = self->sim_.RunControl(nlohmann::json::parse(line));
                             } catch (const nlohmann::json::exception& e) {
                               answer = {{"ok", false}, {"error", e.what()}};
                             }
                             // The answer is held in a member so its buffer outlives the async
                             // write.
                             self->output_ = answer.dump() + "\n";
                             asio::async_write(self->socket_, asio::buffer(self->output_),
                                               [self](error_code ec, size_t) {
                                                 if (!ec) self->Read();
                                               });
                           });
  }

 private:
  Simulator::Impl& sim_;
  local::socket socket_;
  std::string input_;
  std::string output_;
};

}  // namespace

// Accepts until Stop closes the acceptor, which yields operation_aborted; any other error skips
// that connection and the loop goes on.
void Simulator::Impl::Accept() {
  acceptor->async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<Session>(*this, std::move(socket))->Start();
    Accept();
  });
}

void Simulator::Impl::AcceptControl() {
  control->async_accept([this](error_code ec, local::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<ControlConnection>(*this, std::move(socket))->Read();
    AcceptControl();
  });
}

// Runs one control command on the I/O thread, where sessions and settings may be touched; each
// answer carries ok plus either a count of sessions reached or an error. A field of the wrong type
// throws, which both callers catch.
nlohmann::json Simulator::Impl::RunControl(const nlohmann::json& command) {
  const std::string cmd = command.value("cmd", "");
  const std::string device = command.value("device", "");
  // An empty or absent device selects every session; otherwise only those admitted with that UUID.
  auto targets = [&] {
    std::vector<std::shared_ptr<Session>> out;
    for (const auto& s : sessions) {
      if (device.empty() || s->who().uuid == device) out.push_back(s);
    }
    return out;
  };
  if (cmd == "push") {
    std::string frame;
    const bool binary = command.value("binary", false);
    // raw is sent as is; otherwise data is dumped to JSON text and wrapped as a message on
    // channel, with an empty payload when data is absent.
    if (command.contains("raw")) {
      frame = command.at("raw").get<std::string>();
    } else {
      base::json::Raw data{command.contains("data") ? command.at("data").dump() : ""};
      auto encoded = protocol::EncodeMessage(command.value("channel", ""), data);
      if (!encoded) return {{"ok", false}, {"error", encoded.error().Text()}};
      frame = std::move(*encoded);
    }
    // Each session gets count copies, so count 3 with two sessions sends six frames while "sent"
    // reports 2; zero or less sends none.
    const int64_t count = command.value("count", int64_t{1});
    auto sessions_now = targets();
    for (const auto& s : sessions_now) {
      for (int64_t i = 0; i < count; ++i) s->Send(frame, !binary);
    }
    return {{"ok", true}, {"sent", sessions_now.size()}};
  }
  if (cmd == "drop") {
    auto sessions_now = targets();
    for (const auto& s : sessions_now) s->Drop();
    return {{"ok", true}, {"dropped", sessions_now.size()}};
  }
  if (cmd == "ping") {
    auto sessions_now = targets();
    for (const auto& s : sessions_now) s->Ping();
    return {{"ok", true}, {"pinged", sessions_now.size()}};
  }
  if (cmd == "behave") {
    behaviours[command.value("channel", "*")] = {
        command.value("delay_ms", int64_t{0}), command.value("mute", false),
        command.value("drop", false), command.value("garbage", false)};
    return {{"ok", true}};
  }
  if (cmd == "refuse") {
    // An absent count means -1, refusing every upgrade until reset; 0 stops refusing.
    refusals = command.value("count", int64_t{-1});
    return {{"ok", true}};
  }
  if (cmd == "clock") {
    clock_offset = command.value("offset_s", int64_t{0});
    return {{"ok", true}};
  }
  // Published packages are kept across a reset.
  if (cmd == "reset") {
    behaviours.clear();
    refusals = 0;
    clock_offset = 0;
    return {{"ok", true}};
  }
  if (cmd == "publish" || cmd == "upgrade") {
    const std::string file = command.value("file", "");
    // The MD5 is taken first, so an unreadable file fails before anything is published.
    auto md5 = update::getMd5(file);
    if (!md5) return {{"ok", false}, {"error", md5.error().Text()}};
    // The name defaults to the file's base name; publishing the same name again replaces the file
    // served under it.
    std::string name = command.value("name", std::filesystem::path(file).filename().string());
    packages[name] = file;
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/packages/" + name;
    if (cmd == "publish") return {{"ok", true}, {"url", url}, {"checksum", *md5}};
    // The checksum sent defaults to the file's MD5 unless the command gives one.
    const protocol::DeviceUpgrade upgrade{
        "1", "0", "0", command.value("build_number", ""), url, command.value("checksum", *md5)};
    const std::string frame =
        protocol::EncodeMessage(protocol::kChannelDeviceUpgrade, upgrade).value();
    auto sessions_now = targets();
    for (const auto& s : sessions_now) s->Send(frame, true);
    return {
        {"ok", true}, {"url", url}, {"checksum", upgrade.checksum}, {"sent", sessions_now.size()}};
  }
  if (cmd == "sessions") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& s : sessions)
      list.push_back({{"tenant", s->who().tenant}, {"device", s->who().uuid}});
    return {{"ok", true}, {"sessions", list}};
  }
  return {{"ok", false}, {"error", "unknown command " + cmd}};
}

Simulator::Simulator(SimOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() { Stop(); }

base::Error Simulator::Start() {
  Impl& s = *impl_;
  auto tls = EnsureCertificates(s.options.dir, s.options.host_names);
  if (!tls) return tls.error();
  s.tls = *tls;
  error_code ec;
  s.ssl.use_certificate_chain_file(s.tls.server_cert, ec);
  // The key is loaded only once the certificate chain has loaded.
  if (!ec) s.ssl.use_private_key_file(s.tls.server_key, asio::ssl::context::pem, ec);
  if (ec) return base::Errorf("server certificate: {}", ec.message());

  s.acceptor.emplace(s.ioc);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), s.options.port);
  s.acceptor->open(endpoint.protocol(), ec);
  if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(endpoint, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("listen on port {}: {}", s.options.port, ec.message());
  s.port = s.acceptor->local_endpoint().port();

  const std::string control_path = s.options.dir + "/control.sock";
  ::unlink(control_path.c_str());
  s.control.emplace(s.ioc);
  s.control->open(local::endpoint(control_path).protocol(), ec);
  if (!ec) s.control->bind(local::endpoint(control_path), ec);
  if (!ec) s.control->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Errorf("control socket {}: {}", control_path, ec.message());
  ::chmod(control_path.c_str(), 0600);

  const std::string journal_path = s.options.dir + "/journal.jsonl";
  {
    base::MutexLock lock(s.journal_mu);
    s.journal_fd = ::open(journal_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (s.journal_fd < 0) return base::ErrnoError("open " + journal_path, errno);
  }
  // The port file is written only once both sockets listen, so a reader can connect at once;
  // connections wait in the backlog until the I/O thread starts.
  if (base::Error e = core::ReplaceFile(s.options.dir + "/port", std::to_string(s.port) + "\n");
      e.failed())
    return e;

  s.Accept();
  s.AcceptControl();
  // The thread uses Impl by reference, which is safe because the destructor runs Stop and joins it
  // first.
  s.io_thread = std::thread([&s] { s.ioc.run(); });
  return {};
}

// Posts the shutdown to the I/O thread, the only one touching acceptors and sessions, then joins
// it and closes the journal; before Start or a second time, the thread is not joinable and nothing
// happens.
void Simulator::Stop() {
  Impl& s = *impl_;
  if (!s.io_thread.joinable()) return;
  asio::post(s.ioc, [&s] {
    s.acceptor->close();
    s.control->close();
    for (const auto& session : s.sessions) session->Drop();
    s.sessions.clear();
    s.ioc.stop();  // handlers still pending (delayed answers) are dropped with the io_context
  });
  s.io_thread.join();
  base::MutexLock lock(s.journal_mu);
  if (s.journal_fd >= 0) ::close(s.journal_fd);
  s.journal_fd = -1;
}

uint16_t Simulator::port() const { return impl_->port; }

const TlsFiles& Simulator::tls() const { return impl_->tls; }

// Runs the command on the I/O thread and waits up to 10 seconds; the promise is shared so a late
// answer still has somewhere to go. Before Start or after Stop the posted handler never runs, so
// the call fails after the wait.
base::Result<nlohmann::json> Simulator::Control(const nlohmann::json& command) {
  auto done = std::make_shared<std::promise<nlohmann::json>>();
  auto result = done->get_future();
  asio::post(impl_->ioc, [this, done, command] {
    try {
      done->set_value(impl_->RunControl(command));
    } catch (const nlohmann::json::exception& e) {  // a field of the wrong type
      done->set_value({{"ok", false}, {"error", e.what()}});
    }
  });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    return base::Fail(base::Errorf("simulator did not answer the command"));
  }
  return result.get();
}

// Copies under the lock, so a caller on any thread gets a consistent list.
std::vector<JournalEntry> Simulator::Journal() const {
  base::MutexLock lock(impl_->journal_mu);
  return impl_->journal;
}

}  // namespace orra::cloudsim
