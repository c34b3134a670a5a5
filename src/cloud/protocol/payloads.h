/*
 * Declares the payload records exchanged with the cloud, each as plain members plus a static
 * Fields() table that pairs every wire key with its member, and a kName label. The shared record
 * code walks that table in order, so the table's order is the key order of the encoded JSON and
 * its keys are the ones decoding looks for. Decoding matches keys without regard to case, skips
 * unknown keys, turns null into the member's empty value, and fails the whole record when a value
 * has the wrong JSON type or does not fit the member's integer width. The defaulted equality lets
 * a decoded record be compared whole with the one that was encoded.
 */
#pragma once

// Payload records of the cloud protocol, both directions. Each record lists its wire keys once;
// encoding, decoding and text form come from it. Field names mirror the wire, not our snake_case.
// Lists the agent sends that may be empty are std::optional so that "absent" encodes as null.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/record.h"

namespace orra::cloud::protocol {

using base::Field;

// ---- agent to cloud ----

// Asks for the device master key (channel deviceMetaKey); written as {}.
struct GetDeviceMetaKey {
  // kName labels the record type; the round-trip test prints it when a record fails to come back
  // unchanged.
  static constexpr std::string_view kName = "GetDeviceMetaKey";
  static constexpr auto Fields() { return std::make_tuple(); }
  bool operator==(const GetDeviceMetaKey&) const = default;
};

// Asks for the device status (channel deviceStatus); written as {}.
struct GetDeviceStatus {
  static constexpr std::string_view kName = "GetDeviceStatus";
  static constexpr auto Fields() { return std::make_tuple(); }
  bool operator==(const GetDeviceStatus&) const = default;
};

// The agent's machine report, sent on channel systemInfo. Keys go out in Fields() order, so
// reordering the table changes the bytes sent even though the values stay the same.
struct SystemInfo {
  std::string platform;
  std::string hostname;
  std::string agentVersion;
  std::string agentApiVersion;
  std::string cpuBrand;
  // Both core counts are 32-bit, so a decoded value above 2147483647 fails the whole record
  // instead of wrapping.
  int32_t cpuPhysicalCores = 0;
  int32_t cpuLogicalCores = 0;
  int64_t memory = 0;
  std::string uuid;
  std::string serialNumber;
  std::string os;
  std::string osVersion;
  std::string arch;

  static constexpr std::string_view kName = "SystemInfo";
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("platform", &SystemInfo::platform), Field("hostname", &SystemInfo::hostname),
        Field("agentVersion", &SystemInfo::agentVersion),
        Field("agentApiVersion", &SystemInfo::agentApiVersion),
        Field("cpuBrand", &SystemInfo::cpuBrand),
        Field("cpuPhysicalCores", &SystemInfo::cpuPhysicalCores),
        Field("cpuLogicalCores", &SystemInfo::cpuLogicalCores),
        Field("memory", &SystemInfo::memory), Field("uuid", &SystemInfo::uuid),
        Field("serialNumber", &SystemInfo::serialNumber), Field("os", &SystemInfo::os),
        Field("osVersion", &SystemInfo::osVersion), Field("arch", &SystemInfo::arch));
  }
  bool operator==(const SystemInfo&) const = default;
};

// Sent on channel systemStatus. All three integers are signed 64-bit and are written unquoted.
struct SystemStatus {
  int64_t uptime = 0;  // boot time, seconds since the Unix epoch
  int64_t storageTotal = 0;
  int64_t storageUsage = 0;
  // Encodes as JSON true or false; decoding refuses a string such as "true".
  bool diskEncrypted = false;
  std::string primaryIp;

  static constexpr std::string_view kName = "SystemStatus";
  static constexpr auto Fields() {
    return std::make_tuple(Field("uptime", &SystemStatus::uptime),
                           Field("storageTotal", &SystemStatus::storageTotal),
                           Field("storageUsage", &SystemStatus::storageUsage),
                           Field("diskEncrypted", &SystemStatus::diskEncrypted),
                           Field("primaryIp", &SystemStatus::primaryIp));
  }
  bool operator==(const SystemStatus&) const = default;
};

// One entry of a GetUsers request. Its id is read as an ID or as a user name according to the
// enclosing request's single idType, so one request cannot mix both kinds.
struct GetSingleUser {
  std::string id;  // a user id or a user name, per the request's idType
  int64_t version = 0;

  static constexpr std::string_view kName = "GetSingleUser";
  static constexpr auto Fields() {
    return std::make_tuple(Field("id", &GetSingleUser::id),
                           Field("version", &GetSingleUser::version));
  }
  bool operator==(const GetSingleUser&) const = default;
};

// A user request (channel user). Senders never send it with an empty `users`.
struct GetUsers {
  // Encoded as an array in vector order, each entry an object keyed id then version, e.g.
  // {"users":[{"id":"alice","version":0}],"idType":"ID"}.
  std::vector<GetSingleUser> users;
  std::string idType;  // kIdTypeID or kIdTypeUsername

  static constexpr std::string_view kName = "GetUsers";
  static constexpr auto Fields() {
    return std::make_tuple(Field("users", &GetUsers::users), Field("idType", &GetUsers::idType));
  }
  bool operator==(const GetUsers&) const = default;
};

// One entry of the list sent on channel log.
struct ActivityMessage {
  std::string level;      // "info", "warning" or "error"
  // Signed, so a value such as -1 is written as -1 and not rejected.
  int64_t timestamp = 0;  // milliseconds since the Unix epoch
  std::string actor;
  std::string event;

  static constexpr std::string_view kName = "ActivityMessage";
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("level", &ActivityMessage::level), Field("timestamp", &ActivityMessage::timestamp),
        Field("actor", &ActivityMessage::actor), Field("event", &ActivityMessage::event));
  }
  bool operator==(const ActivityMessage&) const = default;
};

struct DeviceLogMessage {
  std::string file;
  std::optional<std::vector<std::string>> logs;  // nullopt encodes as null

  static constexpr std::string_view kName = "DeviceLogMessage";
  static constexpr auto Fields() {
    return std::make_tuple(Field("file", &DeviceLogMessage::file),
                           Field("logs", &DeviceLogMessage::logs));
  }
  bool operator==(const DeviceLogMessage&) const = default;
};

// Not a message: the identity record carried in the connection's upgrade request.
struct WebsocketClientInfo {
  // Encoded on its own rather than inside a Message envelope, with keys tenant, role and uuid in
  // that order.
  std::string tenant;
  std::string role;  // always "device"
  std::string uuid;

  static constexpr std::string_view kName = "WebsocketClientInfo";
  static constexpr auto Fields() {
    return std::make_tuple(Field("tenant", &WebsocketClientInfo::tenant),
                           Field("role", &WebsocketClientInfo::role),
                           Field("uuid", &WebsocketClientInfo::uuid));
  }
  bool operator==(const WebsocketClientInfo&) const = default;
};

// ---- cloud to agent ----

// The sealed master key. `key` is a secret: never log this record.
struct DeviceMetaKeyMessage {
  std::string key;

  static constexpr std::string_view kName = "DeviceMetaKeyMessage";
  static constexpr auto Fields() {
    return std::make_tuple(Field("key", &DeviceMetaKeyMessage::key));
  }
  bool operator==(const DeviceMetaKeyMessage&) const = default;
};

// The status text is kept as it arrives; nothing here checks it against a set of values.
struct DeviceStatusMessage {
  std::string status;

  static constexpr std::string_view kName = "DeviceStatusMessage";
  static constexpr auto Fields() {
    return std::make_tuple(Field("status", &DeviceStatusMessage::status));
  }
  bool operator==(const DeviceStatusMessage&) const = default;
};

// action is free text such as "fullsync". A payload that is not a JSON object, or not JSON at all,
// fails decoding.
struct NotifyDeviceMessage {
  std::string action;

  static constexpr std::string_view kName = "NotifyDeviceMessage";
  static constexpr auto Fields() {
    return std::make_tuple(Field("action", &NotifyDeviceMessage::action));
  }
  bool operator==(const NotifyDeviceMessage&) const = default;
};

// One user of a user answer. hashType, hashMeta, srpVerifier, srpSalt and totpKey are
// secrets: log this record only through the masked form of the conversation.
struct UserInfo {
  // Because keys match without case, a wire key spelled "userName" still fills username.
  std::string id;
  std::string username;
  std::string displayName;
  std::string hashType;
  std::string hashMeta;
  std::string srpVerifier;
  std::string srpSalt;
  std::string userStatus;
  // uid and gid are signed 64-bit, so a negative gid such as -5 decodes unchanged.
  int64_t uid = 0;
  int64_t gid = 0;
  std::string totpKey;
  std::string privilege;
  // Must be a JSON integer that fits int64; 9223372036854775808 fails the whole record.
  int64_t version = 0;
  // Must be a JSON boolean; the string "true" fails the whole record.
  bool license = false;

  static constexpr std::string_view kName = "UserInfo";
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("id", &UserInfo::id), Field("username", &UserInfo::username),
        Field("displayName", &UserInfo::displayName), Field("hashType", &UserInfo::hashType),
        Field("hashMeta", &UserInfo::hashMeta), Field("srpVerifier", &UserInfo::srpVerifier),
        Field("srpSalt", &UserInfo::srpSalt), Field("userStatus", &UserInfo::userStatus),
        Field("uid", &UserInfo::uid), Field("gid", &UserInfo::gid),
        Field("totpKey", &UserInfo::totpKey), Field("privilege", &UserInfo::privilege),
        Field("version", &UserInfo::version), Field("license", &UserInfo::license));
  }
  bool operator==(const UserInfo&) const = default;
};

// The cloud's answer on channel user.
struct UserInfos {
  // A null list, as in "FORBIDDEN":null, decodes as empty, so a null list and an empty list look
  // the same after decoding.
  std::vector<std::string> notFound;
  std::vector<std::string> forbidden;
  std::vector<UserInfo> users;
  // Echoes the kind of ids the request used; a key spelled "idtype" fills it too.
  std::string idType;

  static constexpr std::string_view kName = "UserInfos";
  static constexpr auto Fields() {
    return std::make_tuple(Field("notFound", &UserInfos::notFound),
                           Field("forbidden", &UserInfos::forbidden),
                           Field("users", &UserInfos::users), Field("idType", &UserInfos::idType));
  }
  bool operator==(const UserInfos&) const = default;
};

// meta is a string member, so a meta sent as a JSON object or number fails the whole record rather
// than being kept as text.
struct UserChangeMessage {
  std::string id;
  std::string username;
  std::string event;
  std::string meta;
  int64_t version = 0;

  static constexpr std::string_view kName = "UserChangeMessage";
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("id", &UserChangeMessage::id), Field("username", &UserChangeMessage::username),
        Field("event", &UserChangeMessage::event), Field("meta", &UserChangeMessage::meta),
        Field("version", &UserChangeMessage::version));
  }
  bool operator==(const UserChangeMessage&) const = default;
};

struct GroupChangeMessage {
  std::string event;
  std::string meta;
  int64_t version = 0;

  static constexpr std::string_view kName = "GroupChangeMessage";
  static constexpr auto Fields() {
    return std::make_tuple(Field("event", &GroupChangeMessage::event),
                           Field("meta", &GroupChangeMessage::meta),
                           Field("version", &GroupChangeMessage::version));
  }
  bool operator==(const GroupChangeMessage&) const = default;
};

// Its wire keys are snake_case, and the Fields() table spells them exactly as sent. A list holding
// a non-string, such as [1], fails the whole record.
struct LicenseChangedMessage {
  std::vector<std::string> assigned_list;
  std::vector<std::string> unassigned_list;

  static constexpr std::string_view kName = "LicenseChangedMessage";
  static constexpr auto Fields() {
    return std::make_tuple(Field("assigned_list", &LicenseChangedMessage::assigned_list),
                           Field("unassigned_list", &LicenseChangedMessage::unassigned_list));
  }
  bool operator==(const LicenseChangedMessage&) const = default;
};

// code must be a JSON integer: "3", 3.0 and 3e0 all fail decoding. A null message is not a type
// error and decodes as an empty string.
struct ErrorMessage {
  int64_t code = 0;  // 3 removed, 4 identity duplicated, 5 restricted
  std::string message;
  int64_t timestamp = 0;

  static constexpr std::string_view kName = "ErrorMessage";
  static constexpr auto Fields() {
    return std::make_tuple(Field("code", &ErrorMessage::code),
                           Field("message", &ErrorMessage::message),
                           Field("timestamp", &ErrorMessage::timestamp));
  }
  bool operator==(const ErrorMessage&) const = default;
};

struct CommandMessage {
  std::string uuid;
  std::string script;
  std::string action;
  int64_t timestamp = 0;

  static constexpr std::string_view kName = "CommandMessage";
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("uuid", &CommandMessage::uuid), Field("script", &CommandMessage::script),
        Field("action", &CommandMessage::action), Field("timestamp", &CommandMessage::timestamp));
  }
  bool operator==(const CommandMessage&) const = default;
};

// The version parts are strings, so "1" decodes but a bare number 1 fails the whole record.
// build_number keeps its snake_case wire key.
struct DeviceUpgrade {
  std::string major;
  std::string minor;
  std::string hotfix;
  std::string build_number;
  std::string url;
  std::string checksum;  // MD5 of the package, hexadecimal

  static constexpr std::string_view kName = "DeviceUpgrade";
  static constexpr auto Fields() {
    return std::make_tuple(
        Field("major", &DeviceUpgrade::major), Field("minor", &DeviceUpgrade::minor),
        Field("hotfix", &DeviceUpgrade::hotfix),
        Field("build_number", &DeviceUpgrade::build_number), Field("url", &DeviceUpgrade::url),
        Field("checksum", &DeviceUpgrade::checksum));
  }
  bool operator==(const DeviceUpgrade&) const = default;
};

}  // namespace orra::cloud::protocol
