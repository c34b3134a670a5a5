/*
 * A loopback TLS WebSocket echo used as the cheapest round trip over the same stack. The
 * constructor loads both TLS contexts, starts a server thread that accepts one connection and
 * echoes each message until an error, and then connects, verifies and handshakes a client. Trip
 * writes and reads back on that client. The destructor closes the client socket so the server's
 * read fails, then joins the thread.
 */
#include "tls_echo.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <thread>

#include "bench_common.h"
#include "cloud/websocket_stream.h"

namespace orra::bench {

using namespace cloud::beastio;

// Kept behind a pointer, so the header needs no Asio or Beast includes.
struct TlsEcho::State {
  asio::io_context ioc;
  asio::ssl::context server_ctx{asio::ssl::context::tls_server};
  asio::ssl::context client_ctx{asio::ssl::context::tls_client};
  // Port 0 lets the system choose a free port, read back below; the acceptor already listens, so
  // the client cannot connect before it exists.
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::unique_ptr<TlsWebsocket> client;
  beast::flat_buffer buffer;
  // Declared last, so the thread is joined before the acceptor and contexts it uses are destroyed.
  std::jthread server;
};

TlsEcho::TlsEcho(const std::string& ca_cert, const std::string& server_cert,
                 const std::string& server_key)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.server_ctx.use_certificate_chain_file(server_cert);
  s.server_ctx.use_private_key_file(server_key, asio::ssl::context::pem);
  s.client_ctx.load_verify_file(ca_cert);
  s.client_ctx.set_verify_mode(asio::ssl::verify_peer);
  const uint16_t port = s.acceptor.local_endpoint().port();
  s.server = std::jthread([&s] {
    error_code ec;
    // Blocks until the client below connects; only that one connection is served.
    TlsWebsocket ws(s.acceptor.accept(ec), s.server_ctx);
    if (!ec) ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ws.accept(ec);
    beast::flat_buffer buffer;
    while (!ec) {
      ws.read(buffer, ec);
      if (!ec) ws.write(buffer.data(), ec);
      // Cleared so each echo sends only the latest message.
      buffer.clear();
    }
  });
  s.client = std::make_unique<TlsWebsocket>(s.ioc, s.client_ctx);
  // The certificate is checked against the IP address, since the client connects by address, not
  // name.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.client->next_layer().native_handle()),
                                "127.0.0.1");
  error_code ec;
  beast::get_lowest_layer(*s.client).connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (!ec) s.client->next_layer().handshake(asio::ssl::stream_base::client, ec);
  if (!ec) s.client->handshake("127.0.0.1:" + std::to_string(port), "/", ec);
  if (ec) Fail("TLS echo: " + ec.message());
}

TlsEcho::~TlsEcho() {
  // Closing the client's socket ends the server's read, and with it its thread.
  error_code ec;
  beast::get_lowest_layer(*state_->client).socket().close(ec);
  state_->server.join();
}

void TlsEcho::Trip(const std::string& message) {
  error_code ec;
  state_->client->write(asio::buffer(message), ec);
  if (!ec) state_->client->read(state_->buffer, ec);
  // Cleared so the buffer does not grow across Trips.
  state_->buffer.clear();
  if (ec) Fail("TLS echo: " + ec.message());
}

}  // namespace orra::bench
