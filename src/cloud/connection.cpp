/*
 * Builds and dials the device's signed websocket connection. GetConnection forms the wss address,
 * builds a GET request for it, signs that request and encodes the identity header, then fills
 * DialOptions with host, port, Host header, request target, both headers and the handshake
 * timeout. It then applies any HTTPS proxy from the environment and dials. Each step returns the
 * first error it meets, so nothing is dialed unless the key, the request and the proxy settings
 * are all usable.
 */
#include "cloud/connection.h"

#include <chrono>

#include "base/json.h"
#include "cloud/connection_proxy.h"
#include "cloud/connection_websocket.h"
#include "cloud/protocol/payloads.h"
#include "cloud/websocket_log.h"
#include "core/config.h"
#include "core/config_seconds.h"
#include "crypto/encoding.h"

namespace orra::cloud {

base::Result<std::string> getClientInfoHeader(std::string_view uuid, std::string_view tenant) {
  const protocol::WebsocketClientInfo info{std::string(tenant), std::string(kDeviceRole),
                                           std::string(uuid)};
  // The JSON identity record is Base64-encoded so it can travel as a single header value.
  std::string header = crypto::Base64Encode(base::json::Encode(info));
  ORRA_DEBUG(WebsocketLog(), "Connection Info '{}'", header);
  return header;
}

base::Result<std::string> getSignData(std::string_view private_key_text, HttpRequest& request) {
  auto text = GetSignString(request, GetSignFieldValueDefault);
  if (!text) return base::Fail(text.error());
  auto signature = RsaSignWithSha256(private_key_text, *text);
  if (!signature) return base::Fail(signature.error());
  return crypto::Base64Encode(*signature);
}

base::Result<std::unique_ptr<ConnectionInterface>> GetConnection(
    std::string_view uuid, std::string_view tenant, std::string_view domain,
    std::string_view private_key_text) {
  const int64_t timeout =
      core::GetSecondsConfig(kConfigHandshakeTimeout, kDefaultHandshakeTimeoutSeconds, 1);
  const std::string address = "wss://" + std::string(domain) + std::string(kWebsocketPath);
  ORRA_INFO(WebsocketLog(), "serverAddr is '{}'", address);
  auto request = NewRequest("GET", address);
  if (!request) return base::Fail(request.error());
  auto signature = getSignData(private_key_text, *request);
  if (!signature) return base::Fail(signature.error());
  auto info = getClientInfoHeader(uuid, tenant);
  if (!info) return base::Fail(info.error());

  DialOptions options;
  options.host = request->url.Hostname();
  // A URL without an explicit port falls back to 443; host is the bare name used to reach the
  // server, while host_header keeps url.host as it stands for the upgrade request.
  options.port = request->url.Port().empty() ? "443" : request->url.Port();
  options.host_header = request->url.host;
  options.target = request->url.RequestURI();
  options.headers = {{std::string(kSignatureHeader), *signature},
                     {std::string(kUserInfoHeader), *info}};
  options.handshake_timeout = std::chrono::seconds(timeout);
  // A proxy error stops the dial; an empty result means no proxy applies and the dial goes
  // straight to the server.
  auto proxy = ProxyFor(ProxySettingsFromEnvironment(), options.host, options.port);
  if (!proxy) {
    ORRA_WARN(WebsocketLog(), "Fail to dial");
    return base::Fail(proxy.error());
  }
  options.proxy = std::move(*proxy);
  auto conn = DialWebsocket(options);
  if (!conn) {
    ORRA_WARN(WebsocketLog(), "Fail to dial");
    return base::Fail(conn.error());
  }
  return conn;
}

}  // namespace orra::cloud
