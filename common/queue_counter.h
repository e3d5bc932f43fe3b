// The mailer's job counter: sequence.seq in the queue directory holds the last number used, and
// the mailer and pmtoka both take numbers from it under the lock sequence.lck. The mailer waits
// about two seconds for that lock and then ends its whole process, so the lock is held for one
// read and one write only, never across the writing of a job. The original NOS takes no lock and
// rewrites the file in place: two programs may take the same number, so a number whose job files
// or lock exist in any case is never used, and a job is never written over another.
#pragma once

#include "common/run_state.h"
#include "platform/host.h"

#include <string>
#include <string_view>

// Job numbers run from 1 to 99,999,999 and then start at 1 again: every job name is 8.3, as both
// mailers need (the original NOS keeps 8 characters for a job's name).
constexpr long highest_queue_number = 99999999;

// The number a counter file's content gives as the last one used: a missing or empty file 0; no
// number, 0 or a negative one 1, as the mailer reads it; one past 99,999,999 0 (the count wraps).
long last_used_number(bool exists, std::string_view content);

// The counter file of a queue directory: "sequence.seq" if it exists, else an existing one of
// another letter case, else "sequence.seq" to be made.
std::string queue_counter_name(const open_directory& queue);

struct number_range {
    long first = 0;
    long count = 0;
};

enum class reserve_outcome { reserved, locked, failed };
// Takes up to `wanted` numbers following the counter's last used one, and writes the last of them
// back: one update of the file under its lock, which is waited for `wait_tenths` tenths of a second
// while a live process holds it (one left by a process that no longer runs is cleared, as the mailer
// clears it). The file's new content reaches the disk before the lock is removed. `failed` when the
// lock or the file cannot be made or read (`failure` says why, `failed_path` names the file);
// `locked` leaves `failure` busy.
reserve_outcome reserve_queue_numbers(run_state& state, open_directory& queue, long wanted, int wait_tenths,
                                      number_range& range, std::string& failed_path, outcome& failure);
