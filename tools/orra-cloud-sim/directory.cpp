/*
 * Answers simulated directory lookups and fills a tenant with generated users. AnswerUsers builds
 * one hash index of the tenant's users, keyed by id or by case-folded username. It then resolves
 * each requested entry in request order as found, not found, or forbidden for the calling device.
 * Found users are marked as licensed from a set of the tenant's license ids. GenerateUsers removes
 * users with the names it is about to create before appending new ones, so a rerun replaces users
 * rather than doubling them.
 */
#include "directory.h"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "base/utf8.h"
#include "cloud/protocol/channels.h"

namespace orra::cloudsim {
namespace {

namespace protocol = cloud::protocol;

// The simple case folding of a name, so that names equal under EqualFold share one key.
std::string FoldKey(std::string_view name) {
  std::string key;
  for (size_t i = 0; i < name.size();) {
    base::utf8::Decoded d = base::utf8::DecodeRune(name.substr(i));
    // A byte that does not decode (size 0) is copied as it is, and the scan moves on by one byte,
    // so invalid UTF-8 still yields a key.
    if (d.size == 0) {
      key.push_back(name[i++]);
      continue;
    }
    base::utf8::AppendRune(key, base::utf8::FoldRune(d.rune));
    i += d.size;
  }
  return key;
}

}  // namespace

protocol::UserInfos AnswerUsers(const SimTenant& tenant, const std::string& device,
                                const protocol::GetUsers& request) {
  const bool byName = request.idType == protocol::kIdTypeUsername;
  // The last user of a key wins, as a scan of the list would find it.
  std::unordered_map<std::string, const SimUser*> index;
  for (const SimUser& u : tenant.users) index[byName ? FoldKey(u.username) : u.id] = &u;
  // Duplicate license ids collapse into one entry; only membership counts.
  const std::set<std::string> licensed(tenant.licenses.begin(), tenant.licenses.end());

  protocol::UserInfos answer;
  answer.idType = request.idType;
  for (const protocol::GetSingleUser& wanted : request.users) {
    // Requested names are folded the same way as stored ones, so äRGER finds Ärger; ids must match
    // byte for byte.
    auto it = index.find(byName ? FoldKey(wanted.id) : wanted.id);
    if (it == index.end()) {
      answer.notFound.push_back(wanted.id);
      continue;
    }
    const SimUser& user = *it->second;
    // A user with a device list is visible only to the devices on it; a user without a list is
    // visible to every device.
    if (user.devices && std::ranges::find(*user.devices, device) == user.devices->end()) {
      answer.forbidden.push_back(wanted.id);
      continue;
    }
    answer.users.push_back({user.id, user.username, user.display_name, user.hash_type,
                            user.hash_meta, user.srp_verifier, user.srp_salt, user.status, user.uid,
                            user.gid, user.totp_key, user.privilege, user.version,
                            licensed.count(user.id) == 1});
  }
  return answer;
}

base::Error GenerateUsers(SimTenant& tenant, const std::string& prefix, int count, bool licensed) {
  // A count of 0 adds nothing and succeeds.
  if (count < 0) return base::Error::New("the count must not be negative");
  std::set<std::string> names;
  // All the names are collected first, so existing users with any of them are removed before the
  // new ones are appended.
  for (int n = 0; n < count; ++n) names.insert(prefix + std::to_string(n));
  std::erase_if(tenant.users, [&](const SimUser& u) { return names.count(u.username) == 1; });
  // Existing license ids are kept in a set, so an id generated again is not added to the license
  // list twice.
  std::set<std::string> licences(tenant.licenses.begin(), tenant.licenses.end());
  for (int n = 0; n < count; ++n) {
    SimUser user;
    // Example: prefix user and n 3 give id user-id-3, username user3, display name User 3 and uid
    // 10003.
    user.id = prefix + "-id-" + std::to_string(n);
    user.username = prefix + std::to_string(n);
    user.display_name = "User " + std::to_string(n);
    user.hash_type = "pbkdf2-sha256";
    user.hash_meta = R"({"iterations":1000})";
    user.srp_salt = std::string(32, 'a');
    user.srp_verifier = std::string(512, 'b');
    user.privilege = "general";
    user.uid = 10000 + n;
    user.gid = 100;
    // Licenses of removed users stay in the list, and a rerun with the same ids adds no new ones.
    if (licensed && licences.insert(user.id).second) tenant.licenses.push_back(user.id);
    tenant.users.push_back(std::move(user));
  }
  return {};
}

}  // namespace orra::cloudsim
