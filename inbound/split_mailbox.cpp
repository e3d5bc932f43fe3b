#include "inbound/split_mailbox.h"

#include "common/console_log.h"
#include "common/file_lock.h"
#include "common/publish_pool.h"
#include "common/sequence_file.h"
#include "platform/dos_path.h"
#include "platform/host.h"
#include "platform/stop_signal.h"
#include "platform/text_stream.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

constexpr std::size_t piece_limit = 86;      // pieces of at most 85 bytes
constexpr std::size_t batch_messages = 1024; // new-mail files made durable together, at most
// Each file of a batch stays open until it has its name, and the batch before is named while one
// is written: two batches' files are open at once, besides the run's own few.
constexpr unsigned long files_of_the_run = 64;
// A message up to this size is held and handed to a worker; a larger one is written by the
// reading side as it is read. With the pool's short queue, what is held stays small.
constexpr std::size_t held_message_limit = 128 * 1024;
// The taken file is read into a buffer of `chunk_bytes` and its messages found in place; once
// less than `read_block` is left in it, its whole messages go to a worker. A hand-over costs a
// wake-up or two, far more than a file, but every buffer in flight (one for each worker, those
// queued and the one being read into) is memory: 64 KiB keeps the run's peak near 3 MiB (128 KiB
// took it close to 4 MiB).
constexpr std::size_t chunk_bytes = 64 * 1024;
constexpr std::size_t read_block = 8 * 1024; // also what a message larger than a buffer grows it by
constexpr std::size_t queued_chunks = 2;     // the reading side is far ahead of the workers anyway
constexpr char ctrl_z = 0x1a;                // ends the mailbox's data, as the mailer's text streams read it
constexpr std::size_t head_length = 64;      // the taken file's first bytes, which tell it from another
constexpr int wait_tenths = 50;              // how long a lock held by someone else is waited for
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

char* put_unsigned(char* at, char* end, unsigned long long value) {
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
        } else if (key == "pending" && (words.size() == 4 || (words.size() == 6 && words[3] == "unnamed"))) {
            bit = 8;
            bool negative = !words[1].empty() && words[1][0] == '-';
            ok = take_number(words[1].substr(negative ? 1 : 0), negative ? 32768 : 32767, number) &&
                 take_offset(words[2], parsed.pending_next);
            if (words.size() == 6) {
                ok = ok && take_number(words[4], ~0ULL, parsed.pending_volume) &&
                     take_number(words[5], ~0ULL, parsed.pending_file);
            } else {
                parsed.pending_temp = std::string(words[3]);
                ok = ok && parsed.pending_temp.size() <= 48 &&
                     parsed.pending_temp.compare(0, 8, temp_prefix) == 0 && is_plain(parsed.pending_temp);
            }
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
        if (record.pending_temp.empty()) {
            at = put_unsigned(put_text(at, end, " unnamed "), end, record.pending_volume);
            at = put_unsigned(put_text(at, end, " "), end, record.pending_file);
        } else {
            at = put_text(put_text(at, end, " "), end, record.pending_temp);
        }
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

// Most lines begin with neither: a line at a time would cost a search call for each (millions in
// a large mailbox). Sixteen bytes are looked at together where the processor can.
std::size_t next_line_to_check(const char* bytes, std::size_t from, std::size_t size) {
    std::size_t at = from;
#if defined(__SSE2__)
    const __m128i line_feed = _mm_set1_epi8('\n');
    const __m128i f = _mm_set1_epi8('F');
    const __m128i carriage_return = _mm_set1_epi8('\r');
    for (; at + 17 <= size; at += 16) {
        __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
        __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + 1));
        __m128i hits =
            _mm_and_si128(_mm_cmpeq_epi8(here, line_feed),
                          _mm_or_si128(_mm_cmpeq_epi8(after, f), _mm_cmpeq_epi8(after, carriage_return)));
        if (int mask = _mm_movemask_epi8(hits); mask != 0)
            return at + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) + 1;
    }
#endif
    while (at < size) {
        const void* found = std::memchr(bytes + at, '\n', size - at);
        if (found == nullptr)
            return size;
        at = static_cast<std::size_t>(static_cast<const char*>(found) - bytes) + 1;
        if (at == size || bytes[at] == 'F' || bytes[at] == '\r')
            return at;
    }
    return size;
}

namespace {

// ---------------------------------------------------------------------------------------------
// One run's delivery.

// A new-mail file of the batch, whole and unnamed (or, where the file system has no unnamed
// files, under a hidden name) until the batch is on the disk. Written by a worker of the pool (or
// by the reading side itself): `written` and `what` say how that went, and are read only after
// the workers have been waited for.
struct written_mail {
    pending_file file;  // an unnamed one stays open until it is named
    long long next = 0; // where the message after it begins
    outcome written;
    const char* what = ""; // "Unable to open" or "Unable to write", when it could not be written
    // An unnamed file's identity, by which a later run knows it under its number.
    unsigned long long volume = 0;
    unsigned long long file_id = 0;
};

using raw_bytes = std::vector<char, uninitialised_storage<char>>;

// What a file gets at its creation (see inbound_run).
constexpr int creation_unknown = 0;
constexpr int creation_right = 1;    // nothing to set
constexpr int creation_set = 2;      // set on every file
constexpr int creation_no_right = 3; // the group cannot be given: the file keeps ours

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
    // What a new file gets at its creation, learnt from the first files of the run: whether it
    // has the directory's group (and, as root, its owner) already, and whether the umask leaves
    // `mode` as it is. Where it does, the calls that would set them are left out.
    std::atomic<int> group_at_create{creation_unknown};
    std::atomic<int> mode_at_create{creation_unknown};

    // The taken file as read: `chunk` holds its bytes from `chunk_base` on, as they are on the
    // disk (carriage returns and all, up to a Ctrl-Z); the messages in it are found in place.
    raw_bytes chunk;
    long long chunk_base = 0;
    bool read_all = false;         // the end of the data is in `chunk`
    long long read_to = 0;         // how far the file has been read
    std::size_t handed = 0;        // where the messages not yet handed over begin in `chunk`
    std::size_t message_start = 0; // where the message being read begins in `chunk`
    std::vector<std::pair<std::size_t, std::size_t>> chunk_files; // batch entry, end in `chunk`
    std::vector<raw_bytes> converted; // each worker's new-mail file as written, reused
    std::mutex spare_guard;
    std::vector<raw_bytes> spare_chunks; // blocks the workers are done with, for the reading side
    written_mail out;                    // a message too large to be held, written by the reading side itself
    bool out_open = false;
    long long out_offset = 0;
    std::size_t batch_limit = batch_messages; // what the open-files limit leaves room for
    std::vector<written_mail> batch;          // room for a whole batch: the workers fill in their entries
    std::vector<written_mail> naming;         // the batch before, named by a worker meanwhile
    std::atomic<bool> naming_failed{false};
    int naming_status = 0; // why, once it failed
    std::string naming_text;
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

// Whether `name` ends in ".CNM", in any letter case: only such a name can be the one a number
// would get (free_number).
bool is_new_mail_name(std::string_view name) {
    if (name.size() < 4)
        return false;
    std::string_view end = name.substr(name.size() - 4);
    return end[0] == '.' && (end[1] == 'C' || end[1] == 'c') && (end[2] == 'N' || end[2] == 'n') &&
           (end[3] == 'M' || end[3] == 'm');
}

// Waits for a naming that may still go on (on the reading side only).
std::string next_mail_path(inbound_run& run) {
    wait_for_jobs(run.pool);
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
    // was naming got its name (its hidden name is gone, or its number's file is that very one),
    // and our hidden temporaries.
    const progress_record& earlier = run.progress;
    bool unnamed = earlier.pending && earlier.pending_temp.empty();
    std::string pending_name =
        unnamed ? numbered_name(static_cast<short>(earlier.pending_number), ".CNM") : "";
    std::string pending_found;
    run.pending_gone = earlier.pending && !unnamed;
    run.user_names = name_index{};
    std::vector<dir_entry> temporaries;
    outcome listed = the_host().list_each(run.user_dir.path, [&](dir_entry& entry) {
        if (earlier.pending && !unnamed && entry.name == earlier.pending_temp)
            run.pending_gone = false;
        if (unnamed && same_name(entry.name, pending_name))
            pending_found = entry.name;
        if (entry.name.starts_with(run.user_dir.temp_prefix))
            temporaries.push_back(entry);
        // Only new-mail names are ever looked up: the folders' files (a crowded directory holds
        // tens of thousands) are left out of the index.
        if (is_new_mail_name(entry.name))
            index_add(run.user_names, entry.name);
    });
    if (!listed) {
        say_failure(run.state, "Unable to open", next_mail_path(run));
        end_run(run.state, status_output_failed);
    }
    settle_index(run.user_names);
    file_identity found{};
    if (!pending_found.empty() && the_host().identify_in(run.user_dir, pending_found, found) &&
        found.volume == earlier.pending_volume && found.inode == earlier.pending_file)
        run.pending_gone = true;
    clear_stale_temporaries(run.user_dir, temporaries);
    run.pegasus_ready = true;
}

// ---- the split

void write_record(inbound_run& run, bool flush);

// Ends the split before the message that begins at `progress.next`: what was named stays named
// (the client may have read it already), it is made durable, and the rest waits in the taken file
// for the next run, which starts there.
[[noreturn]] void stop_split(inbound_run& run, int status, const std::string& text = std::string());

// A new-mail file of the batch goes unnamed, if it is still there (its message stays in the
// taken file; a hidden leftover is cleared later).
void drop_mail_file(inbound_run& run, written_mail& entry) {
    if (entry.file.file || !entry.file.temp_name.empty())
        the_host().abandon(run.user_dir, entry.file);
}

// The large message being written goes too.
void drop_large_file(inbound_run& run) {
    if (run.out_open)
        drop_mail_file(run, run.out);
    run.out_open = false;
}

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
    std::size_t copy = (record.serial % 2) * progress_copy_size;
    std::size_t body = progress_copy_size - progress_serial_line;
    host& h = the_host();
    h.store_shared(run.record_map, copy, text, body);
    std::atomic_signal_fence(std::memory_order_seq_cst); // the body is stored before the serial
    h.store_shared(run.record_map, copy + body, text + body, progress_serial_line);
    if (!flush)
        return;
    outcome flushed = the_host().flush_mapping(run.record_map);
    if (flushed)
        return;
    // Without a durable record a power cut could deliver more than one batch again: the split
    // stops here, and the files not yet named go (their messages stay in the taken file). The
    // record stays as stored: the next run resumes from it.
    wait_for_jobs(run.pool);
    drop_large_file(run);
    for (written_mail& file : run.batch)
        drop_mail_file(run, file);
    refuse(run.state, "katopm: Unable to write " + run.user_dir.path + record_name + because(flushed));
}

void drop_files(inbound_run& run, std::vector<written_mail>& files, std::size_t from) {
    for (std::size_t i = from; i < files.size(); ++i)
        drop_mail_file(run, files[i]);
    files.clear();
}

void drop_batch(inbound_run& run, std::size_t from) {
    drop_files(run, run.batch, from);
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
            drop_mail_file(run, run.batch[j]);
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
// Names the files of `run.naming` in order, each getting the first free number, the record kept
// in step at each. Run by a worker while the reading side goes on with the next batch (or here
// and now with one worker); the record is stored into by nobody else meanwhile. A failure ends
// it there: the files not named go, and `naming_failed` says why.
// The record names `file` as the one being named, under `number`: from here on a later run
// knows whether it got its name.
void announce_naming(inbound_run& run, const written_mail& file, short number) {
    run.progress.pending = true;
    run.progress.pending_number = number;
    run.progress.pending_next = file.next;
    run.progress.pending_temp = file.file.temp_name;
    run.progress.pending_volume = file.volume;
    run.progress.pending_file = file.file_id;
}

// Ends the naming at `files[i]`: the record stops naming it before its file goes (a hidden name
// gone would tell the next run that it was named), and it and the files after it go.
void fail_naming(inbound_run& run, std::vector<written_mail>& files, std::size_t i, int status,
                 std::string text) {
    if (run.progress.pending) {
        run.progress.pending = false;
        write_record(run, false);
    }
    drop_files(run, files, i);
    run.naming_status = status;
    run.naming_text = std::move(text);
    run.naming_failed.store(true, std::memory_order_release);
}

void name_files(inbound_run& run) {
    std::vector<written_mail>& files = run.naming;
    short number = 0;
    bool announced = false; // the record names files[i] already, under `number`
    for (std::size_t i = 0; i < files.size(); ++i) {
        written_mail& file = files[i];
        for (;;) {
            if (!announced) {
                if (!free_number(run, number)) {
                    // Every number has its new-mail file: nothing may be replaced, so the rest waits.
                    fail_naming(run, files, i, status_partial,
                                "katopm: No free number for new mail in " + run.user_dir.path +
                                    ", the rest stays in " + run.taken_shown +
                                    " until some mail has been read");
                    return;
                }
                announce_naming(run, file, number);
                write_record(run, false);
            }
            announced = false;
            std::string name = mail_name(run, number);
            outcome named = the_host().publish(run.user_dir, file.file, file.file.file, name);
            if (named) {
                run.published.push_back(number);
                index_add(run.user_names, name);
                run.state.sequence = next_sequence(number);
                break;
            }
            if (named.kind != outcome_kind::exists) {
                fail_naming(run, files, i, status_output_failed,
                            "katopm: Unable to write " + run.user_dir.path + name + because(named));
                return;
            }
            index_add(run.user_names, name); // appeared since the directory was listed
        }
        // Delivered from here on: the client may be reading it already. The same store names the
        // next file as the one being named.
        run.progress.next = file.next;
        run.progress.pending = false;
        if (i + 1 < files.size() && free_number(run, number)) {
            announce_naming(run, files[i + 1], number);
            announced = true;
        }
        write_record(run, false);
    }
    // The files stay open: the reading side has a worker close them (written and flushed, and
    // named: nothing is left to fail), off the naming's way.
}

// A batch's flush and naming, on a worker while the reading side goes on with the next batch:
// first the batch's data is made durable (and with it every name given before), and the record
// says so, durably; then its files are named. Where either cannot be made durable, none of the
// batch is named: its files go, their messages stay in the taken file.
void flush_and_name_files(inbound_run& run) {
    if (outcome flushed = flush_user_dir(run); !flushed) {
        fail_naming(run, run.naming, 0, status_output_failed,
                    "katopm: Unable to write " + run.user_dir.path + because(flushed));
        return;
    }
    run.progress.durable = run.progress.next;
    run.progress.pending = false;
    write_record(run, false);
    // Without a durable record a power cut could deliver more than one batch again.
    if (outcome flushed = the_host().flush_mapping(run.record_map); !flushed) {
        fail_naming(run, run.naming, 0, status_output_failed,
                    "katopm: Unable to write " + run.user_dir.path + record_name + because(flushed));
        return;
    }
    name_files(run);
}

// Waits for the naming of the batch before; false, with its status and text, when it failed.
bool named_before(inbound_run& run, int& status, std::string& text) {
    wait_for_jobs(run.pool);
    if (!run.naming_failed.load(std::memory_order_acquire))
        return true;
    run.naming_failed.store(false, std::memory_order_relaxed);
    status = run.naming_status;
    text = run.naming_text;
    return false;
}

// Names the batch: it is flushed and its files named in order (flush_and_name_files), on a worker
// while the reading side goes on. Returns false, having said why, when the split must stop;
// `status` is then its status. A failure of the naming before this batch stops it too: this
// batch's files go.
bool name_batch(inbound_run& run, int& status, std::string& text) {
    bool whole = settle_batch(run); // the naming before has ended too
    if (!whole) {
        status = status_output_failed;
        text.clear();
    }
    if (!named_before(run, status, text)) {
        drop_batch(run, 0);
        return false;
    }
    if (run.batch.empty())
        return whole;
    // The files named before are closed on a worker, off the naming's way.
    auto named = std::make_shared<std::vector<written_mail>>(std::move(run.naming));
    submit_job(run.pool, [named](unsigned) { named->clear(); });
    run.naming = std::move(run.batch);
    run.batch = std::vector<written_mail>();
    run.batch.reserve(run.batch_limit); // room for all of it: the entries never move while written
    submit_job(run.pool, [&run](unsigned) { flush_and_name_files(run); });
    // With one worker the naming has run already: a failure stops the split at once.
    if (run.naming_failed.load(std::memory_order_acquire))
        return named_before(run, status, text) && whole;
    return whole;
}

// The same, the naming waited for: everything of the batch is named or gone.
bool name_batch_now(inbound_run& run, int& status, std::string& text) {
    bool named = name_batch(run, status, text);
    return named_before(run, status, text) && named;
}

void note_published(inbound_run& run) {
    for (short number : run.published)
        note_delivered(run.state, run.user_dir.path + mail_name(run, number));
    run.published.clear();
}

[[noreturn]] void stop_split(inbound_run& run, int status, const std::string& text) {
    drop_large_file(run);
    // The files written whole before the stop are named first.
    int batch_status = status;
    std::string batch_text;
    bool named = name_batch_now(run, batch_status, batch_text);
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

// Makes a new-mail file, unnamed (or under a hidden name), the owner's and group's to read and
// write, as the directory's owner and group give them. Safe on a worker: it reads the run's
// settings and learns only what every file gets alike. Its file is abandoned by the caller when
// this fails.
//
// A file that has to be given the directory's group is made for its owner alone first: nobody of
// our own group may open it before it is given away. One that gets the directory's group as it
// is made (a directory that passes its group on, or our own group) is made with its final mode,
// and where the umask keeps that mode, nothing is set afterwards.
bool create_mail_file(inbound_run& run, open_directory& dir, written_mail& entry) {
    host& h = the_host();
    host_file& file = entry.file.file;
    int group = run.group_at_create.load(std::memory_order_relaxed);
    bool final_mode = group == creation_right || group == creation_no_right;
    entry.written = h.begin_file(dir, entry.file, final_mode ? run.mode : 0600);
    if (!entry.written) {
        entry.what = "Unable to open";
        return false;
    }
    entry.what = "Unable to write";
    if (!final_mode) {
        file_identity made{};
        if (group == creation_unknown && h.identify(file, made) && made.group == run.dir_group &&
            (!run.privileged || made.owner == run.dir_owner)) {
            run.group_at_create.store(creation_right, std::memory_order_relaxed);
        } else if (run.privileged) {
            run.group_at_create.store(creation_set, std::memory_order_relaxed);
            if (entry.written = give_to_directory(run, file); !entry.written)
                return false;
        } else {
            // Best effort: a group we are not in cannot be given, and the file keeps ours.
            bool refused = h.set_owner(file, -1, run.dir_group).kind == outcome_kind::denied;
            run.group_at_create.store(refused ? creation_no_right : creation_set, std::memory_order_relaxed);
        }
        entry.written = h.set_mode(file, run.mode);
        return static_cast<bool>(entry.written);
    }
    int mode = run.mode_at_create.load(std::memory_order_relaxed);
    if (mode == creation_unknown) {
        file_identity made{};
        bool kept = h.identify(file, made) && (made.mode & 07777u) == run.mode;
        mode = kept ? creation_right : creation_set;
        run.mode_at_create.store(mode, std::memory_order_relaxed);
    }
    if (mode == creation_set)
        entry.written = h.set_mode(file, run.mode);
    return static_cast<bool>(entry.written);
}

// The bytes of a new-mail file from the mailbox's: carriage returns dropped, each line feed
// stored as CR LF (the client's text files). `out` is reused from file to file.
std::size_t convert_message(std::string_view raw, raw_bytes& out) {
    if (out.size() < 2 * raw.size())
        out.resize(2 * raw.size());
    char* to = out.data();
    const char* at = raw.data();
    const char* end = at + raw.size();
    // Most messages have no carriage return at all: one search says so for all of their lines.
    bool returns = std::memchr(at, '\r', raw.size()) != nullptr;
    while (at < end) {
        const auto* line_feed =
            static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
        const char* line_end = line_feed != nullptr ? line_feed : end;
        if (!returns) {
            std::memcpy(to, at, static_cast<std::size_t>(line_end - at));
            to += line_end - at;
            at = line_end;
        }
        while (at < line_end) {
            const auto* cr =
                static_cast<const char*>(std::memchr(at, '\r', static_cast<std::size_t>(line_end - at)));
            const char* span_end = cr != nullptr ? cr : line_end;
            std::memcpy(to, at, static_cast<std::size_t>(span_end - at));
            to += span_end - at;
            at = cr != nullptr ? cr + 1 : line_end;
        }
        if (line_feed != nullptr) {
            *to++ = '\r';
            *to++ = '\n';
            at = line_feed + 1;
        }
    }
    return static_cast<std::size_t>(to - out.data());
}

// A file written whole waits for its name: one under a hidden name is closed (its name is all the
// naming needs), an unnamed one stays open, and its identity is taken. A file that could not be
// finished goes.
void finish_mail_file(open_directory& dir, written_mail& entry) {
    host& h = the_host();
    if (entry.written && !entry.file.temp_name.empty()) {
        entry.written = h.close(entry.file.file);
    } else if (entry.written) {
        file_identity made{};
        entry.written = h.identify(entry.file.file, made);
        entry.volume = made.volume;
        entry.file_id = made.inode;
    }
    if (!entry.written)
        h.abandon(dir, entry.file);
}

// A worker's job: the message's file made whole, not yet named. A file that could not be written
// goes again; the reading side says so.
void write_mail_file(inbound_run& run, open_directory& dir, written_mail& entry, std::string_view raw,
                     raw_bytes& converted) {
    if (!create_mail_file(run, dir, entry)) {
        the_host().abandon(dir, entry.file);
        return;
    }
    std::size_t size = convert_message(raw, converted);
    if (size != 0)
        entry.written = the_host().write(entry.file.file, converted.data(), size, 0);
    finish_mail_file(dir, entry);
}

// The messages read so far go to a worker (with one worker they are written here and now).
void hand_over_chunk(inbound_run& run) {
    if (run.chunk_files.empty())
        return;
    // The entries stay put while the reading side adds more: the batch has room for all of it.
    written_mail* entries = run.batch.data();
    std::size_t begin = run.handed;
    if (pool_workers(run.pool) == 1) {
        std::string_view bytes(run.chunk.data(), run.chunk.size());
        submit_job(run.pool, [&run, entries, bytes, begin,
                              files = std::move(run.chunk_files)](unsigned worker) mutable {
            for (const auto& [index, end] : files) {
                write_mail_file(run, run.user_dir, entries[index], bytes.substr(begin, end - begin),
                                run.converted[worker]);
                begin = end;
            }
        });
        run.chunk_files.clear();
        run.handed = run.message_start;
        return;
    }
    // The block goes with its messages; the message being read begins the next one, in a buffer
    // that a worker gave back (the same few go round, so the memory stays what is in flight).
    raw_bytes rest;
    {
        std::lock_guard<std::mutex> held(run.spare_guard);
        if (!run.spare_chunks.empty()) {
            rest = std::move(run.spare_chunks.back());
            run.spare_chunks.pop_back();
        }
    }
    rest.reserve(std::max(chunk_bytes, run.chunk.size() - run.message_start + read_block));
    rest.assign(run.chunk.begin() + static_cast<std::ptrdiff_t>(run.message_start), run.chunk.end());
    run.chunk_base += static_cast<long long>(run.message_start);
    run.chunk.swap(rest);
    std::function<void(unsigned)> job = [&run, entries, bytes = std::move(rest), begin,
                                         files = std::move(run.chunk_files)](unsigned worker) mutable {
        std::string_view all(bytes.data(), bytes.size());
        for (const auto& [index, end] : files) {
            write_mail_file(run, run.user_dir, entries[index], all.substr(begin, end - begin),
                            run.converted[worker]);
            begin = end;
        }
        std::lock_guard<std::mutex> held(run.spare_guard);
        run.spare_chunks.push_back(std::move(bytes));
    };
    // The writers are what bounds the split: with their queue full, the reading side writes the
    // block itself (with the buffer of its own) rather than wait.
    if (!offer_job(run.pool, job))
        job(pool_workers(run.pool));
    run.chunk_files.clear();
    run.handed = 0;
    run.message_start = 0;
}

// Drops the bytes before `until` in `chunk`, handed over and written already.
void drop_read(inbound_run& run, std::size_t until) {
    run.chunk.erase(run.chunk.begin(), run.chunk.begin() + static_cast<std::ptrdiff_t>(until));
    run.chunk_base += static_cast<long long>(until);
    run.handed -= std::min(run.handed, until);
    run.message_start -= until;
}

// Writes the large message's bytes read so far, up to `until` in `chunk`, and lets them go.
void write_large_part(inbound_run& run, std::size_t until) {
    std::string_view raw(run.chunk.data() + run.message_start, until - run.message_start);
    std::size_t size = convert_message(raw, run.converted.back());
    if (size != 0) {
        if (!the_host().write(run.out.file.file, run.converted.back().data(), size, run.out_offset))
            fail_split(run, "Unable to write", next_mail_path(run));
        run.out_offset += static_cast<long long>(size);
    }
    run.message_start = until;
    drop_read(run, until);
}

// A message that has grown past what is held: the reading side writes it itself from here on.
void begin_large_file(inbound_run& run) {
    hand_over_chunk(run);
    run.out = written_mail{};
    run.out_open = true;
    if (!create_mail_file(run, run.user_dir, run.out))
        fail_split(run, run.out.what, next_mail_path(run));
    run.out_offset = 0;
    write_large_part(run, run.chunk.size());
}

// The message read, up to `end` in `chunk`, joins the batch, written by a worker (or, when
// large, closed here); the message after it begins at `next_message` in the file.
void end_mail_file(inbound_run& run, std::size_t end, long long next_message) {
    if (run.out_open) {
        write_large_part(run, end);
        run.out_open = false;
        finish_mail_file(run.user_dir, run.out);
        if (!run.out.written)
            fail_split(run, "Unable to write", next_mail_path(run));
        run.out.next = next_message;
        run.batch.push_back(std::move(run.out));
        run.handed = run.message_start;
    } else {
        run.batch.push_back(written_mail{{}, next_message, {}, "", 0, 0});
        run.chunk_files.emplace_back(run.batch.size() - 1, end);
        run.message_start = end;
        if (pool_workers(run.pool) == 1)
            hand_over_chunk(run);
    }
    // A batch is named while the next is written; a naming that failed stops the split.
    if (run.batch.size() >= run.batch_limit || run.naming_failed.load(std::memory_order_acquire)) {
        int status = 0;
        std::string text;
        if (!name_batch(run, status, text))
            stop_split(run, status, text);
    }
}

// Reads the next block of the taken file onto `chunk`; the data ends at the file's end or at its
// first Ctrl-Z. False at the end of the data.
bool read_more(inbound_run& run) {
    if (run.read_all)
        return false;
    if (pool_workers(run.pool) == 1) {
        if (run.handed == run.message_start && run.handed > 0 && !run.out_open)
            drop_read(run, run.handed); // written already, in place
    } else if (run.chunk.size() + read_block > chunk_bytes) {
        hand_over_chunk(run); // the buffer is full: its whole messages go
    }
    // The buffer stays as it was made: only a message larger than it makes it grow.
    std::size_t had = run.chunk.size();
    std::size_t wanted = had + read_block <= chunk_bytes ? chunk_bytes - had : read_block;
    run.chunk.resize(had + wanted);
    std::size_t got = 0;
    outcome read = the_host().read(run.taken.file, run.chunk.data() + had, wanted, run.read_to, got);
    run.chunk.resize(had + (read ? got : 0));
    if (!read)
        fail_split(run, "Unable to read", run.taken_shown);
    run.read_to += static_cast<long long>(got);
    if (got == 0) {
        run.read_all = true;
        return false;
    }
    if (const void* end = std::memchr(run.chunk.data() + had, ctrl_z, got); end != nullptr) {
        run.chunk.resize(static_cast<std::size_t>(static_cast<const char*>(end) - run.chunk.data()));
        run.read_all = true;
    }
    return run.chunk.size() > had;
}

// The data from `at` in the file on, as its pieces read: carriage returns dropped, at most
// `limit` bytes, stopping after a line feed. Beyond what is read yet, the file is read ahead.
std::size_t piece_at(inbound_run& run, long long at, char* piece, std::size_t limit) {
    std::size_t length = 0;
    std::size_t index = static_cast<std::size_t>(at - run.chunk_base);
    for (; index < run.chunk.size() && length < limit; ++index) {
        char c = run.chunk[index];
        if (c == '\r')
            continue;
        piece[length++] = c;
        if (c == '\n')
            return length;
    }
    if (length == limit || run.read_all)
        return length;
    long long from = run.chunk_base + static_cast<long long>(index);
    char ahead[256];
    while (length < limit) {
        std::size_t got = 0;
        if (!the_host().read(run.taken.file, ahead, sizeof ahead, from, got))
            fail_split(run, "Unable to read", run.taken_shown);
        if (got == 0)
            return length;
        from += static_cast<long long>(got);
        for (std::size_t i = 0; i < got && length < limit; ++i) {
            if (ahead[i] == ctrl_z)
                return length;
            if (ahead[i] == '\r')
                continue;
            piece[length++] = ahead[i];
            if (ahead[i] == '\n')
                return length;
        }
    }
    return length;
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

// Splits the open taken file into new-mail files, from where an earlier run stopped. The file is
// read in blocks; a message begins at every line that begins with "From " (the mailer quotes it
// at line starts only: the rest of a long line is data), and that line's first piece, of at most
// 85 bytes, is what the run log shows of it.
void split_taken(inbound_run& run, bool resume) {
    file_identity source{};
    long long start = resume_offset(run, resume, source);
    run.mode = 0660;
    if ((source.mode & 0004u) != 0)
        run.mode |= 0004;
    // Every file of the split is made with the mode it is to have (its owner's and group's, as the
    // directory gives them, whatever the umask): without the umask's part taken off, no file
    // needs its mode set again after it is made.
    unsigned creation_mask = the_host().set_creation_mask(0);
    unsigned long open_limit = the_host().raise_open_files_limit();
    if (open_limit != 0)
        run.batch_limit = std::clamp<unsigned long>(
            open_limit > files_of_the_run ? (open_limit - files_of_the_run) / 2 : 1, 1, batch_messages);
    run.batch.reserve(run.batch_limit);
    run.naming.reserve(run.batch_limit);
    start_pool(run.pool, chosen_workers(), queued_chunks);
    run.converted.resize(pool_workers(run.pool) + 1); // the last for the reading side
    for (raw_bytes& converted : run.converted)
        converted.reserve(2 * (held_message_limit + chunk_bytes)); // never grown on a worker
    run.chunk.clear();
    run.chunk.reserve(chunk_bytes);
    run.chunk_base = start;
    run.read_to = start;
    run.read_all = false;
    run.handed = 0;
    run.message_start = 0;

    bool from_seen = false;
    bool current_empty = true;
    std::size_t line = 0; // a line start in `chunk`, still to be looked at
    bool at_line = true;
    std::size_t searched = 0; // where the search for the next line feed goes on
    char piece[piece_limit];
    for (;;) {
        // Most lines cannot begin with "From ": no look at their piece.
        if (at_line && (line == run.chunk.size() || run.chunk[line] == 'F' || run.chunk[line] == '\r')) {
            long long offset = run.chunk_base + static_cast<long long>(line);
            std::size_t length = piece_at(run, offset, piece, 5);
            if (is_separator_line(std::string_view(piece, length))) {
                // `line` is still where it was: piece_at reads ahead without moving `chunk`.
                if (from_seen) {
                    end_mail_file(run, line, offset);
                    if (int sig = stop_signal())
                        stop_split(run, 128 + sig,
                                   "katopm: Stopped by signal " + std::to_string(sig) +
                                       ", the rest stays in " + run.taken_shown + " for the next run");
                }
                log_write(run.state, std::string_view(piece, piece_at(run, offset, piece, piece_limit - 1)));
                from_seen = true;
                searched = static_cast<std::size_t>(offset - run.chunk_base); // `chunk` may have moved on
            }
        }
        at_line = false;
        std::size_t size = run.chunk.size();
        if (searched < size) {
            std::size_t found = next_line_to_check(run.chunk.data(), searched, size);
            // A line feed at the very end: its line is looked at once it is read (piece_at reads
            // ahead); otherwise the search goes on from the next block.
            if (found < size || (found == size && size > 0 && run.chunk[size - 1] == '\n')) {
                line = found;
                searched = line;
                at_line = true;
                continue;
            }
            searched = size;
        }
        // Everything read is searched: the large message's part goes out, then the next block.
        if (run.out_open)
            write_large_part(run, run.chunk.size());
        else if (run.chunk.size() - run.message_start > held_message_limit)
            begin_large_file(run);
        std::size_t kept = run.chunk.size();
        long long base = run.chunk_base;
        if (!read_more(run))
            break;
        searched = kept - static_cast<std::size_t>(run.chunk_base - base);
        if (current_empty)
            for (std::size_t i = searched; i < run.chunk.size() && current_empty; ++i)
                current_empty = run.chunk[i] == '\r';
    }
    wait_for_jobs(run.pool); // the record is the naming's until it has ended
    file_identity end{};
    long long size = the_host().identify(run.taken.file, end) ? end.size : run.progress.size;
    if (size < run.read_to)
        size = run.read_to;
    if (size != run.progress.size) {
        run.progress.size = size; // grown only if a mailer wrote on while its lock was being cleared
        run.progress_fixed = progress_fixed_lines(run.progress);
    }
    // An empty mailbox still gives its one (empty) file; a resumed one with nothing new, none.
    if (!current_empty || start == 0)
        end_mail_file(run, run.chunk.size(), size);
    int status = 0;
    std::string text;
    if (!name_batch_now(run, status, text))
        stop_split(run, status, text);
    run.progress.next = size;
    if (!flush_user_dir(run))
        fail_split(run, "Unable to write", run.user_dir.path);
    run.progress.durable = size;
    write_record(run, true);
    note_published(run);
    the_host().set_creation_mask(creation_mask);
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
