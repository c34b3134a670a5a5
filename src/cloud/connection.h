#pragma once

// The signed cloud connection: "wss://" + domain + "/ws/v1/websocket", with the device's
// identity record and an RSA signature of the request in the upgrade headers.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cloud/message_connection.h"
#include "cloud/signing.h"

namespace orra::cloud {

inline constexpr std::string_view kSignatureHeader = "X-Orra-Signature";
inline constexpr std::string_view kUserInfoHeader = "X-Orra-User-Info";
inline constexpr std::string_view kWebsocketPath = "/ws/v1/websocket";
inline constexpr std::string_view kDeviceRole = "device";

// Setting: seconds the dial may take over TCP, proxy, TLS and the upgrade together.
inline constexpr std::string_view kConfigHandshakeTimeout = "websocket_handshake_timeout";
inline constexpr int64_t kDefaultHandshakeTimeoutSeconds = 45;

// Dials the signed connection for the device. A bad key or a refused upgrade is an error.
base::Result<std::unique_ptr<ConnectionInterface>> GetConnection(std::string_view uuid,
                                                                 std::string_view tenant,
                                                                 std::string_view domain,
                                                                 std::string_view private_key_text);

// The X-Orra-User-Info value: Base64 of the JSON identity record {tenant, role, uuid}.
base::Result<std::string> getClientInfoHeader(std::string_view uuid, std::string_view tenant);
// The X-Orra-Signature value: Base64 of the signature of the request's sign string.
base::Result<std::string> getSignData(std::string_view private_key_text, HttpRequest& request);

}  // namespace orra::cloud
