/*
 * Checks that AgentRouteMaps binds every incoming channel of each table to the expected handler
 * type, and that only the connected tables give the sync service to the handlers that use it.
 * ExpectMap walks the ten channel names, looks up each route and compares the dynamic type of the
 * bound handler with the table's expected replacements, falling back to Dummy. The test builds the
 * maps over journal links and a sync service that does nothing, then checks each table and reads
 * the SyncService fields through dynamic_cast.
 */
#include "agent/route_maps.h"

#include <gtest/gtest.h>

#include <map>
#include <typeindex>

#include "directory/handlers.h"
#include "directory/testing/journal_links.h"

namespace orra::agent {
namespace {

using Types = std::map<std::string, std::type_index>;

// Every incoming channel, bound to the handler type the table names; what a map does not
// replace stays with the one that only logs.
void ExpectMap(const cloud::MessageRoute& route, const Types& replaced, const char* name) {
  const std::type_index dummy = typeid(directory::Dummy);
  for (const char* channel :
       {"notifyDevice", "deviceStatus", "deviceMetaKey", "user", "userChangedEvent",
        "groupChangedEvent", "command", "error", "deviceUpgrade", "licenseChanged"}) {
    // Route gives null for an unbound channel; the ASSERT then returns from this helper, so the
    // dereference below never runs on null.
    const auto handler = route.Route(channel);
    ASSERT_NE(handler, nullptr) << name << " " << channel;
    const auto it = replaced.find(channel);
    const cloud::MessageHandlerInterface& bound = *handler;
    // typeid on a reference to a polymorphic object yields its dynamic type, so this compares the
    // concrete handler class rather than the interface; a channel absent from `replaced` must
    // still be a Dummy.
    EXPECT_EQ(std::type_index(typeid(bound)), it == replaced.end() ? dummy : it->second)
        << name << " " << channel;
  }
}

TEST(RouteMaps, EachStatusGetsItsChannelSet) {
  // The test only compares this object's pointer with the handlers' SyncService fields; it never
  // calls SyncUser.
  class NoSync : public directory::ISyncService {
    base::Error SyncUser(bool) override { return {}; }
  };
  const auto sync = std::make_shared<NoSync>();
  directory::testing::JournalLinks links;
  const RouteMaps maps = AgentRouteMaps(links, sync);
  const std::type_index notify = typeid(directory::NotifyDevice), error = typeid(directory::Error),
                        upgrade = typeid(directory::DeviceUpgrade);
  ExpectMap(maps.dummy, {}, "dummy");
  ExpectMap(maps.master_key_phase,
            {{"deviceMetaKey", typeid(directory::DeviceMetaKey)},
             {"error", error},
             {"notifyDevice", notify}},
            "master key phase");
  ExpectMap(maps.device_status_phase,
            {{"deviceStatus", typeid(directory::DeviceStatus)},
             {"error", error},
             {"notifyDevice", notify}},
            "device status phase");
  ExpectMap(maps.staged, {{"notifyDevice", notify}, {"error", error}, {"deviceUpgrade", upgrade}},
            "staged");
  ExpectMap(maps.restricted, {{"notifyDevice", notify}, {"error", error}}, "restricted");
  ExpectMap(maps.approved,
            {{"notifyDevice", notify},
             {"user", typeid(directory::User)},
             {"userChangedEvent", typeid(directory::UserChange)},
             {"groupChangedEvent", typeid(directory::GroupChange)},
             {"command", typeid(directory::Command)},
             {"error", error},
             {"deviceUpgrade", upgrade},
             {"licenseChanged", typeid(directory::LicenseChanged)}},
            "approved");

  // Only the connected sets may start a sync.
  const auto syncOf = [](const cloud::MessageRoute& route) {
    // dynamic_cast to a reference throws std::bad_cast when the bound handler is not a
    // NotifyDevice, so a wrong binding fails the test instead of reading a wrong field.
    return dynamic_cast<directory::NotifyDevice&>(*route.Route("notifyDevice")).SyncService;
  };
  // Both phase tables share the notify handler built without a sync service, so its field is null.
  EXPECT_EQ(syncOf(maps.master_key_phase), nullptr);
  EXPECT_EQ(syncOf(maps.device_status_phase), nullptr);
  EXPECT_EQ(syncOf(maps.staged), sync);
  EXPECT_EQ(syncOf(maps.restricted), sync);
  EXPECT_EQ(syncOf(maps.approved), sync);
  EXPECT_EQ(
      dynamic_cast<directory::GroupChange&>(*maps.approved.Route("groupChangedEvent")).SyncService,
      sync);
  EXPECT_EQ(
      dynamic_cast<directory::LicenseChanged&>(*maps.approved.Route("licenseChanged")).SyncService,
      sync);
}

}  // namespace
}  // namespace orra::agent
