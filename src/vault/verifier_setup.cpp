/*
 * Unseals the r key with the master key, migrates the verifier database, opens it and records the
 * migrated version. If any of those steps fails, the file is destroyed and opening and recording
 * are tried once more. The first error is returned when the retry cannot run or fails.
 */
#include "vault/verifier_setup.h"

#include "core/migrations.h"
#include "log/logger.h"
#include "vault/db/verifier_db.h"
#include "vault/file_protection.h"
#include "vault/keys.h"

namespace orra::vault {

namespace {

log::Logger& Log() {
  static log::Logger& l = log::New("lib_service");
  return l;
}

// Opens the slot's instance and records the version; each failure is logged.
base::Error openAndRecord(db::VerifierDbSlot& slot, Protector& key,
                          core::VerifierdbUpdater& updater) {
  if (base::Error e = slot.Init(key); e.failed()) {
    ORRA_ERROR(Log(), "Unable to init verifier db ({})", e);
    // Only init failures get the file-protection report.
    reportEFSInfo(e);
    return e;
  }
  if (base::Error e = updater.SetVersion(updater.getToVersion()); e.failed()) {
    ORRA_ERROR(Log(), "SetVersion for Verifierdb failed ({})", e);
    return e;
  }
  return {};
}

}  // namespace

base::Error initializeVerifierDb(Protector& master, db::randomDb& random,
                                 db::VerifierDbSlot& slot) {
  auto sealed = random.RandomKeyByMaster();
  if (!sealed) {
    ORRA_ERROR(Log(), "Unable to get encRKey ({})", sealed.error());
    return sealed.error();
  }
  auto key = MasterDecrypt(master, *sealed);
  if (!key) {
    ORRA_ERROR(Log(), "Unable to create r key protector ({})", key.error());
    return key.error();
  }

  core::VerifierdbUpdater updater;
  // A failed migration skips the first open and goes straight to the rebuild.
  base::Error first = core::Update(updater);
  if (first.failed()) {
    ORRA_ERROR(Log(), "Update verifier db failed {}", first);
  } else {
    first = openAndRecord(slot, **key, updater);
  }
  if (first.ok()) return {};

  ORRA_ERROR(Log(), "initializeVerifierDb failed, remove db file directly and wait to rebuild");
  if (base::Error e = slot.Destroy(); e.failed()) {
    ORRA_ERROR(Log(), "db.DestroyVerifierDb ({})", e);
    return first;
  }
  // The retry's own error is dropped; the caller sees the error that started the rebuild.
  if (openAndRecord(slot, **key, updater).failed()) return first;
  ORRA_INFO(Log(), "recover verifier db success");
  return {};
}

}  // namespace orra::vault
