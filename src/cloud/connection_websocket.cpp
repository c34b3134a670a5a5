#include "cloud/connection_websocket.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "cloud/websocket_stream.h"

namespace orra::cloud {

namespace {

using namespace beastio;

// Read buffers up to this size are kept from one message to the next.
constexpr size_t kKeptReadBufferBytes = 64 * 1024;

// Reading or writing after Close; callers see it in their logs.
const base::Error& ErrClosed() {
  static const base::Error e = base::Error::New("the connection was closed on this side");
  return e;
}

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

class WebsocketConnection : public ConnectionInterface {
 public:
  WebsocketConnection()
      : work_(asio::make_work_guard(ioc_)), tcp_(ioc_), resolver_(ioc_), timer_(ioc_) {}

  ~WebsocketConnection() override {
    Close().IgnoreError();
    if (io_thread_.joinable()) io_thread_.join();
  }

  base::Error Dial(const DialOptions& options) {
    options_ = &options;
    std::promise<base::Error> done;
    done_ = &done;
    auto result = done.get_future();
    io_thread_ = std::thread([this] { ioc_.run(); });
    asio::post(ioc_, [this] { StartDial(); });
    // The timer ends the dial by itself; the margin only guards against a stuck I/O thread.
    if (result.wait_for(options.handshake_timeout + std::chrono::seconds(5)) !=
        std::future_status::ready) {
      Close().IgnoreError();
      result.wait();
    }
    return result.get();
  }

  base::Error Close() override {
    {
      base::MutexLock lock(mu_);
      if (closed_) return {};
      closed_ = true;
      ready_.clear();
      ready_bytes_ = 0;
      read_cv_.notify_all();
      if (!io_thread_.joinable()) return {};
      // Posted under the lock so no read or write can be posted after it.
      asio::post(ioc_, [this] {
        timer_.cancel();
        resolver_.cancel();
        CloseSocket();
        work_.reset();
      });
    }
    return {};
  }

  // The I/O thread reads a few messages ahead of the caller (kReadAhead, kReadAheadBytes), so
  // messages are usually waiting when the caller asks, without draining the socket much faster
  // than it is consumed. Messages read ahead are dropped by Close: after it nothing is delivered.
  base::Result<IncomingMessage> ReadMessage() override {
    base::MutexLock lock(mu_);
    if (ClaimReadLocked()) PostRead();
    read_cv_.wait(lock.native(),
                  [this]() REQUIRES(mu_) { return !ready_.empty() || read_error_ || closed_; });
    if (closed_) return base::Fail(ErrClosed());
    if (ready_.empty()) return base::Fail(*read_error_);
    IncomingMessage message = std::move(ready_.front());
    ready_.pop_front();
    ready_bytes_ -= message.data.size();
    const bool start = ClaimReadLocked();
    lock.Unlock();
    // Waking the I/O thread is a system call: not while the reader's lock is held.
    if (start) PostRead();
    return message;
  }

  base::Error WriteMessage(MessageType type, std::string_view data) override {
    base::MutexLock write_lock(write_mu_);
    std::promise<base::Error> done;
    auto result = done.get_future();
    if (!Post([this, &done, type, data] {
          ws_->text(type == MessageType::kText);
          ws_->async_write(asio::buffer(data.data(), data.size()),
                           [this, &done](error_code ec, size_t) {
                             done.set_value(ec ? IoError(ec) : base::Error());
                           });
        })) {
      return ErrClosed();
    }
    return result.get();
  }

 private:
  // Runs `fn` on the I/O thread unless the connection is closed. The operation it starts
  // always completes: Close closes the socket under it.
  template <typename Fn>
  bool Post(Fn fn) {
    base::MutexLock lock(mu_);
    if (closed_) return false;
    asio::post(ioc_, std::move(fn));
    return true;
  }

  // Whether a next read should start: none is running, the read-ahead has room and reading
  // has not ended. True marks it running; the caller then calls PostRead.
  bool ClaimReadLocked() REQUIRES(mu_) {
    if (closed_ || reading_ || read_error_ || ready_.size() >= kReadAhead ||
        ready_bytes_ >= kReadAheadBytes) {
      return false;
    }
    reading_ = true;
    return true;
  }

  // A read posted after Close finds the socket closed and ends with ErrClosed; nothing reads it.
  void PostRead() {
    asio::post(ioc_, [this] { ReadNext(); });
  }

  // On the I/O thread: reads one message into the read-ahead, then goes on while it has room.
  void ReadNext() {
    read_buffer_.clear();
    ws_->async_read(read_buffer_, [this](error_code ec, size_t) {
      IncomingMessage message;
      if (!ec) {
        message = {ws_->got_text() ? MessageType::kText : MessageType::kBinary,
                   beast::buffers_to_string(read_buffer_.data())};
      }
      // A directory's answer grows the buffer to its size; the small messages after it do not
      // need it kept.
      read_buffer_.clear();
      if (read_buffer_.capacity() > kKeptReadBufferBytes) read_buffer_.shrink_to_fit();
      bool more = false;
      {
        base::MutexLock lock(mu_);
        reading_ = false;
        if (ec) {
          read_error_ = IoError(ec);  // every later read gives it again
        } else {
          ready_bytes_ += message.data.size();
          ready_.push_back(std::move(message));
        }
        more = ClaimReadLocked();
      }
      // The waiting reader wakes to a free lock.
      read_cv_.notify_all();
      if (more) ReadNext();
    });
  }

  base::Error IoError(const error_code& ec) {
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      return ErrClosed();
    }
    if (ec == websocket::error::closed) {
      const auto& reason = ws_->reason();
      return base::Errorf("the cloud closed the WebSocket: {} {}", static_cast<int>(reason.code),
                          std::string(reason.reason.data(), reason.reason.size()));
    }
    return base::Error::New(ec.message());
  }

  // On the I/O thread: closes the socket in whichever stream holds it now.
  void CloseSocket() {
    if (ws_) {
      beast::get_lowest_layer(*ws_).close();
    } else {
      tcp_->close();
    }
  }

  // Made only once TCP is connected: loading the trusted authorities costs memory that a dial
  // failing before it (no network, nobody listening) would only give back to the allocator.
  base::Error SetUpTls(const std::string& host) {
    ssl_ctx_.emplace(asio::ssl::context::tls_client);
    ssl_ctx_->set_default_verify_paths();
    ssl_ctx_->set_verify_mode(asio::ssl::verify_peer);
    SSL_CTX_set_min_proto_version(ssl_ctx_->native_handle(), TLS1_2_VERSION);
    ws_.emplace(std::move(*tcp_), *ssl_ctx_);
    tcp_.reset();
    SSL* ssl = ws_->next_layer().native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (IsIpLiteral(host)) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        return base::Errorf("cannot check the certificate against address {}", host);
      }
      return {};
    }
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      return base::Errorf("cannot set the TLS server name {}", host);
    }
    return {};
  }

  void StartDial() {
    timer_.expires_after(options_->handshake_timeout);
    timer_.async_wait([this](error_code ec) {
      // A cancel cannot stop a handler already queued: a dial that has just succeeded is kept.
      if (ec || dialled_) return;
      timed_out_ = true;
      resolver_.cancel();
      CloseSocket();
    });
    const bool via_proxy = options_->proxy.has_value();
    const std::string& host = via_proxy ? options_->proxy->host : options_->host;
    const std::string& port = via_proxy ? options_->proxy->port : options_->port;
    resolver_.async_resolve(
        host, port, [this, via_proxy](error_code ec, tcp::resolver::results_type r) {
          if (ec) return Finish(ec, "name lookup");
          tcp_->async_connect(r, [this, via_proxy](error_code ec, const tcp::endpoint&) {
            if (ec) return Finish(ec, "connect");
            via_proxy ? OpenTunnel() : StartTls();
          });
        });
  }

  void OpenTunnel() {
    const std::string& host = options_->host;
    const std::string authority =
        (host.find(':') == std::string::npos ? host : "[" + host + "]") + ":" + options_->port;
    connect_request_ = {http::verb::connect, authority, 11};
    connect_request_.set(http::field::host, authority);
    if (!options_->proxy->authorization.empty()) {
      connect_request_.set(http::field::proxy_authorization, options_->proxy->authorization);
    }
    http::async_write(*tcp_, connect_request_, [this](error_code ec, size_t) {
      if (ec) return Finish(ec, "proxy");
      http::async_read_header(
          *tcp_, tunnel_buffer_, connect_response_, [this](error_code ec, size_t) {
            if (ec) return Finish(ec, "proxy");
            const auto& res = connect_response_.get();
            if (res.result() != http::status::ok) {
              return Fail(base::Errorf("proxy: CONNECT answered {} {}", res.result_int(),
                                       std::string(res.reason())));
            }
            StartTls();
          });
    });
  }

  void StartTls() {
    if (base::Error e = SetUpTls(options_->host); e.failed()) return Fail(e);
    ws_->next_layer().async_handshake(asio::ssl::stream_base::client, [this](error_code ec) {
      if (ec) {
        const long verify = SSL_get_verify_result(ws_->next_layer().native_handle());
        if (verify != X509_V_OK && !timed_out_) {
          return Fail(base::Errorf("the cloud's certificate does not verify: {}",
                                   X509_verify_cert_error_string(verify)));
        }
        return Finish(ec, "tls");
      }
      StartUpgrade();
    });
  }

  void StartUpgrade() {
    ws_->set_option(websocket::stream_base::decorator([this](websocket::request_type& req) {
      for (const auto& [name, value] : options_->headers) req.set(name, value);
    }));
    ws_->async_handshake(
        upgrade_response_, options_->host_header, options_->target, [this](error_code ec) {
          if (ec == websocket::error::upgrade_declined) {
            return Fail(base::Errorf("the cloud refused the WebSocket upgrade ({} {})",
                                     upgrade_response_.result_int(),
                                     std::string(upgrade_response_.reason())));
          }
          if (ec) return Finish(ec, "websocket");
          dialled_ = true;
          timer_.cancel();
          done_->set_value({});
        });
  }

  void Finish(const error_code& ec, std::string_view stage) {
    if (timed_out_) {
      return Fail(base::Errorf("{}: timed out (handshake not done within {}ms)", stage,
                               options_->handshake_timeout.count()));
    }
    Fail(base::Errorf("{}: {}", stage, ec.message()));
  }

  void Fail(base::Error err) {
    timer_.cancel();
    done_->set_value(std::move(err));
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::optional<beast::tcp_stream> tcp_;  // until TLS starts; then inside ws_
  std::optional<asio::ssl::context> ssl_ctx_;
  std::optional<TlsWebsocket> ws_;
  tcp::resolver resolver_;
  asio::steady_timer timer_;
  bool timed_out_ = false;  // I/O thread only
  bool dialled_ = false;    // I/O thread only

  // Dial state, alive while Dial waits.
  const DialOptions* options_ = nullptr;
  std::promise<base::Error>* done_ = nullptr;
  http::request<http::empty_body> connect_request_;
  http::response_parser<http::empty_body> connect_response_;
  beast::flat_buffer tunnel_buffer_;
  websocket::response_type upgrade_response_;

  static constexpr size_t kReadAhead = 64;
  static constexpr size_t kReadAheadBytes = 1 << 20;  // a reading starts only below this
  beast::flat_buffer read_buffer_;                    // I/O thread only
  base::Mutex mu_;  // guards closed_, the read-ahead state and posting
  std::condition_variable read_cv_;
  bool closed_ GUARDED_BY(mu_) = false;
  bool reading_ GUARDED_BY(mu_) = false;
  std::deque<IncomingMessage> ready_ GUARDED_BY(mu_);
  size_t ready_bytes_ GUARDED_BY(mu_) = 0;
  std::optional<base::Error> read_error_ GUARDED_BY(mu_);
  base::Mutex write_mu_;  // one write at a time
  std::thread io_thread_;
};

}  // namespace

base::Result<std::unique_ptr<ConnectionInterface>> DialWebsocket(const DialOptions& options) {
  auto conn = std::make_unique<WebsocketConnection>();
  if (base::Error e = conn->Dial(options); e.failed()) return base::Fail(e);
  return std::unique_ptr<ConnectionInterface>(std::move(conn));
}

}  // namespace orra::cloud
