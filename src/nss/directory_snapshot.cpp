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

// The six fields of a line, without copying them; nothing for a malformed line.
std::optional<std::array<std::string_view, kFields>> splitLine(std::string_view line) {
  std::array<std::string_view, kFields> fields;
  size_t count = 0;
  while (count + 1 < kFields) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    fields[count++] = line.substr(0, colon);
    line.remove_prefix(colon + 1);
  }
  if (line.find(':') != std::string_view::npos || fields[0].empty()) return std::nullopt;
  fields[count] = line;
  return fields;
}

std::optional<SnapshotEntry> toEntry(const std::array<std::string_view, kFields>& fields) {
  const auto uid = parseId(fields[1]);
  const auto gid = parseId(fields[2]);
  if (!uid || !gid) return std::nullopt;
  return SnapshotEntry{
      std::string(fields[0]), *uid, *gid, std::string(fields[3]), std::string(fields[4]),
      std::string(fields[5])};
}

// The first well-formed entry whose fields `match` accepts. Lookups run in every program that
// asks for a user, so lines are compared in place and only the match is copied.
template <typename Match>
std::optional<SnapshotEntry> findFirst(std::string_view text, Match&& match) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto fields = splitLine(line);
    if (!fields || !match(*fields)) continue;
    if (auto entry = toEntry(*fields)) return entry;
  }
  return std::nullopt;
}

using Fields = std::array<std::string_view, kFields>;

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
  findFirst(text, [&](const Fields& fields) {
    if (auto entry = toEntry(fields)) entries.push_back(std::move(*entry));
    return false;
  });
  return entries;
}

std::optional<SnapshotEntry> FindByName(std::string_view text, std::string_view name) {
  if (name.empty()) return std::nullopt;
  // Only a line that starts with the name and a colon can match: those are found by a search
  // of the whole text, and only they are split.
  const auto matchName = [&](const Fields& f) { return f[0] == name; };
  for (size_t at = 0; at < text.size();) {
    const bool lineStart = at == 0 || text[at - 1] == '\n';
    if (lineStart && text.substr(at).starts_with(name) && text.size() > at + name.size() &&
        text[at + name.size()] == ':') {
      if (auto entry = findFirst(text.substr(at, text.find('\n', at) - at), matchName)) {
        return entry;
      }
    }
    at = text.find(name, at + 1);
    if (at == std::string_view::npos) break;
  }
  return std::nullopt;
}

std::optional<SnapshotEntry> FindByUid(std::string_view text, uint32_t uid) {
  return findFirst(text, [&](const Fields& f) { return parseId(f[1]) == uid; });
}

std::optional<SnapshotEntry> FindByGid(std::string_view text, uint32_t gid) {
  return findFirst(text, [&](const Fields& f) { return parseId(f[2]) == gid; });
}

}  // namespace orra::nss
