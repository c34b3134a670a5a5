#include "nss/directory_snapshot.h"

#include <array>
#include <charconv>

namespace orra::nss {
namespace {

constexpr size_t kFields = 6;

std::optional<uint32_t> parseId(std::string_view text) {
  uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [at, err] = std::from_chars(text.data(), end, value);
  if (text.empty() || err != std::errc() || at != end) return std::nullopt;
  return value;
}

std::optional<SnapshotEntry> parseLine(std::string_view line) {
  std::array<std::string_view, kFields> fields;
  size_t count = 0;
  while (count + 1 < kFields) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    fields[count++] = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  if (line.find(':') != std::string_view::npos) return std::nullopt;
  fields[count] = line;
  const auto uid = parseId(fields[1]);
  const auto gid = parseId(fields[2]);
  if (fields[0].empty() || !uid || !gid) return std::nullopt;
  return SnapshotEntry{
      std::string(fields[0]), *uid, *gid, std::string(fields[3]), std::string(fields[4]),
      std::string(fields[5])};
}

// Calls `match` on each well-formed entry until it returns true.
template <typename Match>
std::optional<SnapshotEntry> findFirst(std::string_view text, Match&& match) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (auto entry = parseLine(line); entry && match(*entry)) return entry;
  }
  return std::nullopt;
}

}  // namespace

bool FitsSnapshotField(std::string_view text) {
  return text.find_first_of(std::string_view(":\n\0", 3)) == std::string_view::npos;
}

std::string EncodeSnapshot(const std::vector<SnapshotEntry>& entries) {
  std::string text;
  for (const SnapshotEntry& e : entries) {
    text += e.name + ':' + std::to_string(e.uid) + ':' + std::to_string(e.gid) + ':' + e.full_name +
            ':' + e.home + ':' + e.shell + '\n';
  }
  return text;
}

std::vector<SnapshotEntry> DecodeSnapshot(std::string_view text) {
  std::vector<SnapshotEntry> entries;
  findFirst(text, [&](const SnapshotEntry& e) {
    entries.push_back(e);
    return false;
  });
  return entries;
}

std::optional<SnapshotEntry> FindByName(std::string_view text, std::string_view name) {
  return findFirst(text, [&](const SnapshotEntry& e) { return e.name == name; });
}

std::optional<SnapshotEntry> FindByUid(std::string_view text, uint32_t uid) {
  return findFirst(text, [&](const SnapshotEntry& e) { return e.uid == uid; });
}

std::optional<SnapshotEntry> FindByGid(std::string_view text, uint32_t gid) {
  return findFirst(text, [&](const SnapshotEntry& e) { return e.gid == gid; });
}

}  // namespace orra::nss
