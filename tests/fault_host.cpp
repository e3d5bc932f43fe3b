// The fault layer at the level of the host's intents: a `host` in front of the built-in one that
// counts every intent touching a file, makes the planned one go wrong, and models a power cut by
// undoing what had not been made durable. It speaks to the machine only through the host it wraps
// (and the C++ library, and the host's own way for one program to ask another to stop), so that
// the same sweep runs on every host the gateways are built for.
#include "tests/fault_host.h"
#include "platform/host.h"
#include "platform/stop_signal.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>
#ifdef _WIN32
#include <windows.h>
#endif

namespace {

fault_plan planned;
long op_count = 0;
long paused = 0;

host& inner() {
    return native_host();
}

// ---- the power-cut model
//
// A file's data is durable once the file is flushed (a small file put in place by
// replace_small_file is durable by contract), or after its file system is flushed; a name change
// (a file created, published, moved, removed, or replaced by replace_small_file) once its
// directory is made durable, or after the file system is flushed. Until then the change is
// remembered here so that the cut can undo it: for a file its content at its last durable point
// (taken the first time it changes after that point; nothing for a file this process made), for
// a directory its name changes in the order made. The cut follows the plan's model: all of that
// undone; only the files' data lost (the names stay); or each change kept or undone by a draw of
// its own. A handle of the model's own keeps each remembered file open, so that its file id is
// not given to another file while remembered and its old content can be written back whatever
// its name is by then.

struct file_key {
    unsigned long long volume = 0;
    unsigned long long inode = 0;
    bool operator<(const file_key& other) const {
        return std::tie(volume, inode) < std::tie(other.volume, other.inode);
    }
    bool operator==(const file_key& other) const = default;
};

// A file the process holds open for writing: which file, and where it was found.
struct open_file {
    file_key key;
    std::string path; // empty for an unnamed file not yet published
};

struct changed_file {
    std::string durable; // the content at the file's last durable point
    host_file own;       // open for writing, to put `durable` back (none for an unnamed file)
    long ordinal = 0;    // the how-manieth file the model remembered: draws its fate at the cut
};

enum class name_change { created, moved, removed, replaced };

struct dir_change {
    name_change kind = name_change::created;
    file_key dir;          // where the name is (for a move: the directory it went to)
    std::string dir_path;  //
    file_key from_dir;     // a move: the directory it came from
    std::string from_path; //
    std::string name;      // the name created, removed or replaced; for a move the new name
    std::string old_name;  // a move: the name it had
    std::string bytes;     // removed or replaced: the durable content that comes back
    unsigned mode = 0600;
    bool to_durable = false; // a move: which of its directories has been made durable
    bool from_durable = false;
};

dir_change change_of(name_change kind, std::string name, std::string old_name = std::string()) {
    dir_change change;
    change.kind = kind;
    change.name = std::move(name);
    change.old_name = std::move(old_name);
    return change;
}

// A view of a file in memory: which file, and what the host needs to unmap it.
struct mapped_file {
    file_key key;
    std::size_t size = 0;
    native_handle object = no_handle;
};

// Never destroyed: its handles stay open to the end of the process, and none is closed through
// a host that has gone already.
struct model_state {
    std::map<native_handle, open_file> open_files;
    std::map<file_key, changed_file> changed_files;
    std::vector<dir_change> dir_changes; // in the order made
    long files_remembered = 0;
    // The file written over by a planned rewrite, once it has been: a later look at it by the
    // gateway is noted. Kept open, so that its file id is not given to another file meanwhile.
    std::optional<file_key> rewritten;
    host_file rewritten_handle;
    // Files mapped into memory, by the view's address: their stores reach the file without an
    // intent, so what is durable of them is taken again whenever they are made durable.
    std::map<const char*, mapped_file> mappings;
};
model_state& model = *new model_state;

// Intents may come from several threads: each is counted, made and modelled under this lock
// (recursive: an intent may make others, as the clearing of stale temporaries does).
std::recursive_mutex model_mutex;
using model_lock = std::lock_guard<std::recursive_mutex>;

// How deep in intents this thread is: a close made within another intent is the host's own.
thread_local int intent_depth = 0;
struct intent_scope {
    intent_scope() { ++intent_depth; }
    ~intent_scope() { --intent_depth; }
    intent_scope(const intent_scope&) = delete;
    intent_scope& operator=(const intent_scope&) = delete;
};

bool tracking() {
    return is_power_cut(planned.kind) && planned.fail_at > 0;
}

void drop(host_file& file) {
    inner().close(file); // never through the_host(): the model's own handles are not counted
}

file_key key_of(const file_identity& identity) {
    return file_key{identity.volume, identity.inode};
}

std::optional<file_key> key_of_file(const host_file& file) {
    file_identity identity{};
    if (!file || !inner().identify(file, identity))
        return std::nullopt;
    return key_of(identity);
}

bool read_whole(const host_file& file, std::string& bytes) {
    bytes.clear();
    char buffer[8192];
    for (long long at = 0;;) {
        std::size_t got = 0;
        if (!inner().read(file, buffer, sizeof buffer, at, got))
            return false;
        if (got == 0)
            return true;
        bytes.append(buffer, got);
        at += static_cast<long long>(got);
    }
}

void write_back(const host_file& file, const std::string& bytes) {
    if (inner().truncate(file, 0))
        inner().write(file, bytes.data(), bytes.size(), 0);
}

// What a file system that keeps the new length but not the new data shows: the durable bytes,
// then NUL bytes up to the length the file has now (or the durable bytes cut to that length).
void write_back_nul_filled(const host_file& file, const std::string& durable) {
    file_identity identity{};
    if (!inner().identify(file, identity))
        return;
    std::string bytes = durable;
    bytes.resize(static_cast<std::size_t>(identity.size), '\0');
    write_back(file, bytes);
}

// A handle of the model's own on the file `path`, if that is still the file `key`.
host_file own_handle(const std::string& path, const file_key& key) {
    host_file own;
    if (path.empty() || !inner().open_write(path, own, write_open::existing, 0600))
        return own;
    if (key_of_file(own) != key)
        drop(own);
    return own;
}

void forget_file(std::map<file_key, changed_file>::iterator found) {
    drop(found->second.own);
    model.changed_files.erase(found);
}

bool mapped(const file_key& key) {
    for (const auto& [view, mapping] : model.mappings)
        if (mapping.key == key)
            return true;
    return false;
}

// The file's content is durable as it is now. One still mapped goes on changing without an
// intent: what it is now is what a cut brings back.
void make_file_durable(std::map<file_key, changed_file>::iterator found) {
    if (mapped(found->first) && found->second.own && read_whole(found->second.own, found->second.durable))
        return;
    forget_file(found);
}

// A file this process made: nothing of it is durable yet.
void note_new_file(const host_file& file, const std::string& path) {
    std::optional<file_key> key = key_of_file(file);
    if (!key)
        return;
    model.open_files[file.handle] = open_file{*key, path};
    auto found = model.changed_files.find(*key);
    if (found != model.changed_files.end())
        forget_file(found); // a file id used again
    model.changed_files[*key] = changed_file{std::string(), own_handle(path, *key), model.files_remembered++};
}

// Remembers the durable content of the file written through `file` before its first change.
void before_file_change(const host_file& file) {
    auto opened = model.open_files.find(file.handle);
    if (opened == model.open_files.end()) {
        std::optional<file_key> key = key_of_file(file);
        if (!key)
            return;
        opened = model.open_files.emplace(file.handle, open_file{*key, std::string()}).first;
    }
    const file_key key = opened->second.key;
    if (model.changed_files.count(key))
        return;
    changed_file change{std::string(), own_handle(opened->second.path, key), model.files_remembered++};
    if (!change.own || !read_whole(change.own, change.durable))
        read_whole(file, change.durable); // opened for writing only: what can be read of it
    model.changed_files[key] = std::move(change);
}

// Where a directory's name changes are filed: the directory's own file id.
std::optional<file_key> key_of_dir(const open_directory& dir) {
    if (dir.file)
        return key_of_file(dir.file);
    file_identity identity{};
    if (!inner().identify_path(dir.path.empty() ? "." : dir.path, identity, true))
        return std::nullopt;
    return key_of(identity);
}

void note_dir_change(const open_directory& dir, dir_change change) {
    std::optional<file_key> key = key_of_dir(dir);
    if (!key)
        return;
    change.dir = *key;
    change.dir_path = dir.path;
    if (change.kind != name_change::moved) {
        change.from_dir = *key;
        change.from_path = dir.path;
    }
    model.dir_changes.push_back(std::move(change));
}

// What a removed or replaced file must come back as: its durable content and permissions.
// False when `name` is no regular file (nothing of it is modelled).
bool durable_state_of(const open_directory& dir, const std::string& name, dir_change& change) {
    file_identity identity{};
    if (!inner().identify_in(dir, name, identity) || identity.kind != file_kind::regular)
        return false;
    change.mode = identity.mode != 0 ? identity.mode : 0600;
    auto found = model.changed_files.find(key_of(identity));
    if (found != model.changed_files.end()) {
        change.bytes = found->second.durable;
        return true;
    }
    host_file reader;
    if (inner().open_read_in(dir, name, reader, read_share::any, false)) {
        read_whole(reader, change.bytes);
        drop(reader);
    }
    return true;
}

void commit_file(const host_file& file) {
    auto opened = model.open_files.find(file.handle);
    std::optional<file_key> key =
        opened != model.open_files.end() ? std::optional<file_key>(opened->second.key) : key_of_file(file);
    if (!key)
        return;
    auto found = model.changed_files.find(*key);
    if (found != model.changed_files.end())
        make_file_durable(found);
}

void commit_dir(const file_key& key) {
    for (dir_change& change : model.dir_changes) {
        if (change.dir == key)
            change.to_durable = true;
        if (change.from_dir == key)
            change.from_durable = true;
    }
    // A move is durable once both its directories are.
    std::erase_if(model.dir_changes,
                  [](const dir_change& change) { return change.to_durable && change.from_durable; });
}

void commit_volume(unsigned long long volume) {
    for (auto it = model.changed_files.begin(); it != model.changed_files.end();) {
        auto next = std::next(it);
        if (it->first.volume == volume)
            make_file_durable(it);
        it = next;
    }
    std::erase_if(model.dir_changes, [&](const dir_change& change) { return change.dir.volume == volume; });
}

// One draw, the same for the same inputs: a bit from SplitMix64 over the two numbers.
bool draw(unsigned long long seed, unsigned long long index) {
    unsigned long long z = seed * 0x9E3779B97F4A7C15ULL + index + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return ((z ^ (z >> 31)) & 1) != 0;
}

void recreate(open_directory& dir, const std::string& name, const std::string& bytes, unsigned mode) {
    host_file file;
    if (!inner().create_new(dir, name, mode, file))
        return;
    inner().write(file, bytes.data(), bytes.size(), 0);
    inner().set_mode(file, mode);
    drop(file);
}

// Puts a name change back as it was at its directory's last durable point.
void undo_name_change(const dir_change& change) {
    open_directory dir;
    if (!inner().open_dir(change.dir_path, dir))
        return;
    switch (change.kind) {
    case name_change::created:
        inner().remove(dir, change.name);
        break;
    case name_change::moved: {
        open_directory from;
        if (inner().open_dir(change.from_path, from)) {
            inner().move(dir, change.name, from, change.old_name);
            drop(from.file);
        }
        break;
    }
    case name_change::removed:
        recreate(dir, change.name, change.bytes, change.mode);
        break;
    case name_change::replaced:
        if (inner().remove(dir, change.name))
            recreate(dir, change.name, change.bytes, change.mode);
        break;
    }
    drop(dir.file);
}

// ---- the planned fault

[[noreturn]] void die() {
#ifdef SIGKILL
    std::raise(SIGKILL);
#endif
#ifdef _WIN32
    // At once, as a process that is killed: an exit would first end the other threads and then
    // run the libraries' detach code, which can wait for a lock that an ended thread held.
    TerminateProcess(GetCurrentProcess(), 128 + 9);
#endif
    std::_Exit(128 + 9); // where there are no signals: the status a killed process has elsewhere
}

// The planned error as an outcome: its kind; the host's words follow from the kind.
outcome planned_error() {
    switch (planned.error) {
    case ENOSPC:
        return {outcome_kind::no_space, 0};
    case EACCES:
    case EPERM:
        return {outcome_kind::denied, 0};
    case EEXIST:
        return {outcome_kind::exists, 0};
    case ENOENT:
        return {outcome_kind::missing, 0};
    case EBUSY:
        return {outcome_kind::busy, 0};
    default:
        return {outcome_kind::failed, 0};
    }
}

void mark_rewrite(const char* suffix) {
    std::ofstream marker(planned.rewrite_with + suffix, std::ios::binary);
}

// Another program writes the planned file over in place, from its start, to the new bytes' length.
void rewrite_planned_file() {
    std::ifstream from(planned.rewrite_with, std::ios::binary);
    if (!from)
        return;
    std::string bytes((std::istreambuf_iterator<char>(from)), std::istreambuf_iterator<char>());
    host_file to;
    if (!inner().open_write(planned.rewrite_file, to, write_open::existing, 0600))
        return;
    inner().write(to, bytes.data(), bytes.size(), 0);
    model.rewritten = key_of_file(to);
    drop(model.rewritten_handle);
    model.rewritten_handle = std::move(to);
    mark_rewrite(".done"); // the file was still there to be written
}

#ifdef _WIN32
// Ctrl-Break to the processes of this console; for a process without one (Wine gives none to a
// program started with no window), as Windows delivers a console's event: kernel32's CtrlRoutine
// on a thread of its own, which calls the handlers in place, else ends the process.
bool send_ctrl_break() {
    if (GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
        return true;
    FARPROC routine = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
    if (routine == nullptr)
        return false;
    HANDLE thread =
        CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(routine)),
                     reinterpret_cast<void*>(static_cast<ULONG_PTR>(CTRL_BREAK_EVENT)), 0, nullptr);
    if (thread == nullptr)
        return false;
    CloseHandle(thread);
    return true;
}
#endif

// Another program asks this one to stop, as the host lets one: SIGTERM, handled before raise
// returns; on Windows the console's Ctrl-Break, whose handler runs on a thread of its own (the
// intent waits for it, so that the request has arrived when the intent goes on, as on POSIX). A
// process whose handler is not in place is ended by the event, as by SIGTERM's default.
void request_stop() {
#ifdef _WIN32
    if (send_ctrl_break())
        for (int waited = 0; waited < 10000; ++waited) {
            if (stop_signal() != 0)
                return;
            inner().pause(1);
        }
    std::fprintf(stderr, "fault layer: the stop request did not arrive (error %lu)\n", GetLastError());
    std::_Exit(2);
#else
    std::raise(SIGTERM);
#endif
}

// Counts one intent; true when this one is the planned failure. A planned crash or power cut
// never returns; a planned stop request or rewrite happens, and the intent goes on.
bool fault_here() {
    ++op_count;
    if (planned.fail_at == 0 || op_count != planned.fail_at)
        return false;
    switch (planned.kind) {
    case fault_kind::crash:
        die();
    case fault_kind::power:
    case fault_kind::power_names:
    case fault_kind::power_subset:
        cut_power();
    case fault_kind::term:
        request_stop();
        return false;
    case fault_kind::rewrite:
        rewrite_planned_file();
        return false;
    case fault_kind::short_write:
        return true; // a write puts part of its data first (see write)
    case fault_kind::fail:
        break;
    }
    return true;
}

bool counted_fault() {
    model_lock guard(model_mutex);
    return fault_here();
}

// A file of another account that this process may not open, where it exists.
bool unreadable(const std::string& path) {
    if (planned.unreadable_name.empty())
        return false;
    std::size_t at = path.size();
    while (at > 0 && path[at - 1] != '/' && path[at - 1] != '\\')
        --at;
    file_identity identity{};
    return path.compare(at, std::string::npos, planned.unreadable_name) == 0 &&
           inner().identify_path(path, identity, false);
}

// No read lease can be had: a file of another account, a network share, or a rewriting program
// of another account (no lease tells that it writes, and none makes it wait).
bool leases_refused() {
    return std::getenv(no_leases_variable) != nullptr || planned.kind == fault_kind::rewrite;
}

// The share asked of the host: where leases are refused, the file opens as for anyone and is
// then given up (see refuse_lease).
read_share share_asked(read_share share) {
    return leases_refused() ? read_share::any : share;
}

outcome refuse_lease(outcome opened, host_file& file, read_share share) {
    if (opened && share == read_share::no_writer && leases_refused()) {
        drop(file);
        return {outcome_kind::failed, 0}; // the host cannot tell: the caller falls back
    }
    return opened;
}

std::string temp_name_for(const open_directory& dir) {
    static unsigned serial = 0;
    return dir.temp_prefix + std::to_string(inner().process_id()) + "-" + std::to_string(++serial) + ".tmp";
}

struct fault_host final : host {
    outcome open_read(const std::string& path, host_file& file, read_share share,
                      bool follow_links) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        if (unreadable(path))
            return {outcome_kind::denied, 0};
        return refuse_lease(inner().open_read(path, file, share_asked(share), follow_links), file, share);
    }

    outcome open_read_in(const open_directory& dir, const std::string& name, host_file& file,
                         read_share share, bool follow_links) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        if (unreadable(dir.path + name))
            return {outcome_kind::denied, 0};
        outcome opened = inner().open_read_in(dir, name, file, share_asked(share), follow_links);
        return refuse_lease(opened, file, share);
    }

    outcome open_write(const std::string& path, host_file& file, write_open how, unsigned mode) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        if (unreadable(path))
            return {outcome_kind::denied, 0};
        if (!tracking())
            return inner().open_write(path, file, how, mode);
        file_identity before{};
        bool existed = inner().identify_path(path, before, false) && before.kind == file_kind::regular;
        // Cut to nothing as it opens: its durable content is taken first.
        std::optional<std::string> cut;
        if (existed && how == write_open::fresh && !model.changed_files.count(key_of(before))) {
            host_file reader;
            cut.emplace();
            if (inner().open_read(path, reader, read_share::any, false))
                read_whole(reader, *cut);
            drop(reader);
        }
        outcome result = inner().open_write(path, file, how, mode);
        if (!result)
            return result;
        if (!existed) {
            note_new_file(file, path);
            open_directory dir;
            if (inner().open_dir(directory_of(path), dir)) {
                note_dir_change(dir, change_of(name_change::created, path.substr(directory_of(path).size())));
                drop(dir.file);
            }
            return result;
        }
        std::optional<file_key> key = key_of_file(file);
        if (!key)
            return result;
        model.open_files[file.handle] = open_file{*key, path};
        if (cut && !model.changed_files.count(*key))
            model.changed_files[*key] = changed_file{*cut, own_handle(path, *key), model.files_remembered++};
        return result;
    }

    outcome read(const host_file& file, void* data, std::size_t size, long long offset,
                 std::size_t& got) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        got = 0;
        if (fault_here())
            return planned_error();
        return inner().read(file, data, size, offset, got);
    }

    outcome write(const host_file& file, const void* data, std::size_t size, long long offset) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        bool faulted = fault_here();
        if (tracking())
            before_file_change(file);
        if (!faulted)
            return inner().write(file, data, size, offset);
        if (planned.kind != fault_kind::short_write)
            return planned_error();
        // Part of the data reaches the file, then the disk is full.
        if (size > 1) {
            outcome part = inner().write(file, data, size / 2, offset);
            if (!part)
                return part;
        }
        return {outcome_kind::no_space, 0};
    }

    outcome truncate(const host_file& file, long long size) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        if (tracking())
            before_file_change(file);
        return inner().truncate(file, size);
    }

    outcome flush(const host_file& file) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        outcome result = inner().flush(file);
        if (result && tracking())
            commit_file(file);
        return result;
    }

    outcome close(host_file& file) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        // A handle the host opens and closes within an intent is part of that intent.
        if (!file || intent_depth > 1)
            return inner().close(file);
        model.open_files.erase(file.handle);
        if (fault_here()) {
            inner().close(file); // the handle is gone either way, as with a real failed close
            return planned_error();
        }
        return inner().close(file);
    }

    outcome identify(const host_file& file, file_identity& identity) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        outcome result = inner().identify(file, identity);
        if (result && model.rewritten && key_of(identity) == *model.rewritten)
            mark_rewrite(".seen"); // the gateway looked at the file after it was written over
        return result;
    }

    outcome identify_path(const std::string& path, file_identity& identity, bool follow_links) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        return inner().identify_path(path, identity, follow_links);
    }

    outcome identify_in(const open_directory& dir, const std::string& name,
                        file_identity& identity) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        if (unreadable(dir.path + name))
            return {outcome_kind::denied, 0};
        return inner().identify_in(dir, name, identity);
    }

    outcome open_dir(const std::string& path, open_directory& dir) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        return inner().open_dir(path, dir);
    }

    outcome list_each(const std::string& path, const std::function<void(dir_entry& entry)>& visit) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        return inner().list_each(path, visit);
    }

    // Not modelled by the power cut: a directory made stays.
    outcome make_directory(const std::string& path, unsigned mode) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        return inner().make_directory(path, mode);
    }

    bool directory_writable(const open_directory& dir) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return false;
        return inner().directory_writable(dir);
    }

    outcome may_use(const std::string& path, access_kind kind) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        return inner().may_use(path, kind);
    }

    outcome create_new(open_directory& dir, const std::string& name, unsigned mode,
                       host_file& file) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        outcome result = inner().create_new(dir, name, mode, file);
        if (result && tracking()) {
            note_new_file(file, dir.path + name);
            note_dir_change(dir, change_of(name_change::created, name));
        }
        return result;
    }

    outcome begin_file(open_directory& dir, pending_file& file, unsigned mode) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        outcome result;
        if (planned.no_unnamed_files) {
            // A file system without unnamed files: the hidden temporary the host would fall back to.
            file = pending_file{};
            if (!dir.stale_cleared)
                clear_stale_temporaries(dir);
            do {
                file.temp_name = temp_name_for(dir);
                result = inner().create_new(dir, file.temp_name, mode, file.file);
            } while (result == outcome_kind::exists);
            if (!result)
                file.temp_name.clear();
        } else {
            result = inner().begin_file(dir, file, mode);
        }
        if (result && tracking()) {
            if (file.temp_name.empty()) {
                note_new_file(file.file, std::string());
            } else {
                note_new_file(file.file, dir.path + file.temp_name);
                note_dir_change(dir, change_of(name_change::created, file.temp_name));
            }
        }
        return result;
    }

    outcome publish(open_directory& dir, pending_file& file, const host_file& written,
                    const std::string& name) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        const std::string temp_name = file.temp_name;
        outcome result = inner().publish(dir, file, written, name);
        if (!result || !tracking())
            return result;
        if (temp_name.empty())
            note_dir_change(dir, change_of(name_change::created, name));
        else
            note_dir_change(dir, change_of(name_change::moved, name, temp_name));
        // Found under its name from now on; an unnamed file's unflushed data can be put back now.
        auto opened = model.open_files.find(written.handle);
        if (opened != model.open_files.end()) {
            opened->second.path = dir.path + name;
            auto found = model.changed_files.find(opened->second.key);
            if (found != model.changed_files.end() && !found->second.own)
                found->second.own = own_handle(opened->second.path, opened->second.key);
        }
        return result;
    }

    void abandon(open_directory& dir, pending_file& file) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        model.open_files.erase(file.file.handle);
        if (fault_here()) {
            // The temporary stays behind (hidden, cleared by a later run).
            inner().close(file.file);
            file.temp_name.clear();
            return;
        }
        if (tracking() && !file.temp_name.empty()) {
            dir_change removal = change_of(name_change::removed, file.temp_name);
            bool regular = durable_state_of(dir, file.temp_name, removal);
            inner().abandon(dir, file);
            if (regular)
                note_dir_change(dir, std::move(removal));
            return;
        }
        inner().abandon(dir, file);
    }

    outcome move(open_directory& from_dir, const std::string& from, open_directory& to_dir,
                 const std::string& to) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        outcome result = inner().move(from_dir, from, to_dir, to);
        if (!result || !tracking())
            return result;
        std::optional<file_key> from_key = key_of_dir(from_dir);
        if (!from_key)
            return result;
        dir_change change = change_of(name_change::moved, to, from);
        change.from_dir = *from_key;
        change.from_path = from_dir.path;
        note_dir_change(to_dir, std::move(change));
        for (auto& [handle, opened] : model.open_files)
            if (opened.path == from_dir.path + from)
                opened.path = to_dir.path + to;
        return result;
    }

    outcome replace_small_file(open_directory& dir, const std::string& name, std::string_view content,
                               unsigned mode, second_names links) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        if (!tracking())
            return inner().replace_small_file(dir, name, content, mode, links);
        file_identity before{};
        bool existed = inner().identify_in(dir, name, before) && before.kind == file_kind::regular;
        dir_change change = change_of(existed ? name_change::replaced : name_change::created, name);
        if (existed)
            durable_state_of(dir, name, change);
        outcome result = inner().replace_small_file(dir, name, content, mode, links);
        if (!result)
            return result;
        file_identity after{};
        if (existed && inner().identify_in(dir, name, after) && key_of(after) == key_of(before)) {
            // Written over in place and flushed: durable now, no name changed.
            auto found = model.changed_files.find(key_of(before));
            if (found != model.changed_files.end())
                forget_file(found);
            return result;
        }
        if (existed) {
            auto found = model.changed_files.find(key_of(before));
            if (found != model.changed_files.end())
                forget_file(found); // replaced: its durable content comes back with the name
        }
        note_dir_change(dir, std::move(change));
        return result;
    }

    outcome remove(open_directory& dir, const std::string& name) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        if (!tracking())
            return inner().remove(dir, name);
        dir_change removal = change_of(name_change::removed, name);
        bool regular = durable_state_of(dir, name, removal);
        outcome result = inner().remove(dir, name);
        if (result && regular)
            note_dir_change(dir, std::move(removal));
        return result;
    }

    outcome remove_path(const std::string& path) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        if (!tracking())
            return inner().remove_path(path);
        open_directory dir;
        bool dir_known = static_cast<bool>(inner().open_dir(directory_of(path), dir));
        dir_change removal = change_of(name_change::removed, path.substr(directory_of(path).size()));
        bool regular = dir_known && durable_state_of(dir, removal.name, removal);
        outcome result = inner().remove_path(path);
        if (result && regular)
            note_dir_change(dir, std::move(removal));
        drop(dir.file);
        return result;
    }

    outcome make_durable(open_directory& dir) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        outcome result = inner().make_durable(dir);
        if (!result || !tracking())
            return result;
        std::optional<file_key> key = key_of_dir(dir);
        if (!key)
            return result;
        // A directory that can be searched but not read is made durable with its whole file system.
        if (inner().may_use(dir.path.empty() ? "." : dir.path, access_kind::read))
            commit_dir(*key);
        else
            commit_volume(key->volume);
        return result;
    }

    outcome flush_file_system(open_directory& dir) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        outcome result = inner().flush_file_system(dir);
        if (result && tracking())
            if (std::optional<file_key> key = key_of_dir(dir))
                commit_volume(key->volume);
        return result;
    }

    outcome set_owner(const host_file& file, long owner, long group) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        return inner().set_owner(file, owner, group);
    }

    outcome set_mode(const host_file& file, unsigned mode) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        return inner().set_mode(file, mode);
    }

    bool privileged() override { return inner().privileged(); }

    long effective_user() override { return inner().effective_user(); }

    // A wait for a lock may be long: other threads' intents go on meanwhile.
    outcome lock(const host_file& file, lock_wait wait) override {
        intent_scope scope;
        if (counted_fault())
            return planned_error();
        return inner().lock(file, wait);
    }

    outcome lock_directory(const open_directory& dir, host_file& held, lock_wait wait) override {
        intent_scope scope;
        if (counted_fault())
            return planned_error();
        return inner().lock_directory(dir, held, wait);
    }

    outcome map_shared(const host_file& file, std::size_t size, shared_mapping& mapping) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        if (tracking())
            before_file_change(file); // stores to come change it without an intent
        outcome result = inner().map_shared(file, size, mapping);
        if (result && tracking())
            if (auto opened = model.open_files.find(file.handle); opened != model.open_files.end())
                model.mappings[mapping.data] = mapped_file{opened->second.key, mapping.size, mapping.mapping};
        return result;
    }

    // Not counted: a store is no intent that can fail. Held apart from every intent, so that a
    // power cut that another thread makes puts the file back whole, with no store after it.
    void store_shared(shared_mapping& mapping, std::size_t offset, const void* data,
                      std::size_t size) override {
        model_lock guard(model_mutex);
        inner().store_shared(mapping, offset, data, size);
    }

    outcome flush_mapping(const shared_mapping& mapping) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        if (fault_here())
            return planned_error();
        outcome result = inner().flush_mapping(mapping);
        if (result && tracking())
            if (auto view = model.mappings.find(mapping.data); view != model.mappings.end())
                if (auto found = model.changed_files.find(view->second.key);
                    found != model.changed_files.end())
                    make_file_durable(found);
        return result;
    }

    // Cannot fail; the stores made stay the file's (durable or not as they were).
    void unmap(shared_mapping& mapping) override {
        model_lock guard(model_mutex);
        intent_scope scope;
        fault_here(); // a cut here finds the view still mapped
        model.mappings.erase(mapping.data);
        inner().unmap(mapping);
    }

    // One processor, so that a run makes its intents on one thread in its own order and every
    // plan meets the same intent (GATEWAY_WORKERS still asks for more workers where a test wants
    // them).
    unsigned processor_count() override { return 1; }

    long process_id() override { return inner().process_id(); }

    bool process_alive(long pid) override { return inner().process_alive(pid); }

    bool boot_id(std::string& id) override {
        if (const char* value = std::getenv(boot_id_variable)) {
            id = value;
            return !id.empty();
        }
        return inner().boot_id(id);
    }

    bool boot_time(long long& seconds) override {
        if (const char* value = std::getenv(boot_time_variable)) {
            seconds = std::atoll(value);
            return true;
        }
        return inner().boot_time(seconds);
    }

    // The clock runs on by the pauses that returned at once, so that a wait still seems to last.
    bool clock_now(long long& ns) override {
        if (!inner().clock_now(ns))
            return false;
        model_lock guard(model_mutex);
        intent_scope scope;
        if (planned.instant_pauses)
            ns += static_cast<long long>(paused) * 1000000LL;
        return true;
    }

    void pause(long milliseconds) override {
        {
            model_lock guard(model_mutex);
            intent_scope scope;
            paused += milliseconds;
        }
        if (!planned.instant_pauses)
            inner().pause(milliseconds);
    }

    unsigned long raise_open_files_limit() override { return inner().raise_open_files_limit(); }
    unsigned set_creation_mask(unsigned mask) override { return inner().set_creation_mask(mask); }

    std::string describe_code(int code) override { return inner().describe_code(code); }
};

fault_host& the_fault_host = *new fault_host; // never destroyed: files closed at exit still reach it

} // namespace

void set_fault_plan(const fault_plan& plan) {
    model_lock guard(model_mutex);
    planned = plan;
    op_count = 0;
    paused = 0;
    for (auto& [key, file] : model.changed_files)
        drop(file.own);
    model.changed_files.clear();
    model.open_files.clear();
    model.dir_changes.clear();
    model.files_remembered = 0;
    model.rewritten.reset();
    drop(model.rewritten_handle);
    model.mappings.clear();
    set_host(the_fault_host);
}

bool parse_fault_plan(const std::string& text, fault_plan& plan) {
    fault_plan result;
    std::size_t colon = text.find(':');
    std::string number = text.substr(0, colon);
    if (number.empty() || number.size() > 9 || number.find_first_not_of("0123456789") != std::string::npos)
        return false;
    result.fail_at = std::stol(number);
    std::string kind = colon == std::string::npos ? "eio" : text.substr(colon + 1);
    if (kind == "eio") {
        result.error = EIO;
    } else if (kind == "enospc") {
        result.error = ENOSPC;
    } else if (kind == "short") {
        result.kind = fault_kind::short_write;
        result.error = ENOSPC;
    } else if (kind == "crash") {
        result.kind = fault_kind::crash;
    } else if (kind == "term") {
        result.kind = fault_kind::term;
    } else if (kind == "power") {
        result.kind = fault_kind::power;
    } else if (kind == "rewrite") {
        result.kind = fault_kind::rewrite;
    } else if (kind == "power-names") {
        result.kind = fault_kind::power_names;
    } else if (kind.compare(0, 13, "power-subset:") == 0 && kind.size() > 13 && kind.size() <= 13 + 18 &&
               kind.find_first_not_of("0123456789", 13) == std::string::npos) {
        result.kind = fault_kind::power_subset;
        result.seed = std::stoull(kind.substr(13));
    } else {
        return false;
    }
    plan = result;
    return true;
}

bool is_power_cut(fault_kind kind) {
    return kind == fault_kind::power || kind == fault_kind::power_names || kind == fault_kind::power_subset;
}

long host_op_count() {
    model_lock guard(model_mutex);
    return op_count;
}

long paused_milliseconds() {
    model_lock guard(model_mutex);
    return paused;
}

void cut_power() {
    model_lock guard(model_mutex); // no other thread's intent is made after the cut
    const fault_kind kind = planned.kind;
    // The machine stops: no view and no handle of the process holds a file any more. A host that
    // cannot cut a mapped file short, or that keeps a removed file's name while it is open
    // (Windows), must let the old content and the names be put back.
    for (auto& [data, mapped] : model.mappings) {
        shared_mapping view;
        view.data = const_cast<char*>(data);
        view.size = mapped.size;
        view.mapping = mapped.object;
        inner().unmap(view);
    }
    model.mappings.clear();
    for (auto& [handle, opened] : model.open_files) {
        host_file file;
        file.handle = handle;
        drop(file);
    }
    model.open_files.clear();
    for (auto& [key, file] : model.changed_files) {
        unsigned long long ordinal = static_cast<unsigned long long>(file.ordinal);
        if (!file.own || (kind == fault_kind::power_subset && draw(planned.seed, 2 * ordinal + 1)))
            continue; // unnamed, so gone with the power; or its new content reached the disk
        if (kind == fault_kind::power_names &&
            draw(static_cast<unsigned long long>(planned.fail_at), ordinal))
            write_back_nul_filled(file.own, file.durable);
        else
            write_back(file.own, file.durable);
    }
    // The model's handles go first: a host that keeps a removed file's name while it is open
    // (Windows) must let the names be put back.
    for (auto& [key, file] : model.changed_files)
        drop(file.own);
    drop(model.rewritten_handle);
    // Undone from the last change back, so that each finds its names as they were after it.
    for (std::size_t i = model.dir_changes.size(); kind != fault_kind::power_names && i-- > 0;)
        if (kind == fault_kind::power || !draw(planned.seed, 2 * static_cast<unsigned long long>(i)))
            undo_name_change(model.dir_changes[i]);
    die();
}
