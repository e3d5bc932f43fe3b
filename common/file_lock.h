// Lock files in the mailer's own manner: a lock is a file created exclusively; whoever created
// it holds it until it is removed. The mailer skips a queue job whose N.LCK exists and queues new
// mail for later while <user>.LCK exists in its MAIL directory.
#pragma once

#include "common/run_state.h"
#include "platform/publish_file.h"

#include <string>

enum class lock_result { taken, busy, failed };

// Creates the lock `name` in `dir` (mode 0600) holding `content`, which names its holder. The lock
// appears whole, written where nobody looks and then linked into place, which like an exclusive
// create fails if the name exists (`busy`): a crash never leaves an empty lock, which would look
// like the mailer's and never be cleared.
lock_result take_lock(open_directory& dir, const std::string& name, const std::string& content);
// Remembers a taken lock so that every way out of the run removes it.
void hold_lock(run_state& state, const std::string& path);
// Removes a held lock now; false (errno set) if it could not be removed.
bool release_lock(run_state& state, const std::string& path);
// The process id that a lock file of ours holds, or 0 when it holds none (the mailer's are empty).
long lock_owner(const std::string& path);
