#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orra::core {

struct UpdaterEdge {
  int64_t from = 0;
  int64_t to = 0;
};

const base::Error& ErrUpdaterFindNoPath();
const base::Error& ErrNoCorrespondingEdgeFunction();
const base::Error& ErrUpdateEdgeFailed();

using UpdaterStep = std::function<base::Error()>;

// A migrator: where the data is, where this build expects it, and the steps between.
class IUpdater {
 public:
  virtual ~IUpdater() = default;
  virtual std::string_view TypeName() const = 0;
  virtual int64_t getToVersion() const = 0;
  virtual base::Result<int64_t> getFromVersion() const = 0;
  virtual std::vector<UpdaterEdge> getEdges() const = 0;
  virtual base::Error SetVersion(int64_t version) = 0;
  // The step named "Updater_<from>_<to>", or null when the migrator has none.
  virtual const UpdaterStep* Step(std::string_view name) const = 0;
};

// Runs the shortest chain of steps from the stored version to the expected one.
base::Error Update(IUpdater& updater);

// Reads a version file: decimal digits and nothing else.
base::Result<int64_t> ReadVersionFile(std::string_view name);
base::Error WriteVersionFile(std::string_view name, int64_t version);

// A migrator whose steps are a name -> function table.
class TableUpdater : public IUpdater {
 public:
  const UpdaterStep* Step(std::string_view name) const override;
  void SetStep(std::string name, UpdaterStep step) { steps_[std::move(name)] = std::move(step); }

 protected:
  std::map<std::string, UpdaterStep, std::less<>> steps_;
};

// "config_version", expected 4, edges 1->2->3->4. The steps that need the device keys
// (Updater_2_3, Updater_3_4) are installed by the layer that owns the keys; until then
// a folder at version 2 or 3 fails with ErrNoCorrespondingEdgeFunction.
class ConfigUpdater : public TableUpdater {
 public:
  static constexpr int64_t kVersion = 4;
  ConfigUpdater();
  std::string_view TypeName() const override { return "ConfigUpdater"; }
  int64_t getToVersion() const override { return kVersion; }
  base::Result<int64_t> getFromVersion() const override;
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}, {2, 3}, {3, 4}}; }
  base::Error SetVersion(int64_t version) override;
};

// "verifierdb_version", expected 2, edge 1->2; a missing file counts as 2.
class VerifierdbUpdater : public TableUpdater {
 public:
  static constexpr int64_t kVersion = 2;
  VerifierdbUpdater();
  std::string_view TypeName() const override { return "VerifierdbUpdater"; }
  int64_t getToVersion() const override { return kVersion; }
  base::Result<int64_t> getFromVersion() const override;
  std::vector<UpdaterEdge> getEdges() const override { return {{1, 2}}; }
  base::Error SetVersion(int64_t version) override;
};

}  // namespace orra::core
