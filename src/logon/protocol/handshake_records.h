#pragma once

// The records of the `auth` handshake as they travel, shared by the agent and the clients (which
// must not carry the agent's side of the handshake).

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/record.h"
#include "logon/protocol/envelope.h"

namespace orra::logon {

// Byte strings of the handshake records travel as standard base64; nullopt is written as null
// (a failed answer), an empty string as "".
using Bytes64 = std::optional<std::string>;
Bytes64 ToBytes64(std::string_view bytes);
// The bytes of a field; null reads as no bytes, text that is not base64 fails.
base::Result<std::string> FromBytes64(const Bytes64& field);

struct authRequest {
  std::string username;
  static constexpr std::string_view kName = "ipc.authRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("username", &authRequest::username));
  }
};

struct authResponse : ResponseWithError {
  Bytes64 s_base64;
  std::string user_id;
  std::string hash_type;
  std::string hash_meta;
  static constexpr std::string_view kName = "ipc.authResponse";
  static constexpr auto Fields() {
    return std::tuple_cat(ResponseWithError::Fields(),
                          std::make_tuple(base::Field("s_base64", &authResponse::s_base64),
                                          base::Field("user_id", &authResponse::user_id),
                                          base::Field("hash_type", &authResponse::hash_type),
                                          base::Field("hash_meta", &authResponse::hash_meta)));
  }
};

struct exchangePartialKeyRequest {
  Bytes64 A_base64;
  static constexpr std::string_view kName = "ipc.exchangePartialKeyRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("A_base64", &exchangePartialKeyRequest::A_base64));
  }
};

struct exchangePartialKeyResponse : ResponseWithError {
  Bytes64 B_base64;
  static constexpr std::string_view kName = "ipc.exchangePartialKeyResponse";
  static constexpr auto Fields() {
    return std::tuple_cat(
        ResponseWithError::Fields(),
        std::make_tuple(base::Field("B_base64", &exchangePartialKeyResponse::B_base64)));
  }
};

struct challengeKeyRequest {
  Bytes64 M_base64;
  static constexpr std::string_view kName = "ipc.challengeKeyRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("M_base64", &challengeKeyRequest::M_base64));
  }
};

struct challengeKeyResponse : ResponseWithError {
  Bytes64 server_M_base64;
  static constexpr std::string_view kName = "ipc.challengeKeyResponse";
  static constexpr auto Fields() {
    return std::tuple_cat(
        ResponseWithError::Fields(),
        std::make_tuple(base::Field("server_M_base64", &challengeKeyResponse::server_M_base64)));
  }
};

struct doubleCheckRequest {
  bool check = false;
  static constexpr std::string_view kName = "ipc.doubleCheckRequest";
  static constexpr auto Fields() {
    return std::make_tuple(base::Field("check", &doubleCheckRequest::check));
  }
};

struct doubleCheckResponse : ResponseWithError {
  static constexpr std::string_view kName = "ipc.doubleCheckResponse";
  static constexpr auto Fields() { return ResponseWithError::Fields(); }
};

}  // namespace orra::logon
