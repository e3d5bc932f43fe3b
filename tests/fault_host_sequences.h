// The short sequences of intents that the fault layer's own test plays, in-process or in a child
// (`gateway_under_test sequence NAME PLAN ROOT`) where the planned fault ends the process. Each
// intent is one counted operation, numbered as the fault layer counts them.
#pragma once

#include "platform/host.h"

#include <string>
#include <vector>

constexpr long steps_operations = 21;

// The outcome of each intent in `seen`.
inline void run_steps(const std::string& root, std::vector<outcome>& seen) {
    host& h = the_host();
    auto note = [&](outcome result) { seen.push_back(result); };
    open_directory dir;
    note(h.open_dir(root, dir)); // 1
    if (!seen.back())
        return; // the rest would be made in the current directory
    dir.temp_prefix = ".test-";
    dir.stale_cleared = true;
    host_file fresh;
    note(h.create_new(dir, "new", 0644, fresh)); // 2
    note(h.write(fresh, "NEW", 3, -1));          // 3
    note(h.flush(fresh));                        // 4: its data, not its name
    host_file old;
    note(h.open_write(dir.path + "old", old, write_open::append, 0644)); // 5
    note(h.write(old, "+MORE", 5, -1));                                  // 6
    note(h.remove(dir, "gone"));                                         // 7
    note(h.make_durable(dir));                                           // 8: the names so far
    note(h.move(dir, "new", dir, "renamed"));                            // 9
    note(h.truncate(old, 1));                                            // 10
    pending_file pending;
    note(h.begin_file(dir, pending, 0644));                                         // 11
    note(h.write(pending.file, "TMP", 3, -1));                                      // 12
    note(h.publish(dir, pending, pending.file, "linked"));                          // 13
    note(h.flush_file_system(dir));                                                 // 14: everything so far
    note(h.remove_path(dir.path + "renamed"));                                      // 15
    note(h.replace_small_file(dir, "counter", "2\n", 0644, second_names::refused)); // 16: data durable
    note(h.make_durable(dir));                                                      // 17: and its name
    note(h.close(fresh));                                                           // 18
    note(h.close(old));                                                             // 19
    note(h.close(pending.file));                                                    // 20
    note(h.close(dir.file));                                                        // 21
}

inline void run_steps_in(const std::string& root) {
    std::vector<outcome> seen;
    run_steps(root, seen);
}

// A file cut to nothing as it is opened, and a file changed through memory shared with it.
constexpr long refill_and_map_operations = 10;
inline void refill_and_map(const std::string& root) {
    host& h = the_host();
    open_directory dir;
    h.open_dir(root, dir); // 1
    host_file refilled;
    h.open_write(dir.path + "old", refilled, write_open::fresh, 0644); // 2
    h.write(refilled, "NEWER", 5, -1);                                 // 3
    host_file counter;
    h.open_write(dir.path + "counter", counter, write_open::existing, 0644); // 4
    shared_mapping view;
    h.map_shared(counter, 4, view); // 5: "1\n" made four bytes long
    view.data[0] = '7';
    h.flush_mapping(view); // 6
    view.data[0] = '8';
    h.unmap(view);     // 7
    h.close(refilled); // 8
    h.close(counter);  // 9
    h.close(dir.file); // 10
}

// Ten files written and never flushed.
constexpr long ten_files_operations = 21;
inline void write_ten_files(const std::string& root) {
    open_directory dir;
    the_host().open_dir(root, dir);
    for (int i = 0; i < 10; ++i) {
        host_file file;
        the_host().create_new(dir, std::to_string(i), 0644, file);
        the_host().write(file, "DATA", 4, -1);
        file.handle = no_handle; // left open, uncounted, to the end of the child
    }
    dir.file.handle = no_handle;
}

struct fault_sequence {
    const char* name;
    void (*run)(const std::string& root);
    long operations;
};

inline const fault_sequence fault_sequences[] = {
    {"steps", run_steps_in, steps_operations},
    {"refill-and-map", refill_and_map, refill_and_map_operations},
    {"ten-files", write_ten_files, ten_files_operations},
};
