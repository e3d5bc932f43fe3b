#include "inbound/split_mailbox.h"

#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/publish_pool.h"
#include "common/sequence_file.h"
#include "platform/dos_path.h"
#include "platform/host.h"
#include "platform/stop_signal.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t piece_limit = 86;      // pieces of at most 85 bytes
constexpr std::size_t batch_messages = 1024; // new-mail files made durable together
// A message up to this size is held and handed to a worker; a larger one is written by the
// reading side as it is read. With the pool's short queue, what is held stays small.
constexpr std::size_t held_message_limit = 128 * 1024;
// Messages go to a worker a few at a time: one hand-over each would cost more than the file.
constexpr std::size_t chunk_messages = 32;
constexpr std::size_t chunk_bytes = 16 * 1024;
constexpr std::size_t head_length = 64; // the taken file's first bytes, which tell it from another
constexpr int wait_tenths = 50;         // how long a lock held by someone else is waited for
const char record_name[] = ".katopm.progress";
const char temp_prefix[] = ".katopm-";

// ---------------------------------------------------------------------------------------------
// The record's text.

bool take_number(std::string_view text, unsigned long long limit, unsigned long long& value) {
    if (text.empty() || text.size() > 20)
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        unsigned digit = static_cast<unsigned>(c - '0');
        if (value > (limit - digit) / 10)
            return false;
        value = value * 10 + digit;
    }
    return true;
}

bool take_offset(std::string_view text, long long& value) {
    unsigned long long parsed = 0;
    if (!take_number(text, 0x7fffffffffffffffULL, parsed))
        return false;
    value = static_cast<long long>(parsed);
    return true;
}

// The words of a line separated by single spaces.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    while (!line.empty() && words.size() < 8) {
        std::size_t space = line.find(' ');
        words.push_back(line.substr(0, space));
        line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    return words;
}

bool is_hex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return text.size() % 2 == 0;
}

bool is_plain(std::string_view text) {
    for (char c : text)
        if (c <= ' ' || c > '~')
            return false;
    return true;
}

std::string hex_of(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

} // namespace

namespace {

const char serial_key[] = "serial ";
constexpr std::size_t serial_digits = 20;
constexpr std::size_t progress_serial_line = sizeof serial_key - 1 + serial_digits + 1; // a copy's end

char* put_number(char* at, char* end, long long value) {
    return std::to_chars(at, end, value).ptr;
}

char* put_text(char* at, char* end, std::string_view text) {
    std::size_t length = std::min(text.size(), static_cast<std::size_t>(end - at));
    std::memcpy(at, text.data(), length);
    return at + length;
}

// One copy's text, of the one-copy kind (version 2) or of the two-copy kind (3, with its serial).
bool parse_progress_copy(std::string_view text, progress_record& record) {
    const std::string_view first_2 = "katopm progress 2\n";
    const std::string_view first_3 = "katopm progress 3\n";
    bool two_copies = text.substr(0, first_3.size()) == first_3;
    if (text.size() > progress_copy_size || (!two_copies && text.substr(0, first_2.size()) != first_2))
        return false;
    progress_record parsed;
    unsigned seen = two_copies ? 0 : 64; // one bit for each kind of line
    std::size_t at = first_3.size();
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos)
            return false; // cut short
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.find_first_not_of(' ') == std::string_view::npos)
            continue; // the padding
        std::vector<std::string_view> words = words_of(line);
        std::string_view key = words[0];
        unsigned bit = 0;
        bool ok = false;
        unsigned long long number = 0;
        if (key == "taken" && words.size() == 5) {
            bit = 1;
            ok = take_number(words[1], ~0ULL, parsed.volume) && take_number(words[2], ~0ULL, parsed.inode) &&
                 take_offset(words[3], parsed.birth_ns) && take_offset(words[4], parsed.size);
        } else if (key == "next" && words.size() == 2) {
            bit = 2;
            ok = take_offset(words[1], parsed.next);
        } else if (key == "durable" && words.size() == 2) {
            bit = 4;
            ok = take_offset(words[1], parsed.durable);
        } else if (key == "pending" && words.size() == 2 && words[1] == "none") {
            bit = 8;
            ok = true;
        } else if (key == "pending" && words.size() == 4) {
            bit = 8;
            bool negative = !words[1].empty() && words[1][0] == '-';
            parsed.pending_temp = std::string(words[3]);
            ok = take_number(words[1].substr(negative ? 1 : 0), negative ? 32768 : 32767, number) &&
                 take_offset(words[2], parsed.pending_next) && parsed.pending_temp.size() <= 48 &&
                 parsed.pending_temp.compare(0, 8, temp_prefix) == 0 && is_plain(parsed.pending_temp);
            parsed.pending = true;
            parsed.pending_number = negative ? -static_cast<int>(number) : static_cast<int>(number);
        } else if (key == "head" && words.size() <= 2) {
            bit = 16;
            parsed.head = words.size() == 2 ? std::string(words[1]) : std::string();
            ok = parsed.head.size() <= 2 * head_length && is_hex(parsed.head);
        } else if (key == "boot" && words.size() <= 2) {
            bit = 32;
            parsed.boot = words.size() == 2 ? std::string(words[1]) : std::string();
            ok = parsed.boot.size() <= 80 && is_plain(parsed.boot);
        } else if (key == "serial" && words.size() == 2 && two_copies) {
            bit = 64;
            ok = words[1].size() == serial_digits && take_number(words[1], ~0ULL, parsed.serial);
        }
        if (!ok || (seen & bit) != 0)
            return false;
        seen |= bit;
    }
    if (seen != 127 || parsed.durable > parsed.next || parsed.next > parsed.size ||
        (parsed.pending && (parsed.pending_next < parsed.next || parsed.pending_next > parsed.size)))
        return false;
    record = parsed;
    return true;
}

} // namespace

std::string progress_fixed_lines(const progress_record& record) {
    char numbers[160];
    int length = std::snprintf(numbers, sizeof numbers, "katopm progress 3\ntaken %llu %llu %lld %lld\n",
                               record.volume, record.inode, record.birth_ns, record.size);
    std::string text(numbers, static_cast<std::size_t>(length > 0 ? length : 0));
    return text + "head " + record.head + "\nboot " + record.boot + "\n";
}

// Written for every store of a split: plain copies and number conversions, no formatting.
void format_progress_copy(const progress_record& record, const std::string& fixed, char* copy) {
    char* at = copy;
    char* end = copy + progress_copy_size - progress_serial_line;
    at = put_text(at, end, fixed);
    at = put_number(put_text(at, end, "next "), end, record.next);
    at = put_number(put_text(at, end, "\ndurable "), end, record.durable);
    if (record.pending) {
        at = put_number(put_text(at, end, "\npending "), end, record.pending_number);
        at = put_number(put_text(at, end, " "), end, record.pending_next);
        at = put_text(put_text(at, end, " "), end, record.pending_temp);
        at = put_text(at, end, "\n");
    } else {
        at = put_text(at, end, "\npending none\n");
    }
    std::memset(at, ' ', static_cast<std::size_t>(end - at));
    end[-1] = '\n';
    // The serial at a fixed width: a store cut short leaves digits of the old or the new one.
    char* serial = put_text(end, end + sizeof serial_key, serial_key);
    std::memset(serial, '0', serial_digits);
    char digits[serial_digits];
    char* last = std::to_chars(digits, digits + serial_digits, record.serial).ptr;
    std::size_t count = static_cast<std::size_t>(last - digits);
    std::memcpy(serial + serial_digits - count, digits, count);
    serial[serial_digits] = '\n';
}

std::string progress_record_text(const progress_record& record) {
    std::string text(progress_record_size, ' ');
    std::string fixed = progress_fixed_lines(record);
    format_progress_copy(record, fixed, text.data());
    format_progress_copy(record, fixed, text.data() + progress_copy_size);
    return text;
}

bool parse_progress_record(std::string_view text, progress_record& record) {
    if (text.size() <= progress_copy_size && text.substr(0, 17) == "katopm progress 2")
        return parse_progress_copy(text, record);
    if (text.size() != progress_record_size)
        return false;
    progress_record first;
    progress_record second;
    bool first_whole = parse_progress_copy(text.substr(0, progress_copy_size), first);
    bool second_whole = parse_progress_copy(text.substr(progress_copy_size), second);
    if (!first_whole && !second_whole)
        return false;
    record = !second_whole || (first_whole && first.serial >= second.serial) ? first : second;
    return true;
}

bool is_separator_line(std::string_view piece) {
    return piece.substr(0, 5) == "From ";
}

namespace {

// ---------------------------------------------------------------------------------------------
// One run's delivery.

// A new-mail file of the batch, whole under its hidden name until the batch is on the disk.
// Written by a worker of the pool (or by the reading side itself): `written` and `what` say how
// that went, and are read only after the workers have been waited for.
struct written_mail {
    std::string temp_name;
    long long next = 0; // where the message after it begins
    outcome written;
    const char* what = ""; // "Unable to open" or "Unable to write", when it could not be written
};

struct inbound_run {
    explicit inbound_run(run_state& run_state_) : state(run_state_) {}
    run_state& state;
    long user_id = -1;       // the account this run acts as
    bool privileged = false; // root: every file it makes is given to the directory's owner

    open_directory mail;    // the MAIL directory
    std::string taken_name; // <user>.tkn there
    std::string taken_shown;
    text_stream taken; // the taken file, while it is split

    open_directory user_dir;
    bool user_dir_opened = false;
    host_file user_dir_lock; // held for the whole run: one run of ours at a time per user
    bool lower_case = false;
    name_index user_names;
    long dir_owner = -1;
    long dir_group = -1;
    bool pegasus_ready = false;

    open_directory pmail;
    text_stream counter;
    std::vector<short> published; // this run's new-mail files, for the system log

    unsigned mode = 0660; // others read only if the mailbox let them
    // Messages read, for one worker: their bytes back to back, then the one being read (from
    // `message_start`), which is not handed over before its end.
    std::string chunk;
    std::size_t message_start = 0;
    std::size_t chunk_limit = 1; // messages a chunk holds: one where the run writes them itself
    std::vector<std::pair<std::size_t, std::size_t>> chunk_files; // batch entry, end in `chunk`
    text_stream out;                 // a message too large to be held, written by the reading side itself
    std::string out_name;            // its hidden name, while it is written
    std::vector<written_mail> batch; // room for a whole batch: the workers fill in their entries
    unsigned serial = 0;
    long pid = 0;
    publish_pool pool;

    progress_record progress;
    std::string progress_fixed; // the record's lines that stay the same for the split
    host_file record;
    shared_mapping record_map;  // the record file, stored into at every step
    std::string record_on_disk; // an earlier run's record as read, put back if it cannot be replaced
    bool pending_gone = false;  // the earlier run's pending file got its name
    bool worked = false;        // a taken file was split in this run
};

std::string mail_name(const inbound_run& run, short number) {
    std::string name = numbered_name(number, ".CNM");
    return run.lower_case ? lower_case(name) : name;
}

// The number the next new-mail file will get: the first whose N.CNM does not exist yet. False
// when every number has its new-mail file.
bool free_number(const inbound_run& run, short& number) {
    number = run.state.sequence;
    for (int tries = 0; tries < 65536; ++tries, number = next_sequence(number))
        if (!index_holds(run.user_names, numbered_name(number, ".CNM")))
            return true;
    return false;
}

std::string next_mail_path(const inbound_run& run) {
    short number = 0;
    free_number(run, number);
    return run.user_dir.path + mail_name(run, number);
}

std::string because(const outcome& result) {
    return ": " + describe(result);
}

// A failure's text, ended "\n\r" in the run log as on the console.
void say_failure(run_state& state, const char* what, const std::string& path) {
    console_print(state, "%s %s\n\r", what, path.c_str());
    log_print(state, "%s %s\n\r", what, path.c_str());
}

[[noreturn]] void refuse(run_state& state, const std::string& text, int status = status_output_failed) {
    report_line(state, text);
    end_run(state, status);
}

// ---- the Pegasus Mail side

// Gives a file we made to the directory's owner and group: as root the owner too, so that the
// service account's next run can use it; otherwise the group where we may.
outcome give_to_directory(const inbound_run& run, const host_file& file) {
    if (run.privileged)
        return the_host().set_owner(file, run.dir_owner, run.dir_group);
    the_host().set_owner(file, -1, run.dir_group); // best effort: without it the file keeps our group
    return {};
}

// The counter is written in place: never through a second name of another file. One with more
// than one name is replaced by a copy of its own (same bytes, owner, group and mode).
void untangle_counter(inbound_run& run, const std::string& counter_name, const std::string& counter_path,
                      const file_identity& found) {
    host& h = the_host();
    host_file file;
    char text[64];
    std::size_t got = 0;
    outcome result = h.open_read_in(run.pmail, counter_name, file, read_share::any, false);
    if (result)
        result = h.read(file, text, sizeof text, 0, got);
    close_file(file); // read only
    if (result)
        result = h.replace_small_file(run.pmail, counter_name, std::string_view(text, got), found.mode,
                                      second_names::replaced);
    if (!result)
        refuse(run.state, "katopm: Unable to open sequence file " + counter_path +
                              " (it has another name, and no copy of its own could be made" +
                              because(result) + ")");
}

void open_counter(inbound_run& run) {
    host& h = the_host();
    std::string pmail = resolve_path(run.state.pmail_dir);
    std::string counter_name = new_file_name(pmail, "SEQUENCE.SEQ");
    std::string counter_path = pmail + "/" + counter_name;
    run.pmail.temp_prefix = temp_prefix;
    bool opened = static_cast<bool>(h.open_dir(pmail, run.pmail));
    file_identity before{};
    bool existed = static_cast<bool>(h.identify_path(counter_path, before, false));
    if (opened && existed && before.kind == file_kind::regular && before.links > 1)
        untangle_counter(run, counter_name, counter_path, before);
    open_sequence_file(run.state, counter_path, run.counter);
    // A counter left to root would end every later run of the service account: as root it is
    // given to the directory's owner and group; one we made reads and writes for both.
    file_identity dir_info{};
    file_identity info{};
    if (!opened || !h.identify(run.pmail.file, dir_info) || !h.identify(run.counter.file, info))
        return;
    if (run.privileged && (info.owner != dir_info.owner || info.group != dir_info.group))
        h.set_owner(run.counter.file, dir_info.owner, dir_info.group);
    if (!existed)
        h.set_mode(run.counter.file, 0660);
}

// Removes the record; durably, so that no later mailbox is ever taken for the one it speaks of.
outcome remove_record(inbound_run& run) {
    the_host().unmap(run.record_map);
    close_file(run.record);
    outcome removed = the_host().remove(run.user_dir, record_name);
    if (!removed && removed.kind != outcome_kind::missing)
        return removed;
    return the_host().make_durable(run.user_dir);
}

// Opens the record of an earlier run, when a taken file is there to resume; every other record
// (one whose taken file is gone, one that cannot be used) is removed. The run refuses when a
// record cannot be removed: a split without one would be delivered again whole after a stop.
void check_record(inbound_run& run, bool taken_exists) {
    host& h = the_host();
    std::string path = run.user_dir.path + record_name;
    host_file file;
    outcome opened = h.open_write(path, file, write_open::existing, 0600);
    if (opened.kind == outcome_kind::missing)
        return;
    std::string why;
    file_identity info{};
    char text[progress_record_size + 1];
    std::size_t got = 0;
    outcome result;
    if (opened.kind == outcome_kind::not_a_file) {
        why = "not a file of its own";
    } else if (!opened) {
        why = describe(opened);
    } else if (!(result = h.identify(file, info))) {
        why = describe(result);
    } else if (info.kind != file_kind::regular || info.links != 1) {
        why = "not a file of its own";
    } else if (info.owner != run.user_id && !(run.privileged && info.owner == run.dir_owner)) {
        why = "written by another account";
    } else if (info.size > static_cast<long long>(progress_record_size)) {
        why = "too large";
    } else if (!(result = h.read(file, text, progress_record_size + 1, 0, got))) {
        why = describe(result);
    } else if (!parse_progress_record(std::string_view(text, got), run.progress)) {
        why = "damaged";
    }
    if (why.empty() && taken_exists) {
        run.record = std::move(file);
        run.record_on_disk.assign(text, got);
        return;
    }
    close_file(file);
    if (outcome removed = remove_record(run); !removed)
        refuse(run.state, "katopm: Unable to remove " + path + because(removed) + ", nothing delivered");
    if (taken_exists)
        report_line(run.state, "katopm: Replaced " + path + " (" + why + "), " + run.taken_shown +
                                   " is delivered from its start");
    run.progress = progress_record{};
}

// Opens what the split writes to: the counter, the user's directory (held against other runs of
// ours since the run began) and the record.
void open_pegasus_side(inbound_run& run, bool taken_exists) {
    if (run.pegasus_ready)
        return;
    open_counter(run);
    if (!run.user_dir_opened) {
        say_failure(run.state, "Unable to open",
                    run.user_dir.path + numbered_name(run.state.sequence, ".CNM"));
        end_run(run.state, status_output_failed);
    }
    run.lower_case = directory_is_lower_case(run.user_dir.path);
    check_record(run, taken_exists);
    // One pass over the listing, none of it kept but the index: whether the file an earlier run
    // was naming got its name (its hidden name is gone), and our hidden temporaries.
    run.pending_gone = run.progress.pending;
    run.user_names = name_index{};
    std::vector<dir_entry> temporaries;
    outcome listed = the_host().list_each(run.user_dir.path, [&](dir_entry& entry) {
        if (run.progress.pending && entry.name == run.progress.pending_temp)
            run.pending_gone = false;
        if (entry.name.starts_with(run.user_dir.temp_prefix))
            temporaries.push_back(entry);
        index_add(run.user_names, entry.name);
    });
    if (!listed) {
        say_failure(run.state, "Unable to open", next_mail_path(run));
        end_run(run.state, status_output_failed);
    }
    settle_index(run.user_names);
    clear_stale_temporaries(run.user_dir, temporaries);
    run.pegasus_ready = true;
}

// ---- the split

void write_record(inbound_run& run, bool flush);

// Ends the split before the message that begins at `progress.next`: what was named stays named
// (the client may have read it already), it is made durable, and the rest waits in the taken file
// for the next run, which starts there.
[[noreturn]] void stop_split(inbound_run& run, int status, const std::string& text = std::string());

[[noreturn]] void fail_split(inbound_run& run, const char* what, const std::string& path) {
    say_failure(run.state, what, path);
    stop_split(run, status_output_failed);
}

// Stores the record into its mapping: the copy not stored last, its serial last of all (see
// progress_record). No flush unless asked (the stores outlive a crash of the process);
// `durable` only moves on after the files before it were flushed.
void write_record(inbound_run& run, bool flush) {
    progress_record& record = run.progress;
    ++record.serial;
    char text[progress_copy_size];
    format_progress_copy(record, run.progress_fixed, text);
    char* copy = run.record_map.data + (record.serial % 2) * progress_copy_size;
    std::size_t body = progress_copy_size - progress_serial_line;
    std::memcpy(copy, text, body);
    std::atomic_signal_fence(std::memory_order_seq_cst); // the body is stored before the serial
    std::memcpy(copy + body, text + body, progress_serial_line);
    if (!flush)
        return;
    outcome flushed = the_host().flush_mapping(run.record_map);
    if (flushed)
        return;
    // Without a durable record a power cut could deliver more than one batch again: the split
    // stops here, and the files not yet named go (their messages stay in the taken file). The
    // record stays as stored: the next run resumes from it.
    wait_for_jobs(run.pool);
    discard_text(run.out);
    if (!run.out_name.empty())
        the_host().remove(run.user_dir, run.out_name);
    for (const written_mail& file : run.batch)
        the_host().remove(run.user_dir, file.temp_name);
    refuse(run.state, "katopm: Unable to write " + run.user_dir.path + record_name + because(flushed));
}

void drop_batch(inbound_run& run, std::size_t from) {
    for (std::size_t i = from; i < run.batch.size(); ++i)
        the_host().remove(run.user_dir, run.batch[i].temp_name); // hidden; a leftover is cleared later
    run.batch.clear();
}

void hand_over_chunk(inbound_run& run);

// Waits for the workers. A file that could not be written ends the batch there: its failure is
// said (with the number it would have had), it and the files after it go, their messages stay in
// the taken file. False then.
bool settle_batch(inbound_run& run) {
    hand_over_chunk(run);
    wait_for_jobs(run.pool);
    for (std::size_t i = 0; i < run.batch.size(); ++i) {
        if (run.batch[i].written)
            continue;
        say_failure(run.state, run.batch[i].what, next_mail_path(run));
        for (std::size_t j = i; j < run.batch.size(); ++j)
            the_host().remove(run.user_dir, run.batch[j].temp_name);
        run.batch.resize(i);
        return false;
    }
    return true;
}

// Flushes the user's directory: the files written and named so far are on the disk.
outcome flush_user_dir(inbound_run& run) {
    return the_host().flush_file_system(run.user_dir);
}

// Names the batch: first its files' data is made durable (and with it every name given before),
// and the record says so; then each file gets its number, the record kept in step at each.
// Returns false, having said why, when the split must stop; `status` is then its status.
bool name_batch(inbound_run& run, int& status, std::string& text) {
    bool whole = settle_batch(run);
    if (!whole) {
        status = status_output_failed;
        text.clear();
    }
    if (run.batch.empty())
        return whole;
    if (outcome flushed = flush_user_dir(run); !flushed) {
        drop_batch(run, 0);
        status = status_output_failed;
        text = "katopm: Unable to write " + run.user_dir.path + because(flushed);
        return false;
    }
    run.progress.durable = run.progress.next;
    run.progress.pending = false;
    write_record(run, true);
    for (std::size_t i = 0; i < run.batch.size(); ++i) {
        const written_mail& file = run.batch[i];
        for (;;) {
            short number = 0;
            if (!free_number(run, number)) {
                // Every number has its new-mail file: nothing may be replaced, so the rest waits.
                drop_batch(run, i);
                status = status_partial;
                text = "katopm: No free number for new mail in " + run.user_dir.path +
                       ", the rest stays in " + run.taken_shown + " until some mail has been read";
                return false;
            }
            std::string name = mail_name(run, number);
            run.progress.pending = true;
            run.progress.pending_number = number;
            run.progress.pending_next = file.next;
            run.progress.pending_temp = file.temp_name;
            write_record(run, false);
            outcome moved = the_host().move(run.user_dir, file.temp_name, run.user_dir, name);
            if (moved) {
                run.published.push_back(number);
                index_add(run.user_names, name);
                run.state.sequence = next_sequence(number);
                break;
            }
            if (moved.kind != outcome_kind::exists) {
                // The record stops naming it before its hidden file goes: a hidden name gone
                // would tell the next run that it was named.
                run.progress.pending = false;
                write_record(run, false);
                drop_batch(run, i);
                status = status_output_failed;
                text = "katopm: Unable to write " + run.user_dir.path + name + because(moved);
                return false;
            }
            index_add(run.user_names, name); // appeared since the directory was listed
        }
        // Delivered from here on: the client may be reading it already.
        run.progress.next = file.next;
        run.progress.pending = false;
        write_record(run, false);
    }
    run.batch.clear();
    return whole;
}

void note_published(inbound_run& run) {
    for (short number : run.published)
        note_delivered(run.state, run.user_dir.path + mail_name(run, number));
    run.published.clear();
}

[[noreturn]] void stop_split(inbound_run& run, int status, const std::string& text) {
    discard_text(run.out);
    if (!run.out_name.empty())
        the_host().remove(run.user_dir, run.out_name);
    run.out_name.clear();
    // The files written whole before the stop are named first.
    int batch_status = status;
    std::string batch_text;
    bool named = name_batch(run, batch_status, batch_text);
    bool synced = static_cast<bool>(flush_user_dir(run));
    if (synced && run.record) {
        run.progress.durable = run.progress.next;
        write_record(run, true);
    }
    note_published(run);
    if (!text.empty())
        report_line(run.state, text);
    if (!named && !batch_text.empty())
        report_line(run.state, batch_text);
    if (!synced)
        report_line(run.state, "katopm: Unable to write " + run.user_dir.path);
    if (!save_sequence(run.state, run.counter))
        report_line(run.state, "katopm: Unable to save the sequence file in " + run.state.pmail_dir);
    end_run(run.state, !synced ? status_output_failed : named ? status : batch_status);
}

// A new hidden name for a new-mail file.
std::string next_temp_name(inbound_run& run) {
    return std::string(temp_prefix) + std::to_string(run.pid) + "-" + std::to_string(++run.serial) + ".tmp";
}

// Makes a new-mail file under its hidden name, the owner's and group's to read and write. Safe
// on a worker: it reads the run's settings only.
bool create_mail_file(const inbound_run& run, open_directory& dir, const std::string& name,
                      text_stream& stream, written_mail& entry) {
    host& h = the_host();
    host_file file;
    entry.written = h.create_new(dir, name, 0600, file);
    if (!entry.written) {
        entry.what = "Unable to open";
        return false;
    }
    adopt_text(stream, std::move(file), dir.path + name, text_mode::write);
    entry.written = give_to_directory(run, stream.file);
    if (entry.written)
        entry.written = h.set_mode(stream.file, run.mode);
    entry.what = "Unable to write";
    return static_cast<bool>(entry.written);
}

// A worker's job: the message's file made whole under its hidden name. A file that could not be
// written goes again; the reading side says so.
void write_mail_file(const inbound_run& run, open_directory& dir, written_mail& entry,
                     std::string_view bytes) {
    text_stream stream;
    if (create_mail_file(run, dir, entry.temp_name, stream, entry) && !write_text(stream, bytes))
        entry.written = stream.failure;
    if (!close_text(stream) && entry.written) {
        entry.written = stream.failure;
        entry.what = "Unable to write";
    }
    if (!entry.written && entry.what == std::string_view("Unable to write"))
        the_host().remove(dir, entry.temp_name);
}

// The messages read so far go to a worker.
void hand_over_chunk(inbound_run& run) {
    if (run.chunk_files.empty())
        return;
    std::string bytes;
    if (run.message_start == run.chunk.size()) {
        bytes = std::move(run.chunk);
        run.chunk.clear();
        run.chunk.reserve(chunk_bytes + chunk_bytes / 4);
    } else { // the split stops halfway through a message: it stays
        bytes = run.chunk.substr(0, run.message_start);
        run.chunk.erase(0, run.message_start);
    }
    run.message_start = 0;
    // The entries stay put while the reading side adds more: the batch has room for all of it.
    written_mail* entries = run.batch.data();
    submit_job(run.pool,
               [&run, entries, bytes = std::move(bytes), files = std::move(run.chunk_files)](unsigned) {
                   std::size_t begin = 0;
                   for (const auto& [index, end] : files) {
                       write_mail_file(run, run.user_dir, entries[index],
                                       std::string_view(bytes).substr(begin, end - begin));
                       begin = end;
                   }
               });
    run.chunk_files.clear();
}

// A message that has grown past what is held: the reading side writes it itself from here on.
void begin_large_file(inbound_run& run) {
    written_mail entry;
    run.out_name = next_temp_name(run);
    if (!create_mail_file(run, run.user_dir, run.out_name, run.out, entry))
        fail_split(run, entry.what, next_mail_path(run));
    if (!write_text(run.out, std::string_view(run.chunk).substr(run.message_start)))
        fail_split(run, "Unable to write", next_mail_path(run));
    run.chunk.resize(run.message_start);
}

// Adds a piece of the message being read.
void add_to_message(inbound_run& run, std::string_view piece) {
    if (!run.out_name.empty()) {
        if (!write_text(run.out, piece))
            fail_split(run, "Unable to write", next_mail_path(run));
        return;
    }
    run.chunk.append(piece);
    if (run.chunk.size() - run.message_start > held_message_limit)
        begin_large_file(run);
}

// The message read joins the batch, written by a worker (or, when large, closed here); the
// message after it begins at `next_message`.
void end_mail_file(inbound_run& run, long long next_message) {
    if (!run.out_name.empty()) {
        if (!close_text(run.out))
            fail_split(run, "Unable to write", next_mail_path(run));
        run.batch.push_back(written_mail{run.out_name, next_message, {}, ""});
        run.out_name.clear();
    } else {
        run.batch.push_back(written_mail{next_temp_name(run), next_message, {}, ""});
        run.chunk_files.emplace_back(run.batch.size() - 1, run.chunk.size());
        run.message_start = run.chunk.size();
        if (run.chunk_files.size() >= run.chunk_limit || run.chunk.size() >= chunk_bytes)
            hand_over_chunk(run);
    }
    if (run.batch.size() >= batch_messages) {
        int status = 0;
        std::string text;
        if (!name_batch(run, status, text))
            stop_split(run, status, text);
    }
}

// The taken file's identity: its file, its size and its first bytes; `file` gets the rest of
// what the host knows of it.
outcome identify_taken(inbound_run& run, progress_record& identity, file_identity& file) {
    host& h = the_host();
    if (outcome known = h.identify(run.taken.file, file); !known)
        return known;
    identity.volume = file.volume;
    identity.inode = file.inode;
    identity.birth_ns = file.birth_ns;
    identity.size = file.size;
    char head[head_length];
    std::size_t got = 0;
    if (outcome read = h.read(run.taken.file, head, sizeof head, 0, got); !read)
        return read;
    identity.head = hex_of(std::string_view(head, got));
    return {};
}

// Where the split starts: after what an earlier run named, if its record speaks of this very
// taken file; a new record is made for this split either way.
long long resume_offset(inbound_run& run, bool resume, file_identity& taken) {
    host& h = the_host();
    progress_record identity;
    std::string boot;
    h.boot_id(boot);
    if (outcome known = identify_taken(run, identity, taken); !known)
        refuse(run.state, "katopm: Unable to read " + run.taken_shown + because(known));
    const progress_record& earlier = run.progress;
    long long start = 0;
    long long durable_start = 0;
    // The same file (what survives a remount; the birth time tells it from a later one in the same
    // inode) with the same size and first bytes.
    if (resume && run.record && earlier.volume == identity.volume && earlier.inode == identity.inode &&
        earlier.birth_ns == identity.birth_ns && earlier.size == identity.size &&
        earlier.head == identity.head) {
        bool same_boot = !boot.empty() && earlier.boot == boot;
        start = same_boot ? earlier.next : earlier.durable;
        durable_start = earlier.durable;
        // A file named just before the run ended: the split had come past its message.
        if (same_boot && earlier.pending && run.pending_gone && earlier.pending_next > start)
            start = earlier.pending_next;
    }
    if (start > 0 && start < identity.size) {
        // A message begins where the record says, or the file is not the one it speaks of.
        char from[5];
        std::size_t got = 0;
        if (!h.read(run.taken.file, from, sizeof from, start, got) || got != sizeof from ||
            std::string_view(from, sizeof from) != "From ")
            start = 0;
    }
    if (durable_start > start)
        durable_start = start;
    if (resume && run.record && start == 0 && (earlier.next > 0 || earlier.pending))
        report_line(run.state, "katopm: " + run.user_dir.path + record_name + " speaks of another file, " +
                                   run.taken_shown + " is delivered from its start");
    if (!seek_text(run.taken, start))
        refuse(run.state, "katopm: Unable to read " + run.taken_shown);
    if (start > 0)
        log_print(run.state, "katopm: Resuming %s at byte %lld, delivered up to there before\n",
                  run.taken_shown.c_str(), start);
    if (!run.record) {
        outcome made = h.create_new(run.user_dir, record_name, 0600, run.record);
        if (made)
            made = give_to_directory(run, run.record);
        if (!made)
            refuse(run.state, "katopm: Unable to write " + run.user_dir.path + record_name + because(made) +
                                  ", nothing delivered");
    }
    run.progress = identity;
    run.progress.boot = boot;
    run.progress.next = start;
    // What the earlier run named after its last flush is on the disk only with this run's first.
    run.progress.durable = durable_start;
    run.progress_fixed = progress_fixed_lines(run.progress);
    // Written whole once, so that its blocks are there before it is stored into (a store into a
    // mapped page without one would fail on a full disk where no outcome can say so).
    std::string text = progress_record_text(run.progress);
    outcome written = h.write(run.record, text.data(), text.size(), 0);
    if (written)
        written = h.map_shared(run.record, progress_record_size, run.record_map);
    if (!written && !run.record_on_disk.empty()) {
        // A write cut short leaves the earlier record torn: it is put back (its blocks are there).
        h.write(run.record, run.record_on_disk.data(), run.record_on_disk.size(), 0);
        h.truncate(run.record, static_cast<long long>(run.record_on_disk.size()));
    }
    if (!written)
        refuse(run.state, "katopm: Unable to write " + run.user_dir.path + record_name + because(written) +
                              ", nothing delivered");
    return start;
}

// Splits the open taken file into new-mail files, from where an earlier run stopped.
void split_taken(inbound_run& run, bool resume) {
    file_identity source{};
    long long start = resume_offset(run, resume, source);
    run.mode = 0660;
    if ((source.mode & 0004u) != 0)
        run.mode |= 0004;
    run.pid = the_host().process_id();
    run.batch.reserve(batch_messages);
    start_pool(run.pool, chosen_workers());
    run.chunk_limit = pool_workers(run.pool) == 1 ? 1 : chunk_messages;

    bool from_seen = false;
    bool current_empty = true;
    bool line_start = true; // the mailer quotes "From " at line starts only: a long line's rest is data
    char piece[piece_limit];
    for (;;) {
        long long offset = text_offset(run.taken);
        std::size_t length = read_piece(run.taken, piece, piece_limit);
        if (length == 0)
            break;
        std::string_view read(piece, length);
        bool begins_line = line_start;
        line_start = read.back() == '\n';
        if (begins_line && is_separator_line(read)) {
            if (from_seen) {
                end_mail_file(run, offset);
                if (int sig = stop_signal())
                    stop_split(run, 128 + sig,
                               "katopm: Stopped by signal " + std::to_string(sig) + ", the rest stays in " +
                                   run.taken_shown + " for the next run");
            }
            log_write(run.state, read);
            from_seen = true;
        }
        current_empty = false;
        add_to_message(run, read);
    }
    if (!run.taken.failure)
        fail_split(run, "Unable to read", run.taken_shown);
    file_identity end{};
    long long size = the_host().identify(run.taken.file, end) ? end.size : run.progress.size;
    if (size < text_offset(run.taken))
        size = text_offset(run.taken);
    if (size != run.progress.size) {
        run.progress.size = size; // grown only if a mailer wrote on while its lock was being cleared
        run.progress_fixed = progress_fixed_lines(run.progress);
    }
    // An empty mailbox still gives its one (empty) file; a resumed one with nothing new, none.
    if (!current_empty || start == 0)
        end_mail_file(run, size);
    int status = 0;
    std::string text;
    if (!name_batch(run, status, text))
        stop_split(run, status, text);
    run.progress.next = size;
    if (!flush_user_dir(run))
        fail_split(run, "Unable to write", run.user_dir.path);
    run.progress.durable = size;
    write_record(run, true);
    note_published(run);
}

// Flushes the MAIL directory (where it could only be opened to name files in it, the host
// flushes its whole file system instead).
outcome flush_mail_dir(inbound_run& run) {
    return the_host().make_durable(run.mail);
}

// The taken file is delivered and on the disk: it goes, then (once its removal is on the disk too)
// the record. False, having said why, when it could not be deleted.
bool delete_taken(inbound_run& run) {
    if (outcome removed = the_host().remove(run.mail, run.taken_name); !removed) {
        close_text(run.taken);
        report_line(run.state, "katopm: Unable to delete " + run.taken_shown + because(removed) +
                                   ", its mail is delivered and stays recorded");
        return false;
    }
    // A power cut must not bring the taken file back without the record that says it was delivered.
    outcome flushed = flush_mail_dir(run);
    close_text(run.taken); // read only: the messages are safely delivered whatever the close says
    if (!flushed) {
        report_line(run.state, "katopm: Unable to flush " + run.state.mailbox_dir + because(flushed) +
                                   ", the record of what was delivered is kept");
        close_file(run.record);
        return false;
    }
    if (outcome removed = remove_record(run); !removed) {
        report_line(run.state,
                    "katopm: Unable to remove " + run.user_dir.path + record_name + because(removed));
        return false;
    }
    return true;
}

bool open_taken(inbound_run& run) {
    return open_text(run.taken, run.mail.path + run.taken_name, text_mode::read, symbolic_links::refused);
}

// ---- the mailbox

// The mailbox's name in the MAIL directory, any letter case, or empty when there is none. Where
// the directory can be written but not listed, the usual spellings are tried by name.
std::string find_mailbox(inbound_run& run) {
    std::string wanted = run.state.user_name + ".TXT";
    std::vector<dir_entry> entries;
    if (the_host().list(run.mail.path, entries)) {
        std::string found;
        for (const dir_entry& entry : entries)
            if (same_name(entry.name, wanted) && (found.empty() || entry.name == wanted))
                found = entry.name;
        return found;
    }
    std::string user = run.state.user_name;
    std::string upper = user;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const std::string& name : {user + ".TXT", user + ".txt", lower_case(user) + ".txt",
                                    lower_case(user) + ".TXT", upper + ".TXT", upper + ".txt"}) {
        file_identity info{};
        if (the_host().identify_path(run.mail.path + name, info, false))
            return name;
    }
    return std::string();
}

// Holds the mailer's lock on the user's mailbox. The mailer names it in lower case; one of another
// case (a DOS-build mailer's) is held too. Returns with the lock held, or with the mailbox found
// missing where no lock can be made; ends the run when the lock stays held by someone else.
void lock_mailbox(inbound_run& run) {
    run_state& state = run.state;
    std::string lock_name = lower_case(state.user_name) + ".lck";
    std::string lock_path = run.mail.path + lock_name;
    // One try: the lock taken with no other spelling beside it, or busy. A lock left by a run of
    // ours that died is stale: cleared, then taken anew; one that cannot be cleared stays busy.
    auto try_once = [&]() -> outcome {
        for (bool cleared = false;; cleared = true) {
            // Its content reaches the disk before its name: a power cut never leaves an empty lock
            // that looks like the mailer's.
            outcome made = take_lock(state, run.mail, lock_name, our_lock_content(state), true);
            if (made) {
                if (!other_case_exists(run.mail, lock_name))
                    return made;
                release_lock(state, lock_path);
                return {outcome_kind::busy, 0};
            }
            if (made.kind != outcome_kind::busy || cleared ||
                !seize_stale_lock(state, lock_path, our_lock_owner) || !release_lock(state, lock_path))
                return made;
        }
    };
    int stopped_by = 0;
    outcome lock = wait_for_lock(try_once, wait_tenths, &stopped_by);
    if (lock)
        return;
    if (lock.kind != outcome_kind::busy) {
        // A MAIL directory we cannot change: the mailbox could not be taken. Without a mailbox
        // the run is idle as ever.
        bool denied = lock.kind == outcome_kind::denied;
        if (denied && find_mailbox(run).empty())
            return;
        if (denied)
            refuse(state, "katopm: Unable to delete mail from " + state.mailbox_dir +
                              " (no permission to change it), nothing delivered");
        refuse(state, "katopm: Unable to create lock " + lock_path + because(lock));
    }
    // A taken file finished before this wait is delivered: its numbers are kept.
    if (is_open(run.counter))
        save_sequence(state, run.counter);
    if (int sig = stop_signal()) {
        report_line(state, "katopm: Stopped by signal " + std::to_string(sig) +
                               (run.worked ? ", the mailbox waits for the next run" : ", nothing delivered"));
        restore_screen(state);
        end_run(state, 128 + sig);
    }
    report_line(state, "katopm: Mailbox locked by " + lock_path + ", try again later");
    restore_screen(state);
    end_run(state, status_locked);
}

void release_mailbox_locks(run_state& state) {
    while (!state.held_locks.empty()) {
        std::string path = state.held_locks.front().path;
        if (!release_lock(state, path))
            report_line(state, "katopm: Unable to remove lock " + path);
    }
}

// Takes the mailbox from the mailer: under its lock, renamed to the taken name and that made
// durable, then the lock released at once. Mail that arrives later goes to a new mailbox. False
// when there is no mailbox (the lock is released then too).
bool take_mailbox(inbound_run& run) {
    lock_mailbox(run);
    std::string name = find_mailbox(run);
    if (name.empty()) {
        release_mailbox_locks(run.state);
        return false;
    }
    host& h = the_host();
    file_identity info{};
    // Only a file of its own: not a link (its target would keep the mail to be delivered again),
    // a directory or a pipe.
    if (!h.identify_path(run.mail.path + name, info, false) || info.kind != file_kind::regular)
        refuse(run.state, "katopm: Unable to open mailbox " + run.state.mailbox_path);
    note_work_found(run.state);
    open_pegasus_side(run, false);
    if (outcome taken = h.move(run.mail, name, run.mail, run.taken_name); !taken)
        refuse(run.state,
               "katopm: Unable to take " + run.state.mailbox_path + because(taken) + ", nothing delivered");
    outcome flushed = open_taken(run) ? flush_mail_dir(run) : run.taken.failure;
    if (!flushed) {
        discard_text(run.taken);
        // Not durable: given back to the mailer as it was, still under its lock.
        bool back = static_cast<bool>(h.move(run.mail, run.taken_name, run.mail, name));
        refuse(run.state, "katopm: Unable to flush " + run.state.mailbox_dir + because(flushed) +
                              (back ? ", nothing delivered" : ", the mail waits in " + run.taken_shown));
    }
    release_mailbox_locks(run.state);
    return true;
}

} // namespace

int deliver_mail(run_state& state) {
    host& h = the_host();
    inbound_run run(state);
    run.user_id = h.effective_user();
    run.privileged = h.privileged();
    run.taken_name = lower_case(state.user_name) + ".tkn";
    run.taken_shown = state.mailbox_dir + run.taken_name;

    std::string mail_dir = resolve_path(state.mailbox_dir);
    run.mail.temp_prefix = temp_prefix;
    if (outcome opened = h.open_dir(mail_dir, run.mail); !opened) {
        if (kind_of_path(mail_dir) != path_kind::directory) {
            report_line(state, "katopm: Unable to find mail directory " + state.mailbox_dir);
            wait_key(state);
            end_run(state, status_no_spool);
        }
        refuse(state, "katopm: Unable to open mailbox " + state.mailbox_path + because(opened));
    }

    // One run of ours at a time works on a user's mail: the user's directory is held for the run.
    std::string pmail = resolve_path(state.pmail_dir);
    std::string user_path = resolve_path(pmail + "/" + state.user_name);
    run.user_dir.temp_prefix = temp_prefix;
    run.user_dir_opened = static_cast<bool>(h.open_dir(user_path, run.user_dir));
    if (run.user_dir_opened) {
        file_identity info{};
        if (h.identify(run.user_dir.file, info)) {
            run.dir_owner = info.owner;
            run.dir_group = info.group;
        }
        // Waited for a while, a tenth at a time.
        int stopped_by = 0;
        if (outcome held = hold_directory_lock(run.user_dir, run.user_dir_lock, wait_tenths, &stopped_by);
            !held) {
            if (int sig = stop_signal())
                refuse(state, "katopm: Stopped by signal " + std::to_string(sig) + ", nothing delivered",
                       128 + sig);
            if (held.kind != outcome_kind::busy)
                refuse(state, "katopm: Unable to lock " + run.user_dir.path + because(held));
            report_line(state,
                        "katopm: " + run.user_dir.path + " is in use by another katopm run, try again later");
            end_run(state, status_locked);
        }
    }

    // A taken file that an interrupted run left is finished first (only a file of its own: not a
    // link, a directory or a pipe).
    if (open_taken(run) || run.taken.failure.kind != outcome_kind::missing) {
        note_work_found(state);
        if (!is_open(run.taken))
            refuse(state, "katopm: Unable to open " + run.taken_shown);
        open_pegasus_side(run, true);
        split_taken(run, true);
        run.worked = true;
        if (!delete_taken(run)) {
            save_sequence(state, run.counter);
            return status_partial;
        }
    }

    if (take_mailbox(run)) {
        split_taken(run, false);
        run.worked = true;
        if (!delete_taken(run)) {
            save_sequence(state, run.counter);
            return status_partial;
        }
    }

    if (!run.worked) {
        // No mailbox is a quiet run; a mailbox that exists and cannot be read needs attention.
        report_line(state, "katopm: File " + state.mailbox_path + " not found, nothing to process");
        wait_key(state);
        restore_screen(state);
        end_idle_run(state, status_no_mailbox);
    }
    if (!save_sequence(state, run.counter)) {
        report_line(state, "katopm: Unable to save the sequence file in " + state.pmail_dir);
        return status_output_failed;
    }
    return status_ok;
}
