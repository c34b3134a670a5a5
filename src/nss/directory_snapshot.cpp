/*
 * Reads and writes the directory-user snapshot, lines of six colon-separated fields. findFirst
 * walks the text one line at a time, splitLine cuts a line into views without copying, and toEntry
 * parses uid and gid and copies the fields into an entry. DecodeSnapshot and the SnapshotIndex
 * constructor both drive findFirst with a match that records each line and returns false, so every
 * line is visited. The index stores views of whole lines keyed by name, uid and gid, and each Find
 * call re-splits only the stored line.
 */
#include "nss/directory_snapshot.h"

#include <array>
#include <charconv>

namespace orra::nss {
namespace {

// The fields are name, uid, gid, full name, home and shell.
constexpr size_t kFields = 6;

// Reads an unsigned 32-bit decimal that must fill the whole text. A sign, a leading space, a
// trailing character or an overflow such as 4294967296 gives nullopt.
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
  // Takes five fields that each end at a colon, and leaves the rest as the sixth.
  // "a:1:1:x:/h:/s:extra" fails because that rest still holds a colon.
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

// Returns nullopt unless both ids parse. Only then are the four text fields copied.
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
  // A last line without a line feed is still read. Empty and malformed lines fail splitLine and
  // are skipped.
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // When no line feed is left, the whole remainder was this line, so all of it is dropped.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    const auto fields = splitLine(line);
    if (!fields || !match(*fields)) continue;
    // A line the match accepts but whose ids do not parse is skipped, and the search goes on.
    if (auto entry = toEntry(*fields)) return entry;
  }
  return std::nullopt;
}

using Fields = std::array<std::string_view, kFields>;

}  // namespace

bool FitsSnapshotField(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set of characters searched for.
  return text.find_first_of(std::string_view(":\n\0", 3)) == std::string_view::npos;
}

// Ids are written in decimal and every line ends in a line feed. For example, kBob becomes
// "bob:70002:70010::/home/bob:/bin/sh\n".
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
  // The match never accepts, so findFirst runs to the end and every well-formed entry is kept in
  // order.
  findFirst(text, [&](const Fields& fields) {
    if (auto entry = toEntry(fields)) entries.push_back(std::move(*entry));
    return false;
  });
  return entries;
}

SnapshotIndex::SnapshotIndex(std::string_view text) {
  // Every line is visited. The keys and values are views into text, which is why the text must
  // outlive the index.
  findFirst(text, [&](const Fields& fields) {
    const auto uid = parseId(fields[1]);
    const auto gid = parseId(fields[2]);
    // A line with a bad id is not indexed, so a later well-formed line with the same name can
    // still take that key.
    if (!uid || !gid) return false;
    // The fields are views of the line, which runs from the name to the shell's end.
    const std::string_view line(fields[0].data(),
                                fields[5].data() + fields[5].size() - fields[0].data());
    // emplace leaves an existing key alone, so the first well-formed line for each key wins.
    by_name_.emplace(fields[0], line);
    by_uid_.emplace(*uid, line);
    by_gid_.emplace(*gid, line);
    return false;
  });
}

namespace {

template <typename Map, typename Key>
std::optional<SnapshotEntry> entryAt(const Map& map, const Key& key) {
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  // The stored view is one line, so an accept-all findFirst just splits and parses it.
  return findFirst(it->second, [](const Fields&) { return true; });
}

}  // namespace

std::optional<SnapshotEntry> SnapshotIndex::FindByName(std::string_view name) const {
  return entryAt(by_name_, name);
}

std::optional<SnapshotEntry> SnapshotIndex::FindByUid(uint32_t uid) const {
  return entryAt(by_uid_, uid);
}

std::optional<SnapshotEntry> SnapshotIndex::FindByGid(uint32_t gid) const {
  return entryAt(by_gid_, gid);
}

}  // namespace orra::nss
