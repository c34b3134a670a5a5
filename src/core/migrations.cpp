/*
 * Runs versioned migrations of the agent's data. Update asks an IUpdater for its stored and
 * expected versions and finds the fewest-step path over the updater's edges. It then looks up each
 * step by its "Updater_<from>_<to>" name and runs the steps in order, writing the new version only
 * after all of them succeed. TableUpdater keeps the steps in a name-keyed map, and the config and
 * verifier-db updaters keep their versions in their own files through ReadVersionFile and
 * WriteVersionFile.
 */
#include "core/migrations.h"

#include <deque>
#include <set>

#include "base/text.h"
#include "core/core_log.h"
#include "core/files.h"

namespace orra::core {

const base::Error& ErrUpdaterFindNoPath() {
  // Built once, on first call; every call returns the same object.
  static const base::Error err = base::Error::New("Updater find no path");
  return err;
}

const base::Error& ErrNoCorrespondingEdgeFunction() {
  static const base::Error err = base::Error::New("No corresponding edge function");
  return err;
}

const base::Error& ErrUpdateEdgeFailed() {
  static const base::Error err = base::Error::New("Update edge failed");
  return err;
}

namespace {

// Fewest steps from `from` to `to` over unit-cost edges; empty when there is no path with at
// least two nodes.
std::vector<int64_t> ShortestPath(const std::vector<UpdaterEdge>& edges, int64_t from, int64_t to) {
  // Breadth-first search. Each node enters `seen` once, so cycles end, and `previous` records the
  // node it was first reached from.
  std::map<int64_t, int64_t> previous;
  std::set<int64_t> seen{from};
  std::deque<int64_t> queue{from};
  while (!queue.empty()) {
    const int64_t v = queue.front();
    queue.pop_front();
    // Once `to` is dequeued, its chain of predecessors is final.
    if (v == to) break;
    for (const auto& e : edges) {
      if (e.from == v && seen.insert(e.to).second) {
        previous[e.to] = v;
        queue.push_back(e.to);
      }
    }
  }
  // Also empty when from equals to, because `from` is seeded in `seen` and never gets a
  // predecessor.
  if (!previous.contains(to)) return {};
  std::vector<int64_t> path{to};
  while (path.back() != from) path.push_back(previous[path.back()]);
  return {path.rbegin(), path.rend()};
}

std::string StepName(int64_t from, int64_t to) {
  return "Updater_" + std::to_string(from) + "_" + std::to_string(to);
}

// A step whose only work is its log line.
UpdaterStep LogOnlyStep(std::string name) {
  return [name] {
    ORRA_INFO(UpdaterLog(), "Do {}", name);
    return base::Error();
  };
}

}  // namespace

base::Error Update(IUpdater& updater) {
  ORRA_INFO(UpdaterLog(), "Start to update {}", updater.TypeName());
  const int64_t to = updater.getToVersion();
  auto from = updater.getFromVersion();
  if (!from) return from.error();
  // Checked first because ShortestPath returns nothing for equal ends, which would otherwise be
  // reported as no path.
  if (*from == to) {
    ORRA_INFO(UpdaterLog(), "Already Up-to-date");
    return {};
  }
  const std::vector<int64_t> path = ShortestPath(updater.getEdges(), *from, to);
  if (path.size() < 2) {
    ORRA_ERROR(UpdaterLog(), "Failed to find update path from {} to {}", *from, to);
    return ErrUpdaterFindNoPath();
  }
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    const std::string name = StepName(path[i], path[i + 1]);
    const UpdaterStep* step = updater.Step(name);
    // A missing or empty step stops the run before any later step, and steps already run are not
    // undone.
    if (step == nullptr || !*step) {
      ORRA_ERROR(UpdaterLog(), "Cannot find function of {}", name);
      return ErrNoCorrespondingEdgeFunction();
    }
    if (base::Error err = (*step)(); err.failed()) {
      ORRA_ERROR(UpdaterLog(), "{} failed, {}", name, err);
      // The step's own error appears only in the log line; the caller receives the shared error.
      return ErrUpdateEdgeFailed();
    }
  }
  // The version is written only after every step succeeds, so a failed run leaves the old version
  // and the next run starts from it again.
  if (base::Error err = updater.SetVersion(to); err.failed()) return err;
  ORRA_INFO(UpdaterLog(), "Update {} success from {} to {}", updater.TypeName(), *from, to);
  return {};
}

base::Result<int64_t> ReadVersionFile(std::string_view name) {
  auto path = GetDataFolder(name);
  if (!path) return base::Fail(path.error());
  auto bytes = ReadFileToBytes(*path);
  if (!bytes) return base::Fail(bytes.error());
  const auto version = base::ParseInt(*bytes);
  if (!version) {
    return base::Fail(
        base::Errorf("{} holds {}, which is not a whole number", name, base::Quote(*bytes)));
  }
  return *version;
}

base::Error WriteVersionFile(std::string_view name, int64_t version) {
  auto path = GetDataFolder(name);
  if (!path) return path.error();
  // Replaced whole: an empty version file would stop every later start.
  return ReplaceFile(*path, std::to_string(version));
}

const UpdaterStep* TableUpdater::Step(std::string_view name) const {
  auto it = steps_.find(name);
  return it == steps_.end() ? nullptr : &it->second;
}

ConfigUpdater::ConfigUpdater() { SetStep("Updater_1_2", LogOnlyStep("Updater_1_2")); }

base::Result<int64_t> ConfigUpdater::getFromVersion() const {
  return ReadVersionFile("config_version");
}

base::Error ConfigUpdater::SetVersion(int64_t version) {
  return WriteVersionFile("config_version", version);
}

VerifierdbUpdater::VerifierdbUpdater() { SetStep("Updater_1_2", LogOnlyStep("Updater_1_2")); }

base::Result<int64_t> VerifierdbUpdater::getFromVersion() const {
  auto path = GetDataFolder("verifierdb_version");
  // A missing file makes Update report up to date. When the data folder itself cannot be found,
  // the read below fails with that error.
  if (path && !IsFileExist(*path)) return kVersion;
  return ReadVersionFile("verifierdb_version");
}

base::Error VerifierdbUpdater::SetVersion(int64_t version) {
  return WriteVersionFile("verifierdb_version", version);
}

}  // namespace orra::core
