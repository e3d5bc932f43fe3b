#include "inbound/split_mailbox.h"

#include "common/console_log.h"
#include "common/sequence_file.h"
#include "platform/dos_path.h"
#include "platform/host_io.h"
#include "platform/publish_file.h"

#include <cerrno>
#include <vector>

namespace {

constexpr std::size_t piece_limit = 86; // pieces of at most 85 bytes

struct inbound_run {
    explicit inbound_run(run_state& run_state_) : state(run_state_) {}
    run_state& state;
    open_directory user_dir;
    bool lower_case = false;
    name_index user_names;
    text_stream counter;
    // Numbers of this run's new-mail files, taken back on a failure: two bytes a file, the names
    // formed again only when needed.
    std::vector<short> published;
    pending_file current;
    text_stream out;
};

std::string mail_name(const inbound_run& run, short number) {
    std::string name = numbered_name(number, ".CNM");
    return run.lower_case ? lower_case(name) : name;
}

// The number the next new-mail file will get: the first whose N.CNM does not exist yet.
short free_number(const inbound_run& run) {
    short number = run.state.sequence;
    for (int tries = 0; tries < 65536 && index_holds(run.user_names, numbered_name(number, ".CNM")); ++tries)
        number = next_sequence(number);
    return number;
}

std::string next_mail_path(const inbound_run& run) {
    return run.user_dir.path + mail_name(run, free_number(run));
}

// All or nothing: what this run published goes again, so the next run, which splits the whole
// mailbox anew, delivers every message exactly once.
[[noreturn]] void fail_split(inbound_run& run, const char* what, const std::string& path) {
    discard_text(run.out);
    run.current.fd = -1;
    abandon_file(run.user_dir, run.current);
    for (short number : run.published) {
        std::string name = mail_name(run, number);
        if (host_unlinkat(run.user_dir.fd, name.c_str()) != 0) {
            report_line(run.state, "Unable to remove " + run.user_dir.path + name);
        }
    }
    console_print(run.state, "%s %s\n\r", what, path.c_str());
    log_print(run.state, "%s %s\n\r", what, path.c_str());
    end_run(run.state, status_output_failed);
}

void begin_mail_file(inbound_run& run) {
    if (!begin_file(run.user_dir, run.current))
        fail_split(run, "Unable to open", next_mail_path(run));
    adopt_text(run.out, run.current.fd, run.user_dir.path + ".new", text_mode::write);
}

// Gives the complete file its number: the next one under which no new-mail file exists.
void publish_mail_file(inbound_run& run) {
    if (!flush_text(run.out))
        fail_split(run, "Unable to write", next_mail_path(run));
    for (;;) {
        short number = free_number(run);
        std::string name = mail_name(run, number);
        if (index_holds(run.user_names, name)) {
            errno = EEXIST; // every number has its new-mail file: nothing may be replaced
            fail_split(run, "Unable to write", run.user_dir.path + name);
        }
        if (publish_file(run.user_dir, run.current, name)) {
            run.published.push_back(number);
            index_add(run.user_names, name);
            run.state.sequence = next_sequence(number);
            break;
        }
        if (errno != EEXIST)
            fail_split(run, "Unable to write", run.user_dir.path + name);
        index_add(run.user_names, name); // appeared since the directory was listed
    }
    run.current.fd = -1;
    if (!close_text(run.out))
        fail_split(run, "Unable to write", run.user_dir.path + mail_name(run, run.published.back()));
}

} // namespace

bool is_separator_line(std::string_view piece) {
    return piece.substr(0, 5) == "From ";
}

bool split_mailbox(run_state& state, text_stream& mailbox) {
    inbound_run run(state);
    std::string pmail = resolve_path(state.pmail_dir);
    std::string counter_path = pmail + "/" + new_file_name(pmail, "SEQUENCE.SEQ");
    open_sequence_file(state, counter_path, run.counter);

    std::string user_path = resolve_path(pmail + "/" + state.user_name);
    if (!open_directory_at(run.user_dir, user_path, ".katopm-")) {
        fail_split(run, "Unable to open", run.user_dir.path + numbered_name(state.sequence, ".CNM"));
    }
    run.lower_case = directory_is_lower_case(user_path);
    if (!index_directory(run.user_dir.path, run.user_names))
        fail_split(run, "Unable to open", next_mail_path(run));

    begin_mail_file(run);
    bool from_seen = false;
    bool line_start = true; // the mailer quotes "From " at line starts only: a long line's rest is data
    char piece[piece_limit];
    for (;;) {
        std::size_t length = read_piece(mailbox, piece, piece_limit);
        if (length == 0)
            break;
        std::string_view read(piece, length);
        bool begins_line = line_start;
        line_start = read.back() == '\n';
        if (begins_line && is_separator_line(read)) {
            log_write(state, read);
            if (from_seen) {
                publish_mail_file(run);
                begin_mail_file(run);
            }
            from_seen = true;
        }
        if (!write_text(run.out, read))
            fail_split(run, "Unable to write", next_mail_path(run));
    }
    if (mailbox.error != 0)
        fail_split(run, "Unable to read", mailbox.path);
    publish_mail_file(run);
    if (!sync_directory(run.user_dir))
        fail_split(run, "Unable to write", run.user_dir.path);
    for (short number : run.published)
        note_delivered(state, run.user_dir.path + mail_name(run, number));
    return save_sequence(state, run.counter);
}
