#pragma once
// The cloud part's start-up, once per run, from the set-up step after the
// shared managers exist:
//   1. keeps the application handle (from here on the store has a path),
//      and copies a damaged store aside with a warning (store.hpp);
//   2. under the store lock, rewrites a store whose "device_token" or
//      "session_token" is still in clear, sealing them, and logs "Encrypted
//      the saved cloud tokens" once they are sealed (when sealing is
//      impossible they leave the file and stay for this run only, with one
//      warning);
//   3. makes the cloud service the post-processing provider again when
//      another is selected ("AI cleanup provider was '{}'; switching back to
//      quibquibquib");
//   4. starts the start-up sync when a session is stored, the consent
//      delivery and the improvement uploader (through the hooks).
// Returns without waiting for what it starts; never fails.

#include "platform/shell/shell.hpp"

namespace velto::quib_cloud {

void init(const platform::shell::AppHandle& app);

// Step 2 alone (on the store at `CloudStore::path()`).
void reprotect_saved_tokens();

}  // namespace velto::quib_cloud
