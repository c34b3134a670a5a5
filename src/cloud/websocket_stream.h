#pragma once

// Boost.Beast names shared by the TLS WebSocket client and the programs that serve or
// measure it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace orra::cloud::beastio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// A WebSocket over TLS over TCP, driven by Beast's asynchronous operations.
using TlsWebsocket = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace orra::cloud::beastio
