#pragma once

// Directory sign-in in the running agent: the process's directory users over the configuration,
// the account files and the verifier database, the snapshot writer and the creation of an
// account at a first sign-in.

#include "accounts/directory_users.h"
#include "agent/directory_snapshot_writer.h"
#include "agent/first_signin.h"

namespace orra::agent {

accounts::DirectoryUsers& ProcessDirectoryUsers();
DirectorySnapshotWriter& ProcessSnapshotWriter();
FirstSignin& ProcessFirstSignin();

}  // namespace orra::agent
