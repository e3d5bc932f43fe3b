#include "platform/text_stream.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t chunk_size = 64 * 1024;
constexpr char ctrl_z = 0x1a;

// Keeps the first failure; false, for the caller to return.
bool fail(text_stream& stream, const outcome& why) {
    if (!has_failed(stream))
        stream.failure = why ? outcome{outcome_kind::failed} : why;
    return false;
}

// Output not yet sent goes to the file before the stream reads again, so that it is never handed
// back as read data.
bool start_reading(text_stream& stream) {
    if (!stream.writing)
        return true;
    if (!flush_text(stream))
        return false;
    stream.writing = false;
    stream.buffer.clear();
    stream.begin = 0;
    stream.buffer_offset = stream.write_offset;
    stream.stops_known = false;
    return true;
}

// Refills the read-ahead; false at the end of the file or on an error.
bool fill(text_stream& stream) {
    if (stream.at_end || has_failed(stream))
        return false;
    if (!start_reading(stream))
        return false;
    stream.buffer_offset += static_cast<long long>(stream.buffer.size());
    if (stream.known_size >= 0 && stream.buffer_offset >= stream.known_size) {
        stream.buffer.clear();
        stream.begin = 0;
        stream.stops_known = false;
        stream.at_end = true;
        return false;
    }
    stream.buffer.resize(chunk_size);
    stream.begin = 0;
    std::size_t got = 0;
    outcome read = the_host().read(stream.file, stream.buffer.data(), chunk_size, stream.buffer_offset, got);
    if (!read) {
        stream.buffer.clear();
        return fail(stream, read);
    }
    stream.buffer.resize(got);
    stream.stops_known = false;
    if (got == 0) {
        stream.at_end = true;
        return false;
    }
    return true;
}

// The next byte of data with carriage returns dropped; -1 at the end of the data.
int next_byte(text_stream& stream) {
    if (!start_reading(stream))
        return -1;
    for (;;) {
        if (stream.begin == stream.buffer.size() && !fill(stream))
            return -1;
        char c = stream.buffer[stream.begin++];
        if (c == '\r')
            continue;
        if (c == ctrl_z) {
            stream.at_end = true;
            stream.buffer.clear();
            stream.begin = 0;
            return -1;
        }
        return static_cast<unsigned char>(c);
    }
}

void push_back_byte(text_stream& stream) {
    --stream.begin;
}

// The read-ahead offset of the first `wanted` byte at or after `from`, or the buffer's size.
std::size_t find_from(const text_stream& stream, std::size_t from, char wanted) {
    const char* data = stream.buffer.data();
    const auto* found =
        static_cast<const char*>(std::memchr(data + from, wanted, stream.buffer.size() - from));
    return found != nullptr ? static_cast<std::size_t>(found - data) : stream.buffer.size();
}

// Brings `next_cr` and `next_ctrl_z` up to the current read position.
void update_stops(text_stream& stream) {
    if (!stream.stops_known) {
        stream.next_cr = find_from(stream, stream.begin, '\r');
        stream.next_ctrl_z = find_from(stream, stream.begin, ctrl_z);
        stream.stops_known = true;
    } else if (stream.next_cr < stream.begin) {
        stream.next_cr = find_from(stream, stream.begin, '\r');
    }
}

// A stream opened anew keeps its buffer's storage: a run that writes thousands of files through
// one stream then allocates it once, not once a file.
void reset_keeping_buffer(text_stream& stream) {
    auto storage = std::move(stream.buffer);
    storage.clear();
    stream = text_stream{};
    stream.buffer = std::move(storage);
}

} // namespace

text_stream::text_stream(text_stream&& other) noexcept {
    *this = std::move(other);
}

text_stream& text_stream::operator=(text_stream&& other) noexcept {
    if (this != &other) {
        discard_text(*this);
        file = std::move(other.file);
        path = std::move(other.path);
        mode = other.mode;
        written_ends = other.written_ends;
        buffer = std::move(other.buffer);
        begin = std::exchange(other.begin, 0);
        buffer_offset = std::exchange(other.buffer_offset, 0);
        write_offset = std::exchange(other.write_offset, 0);
        at_end = std::exchange(other.at_end, false);
        writing = std::exchange(other.writing, false);
        failure = std::exchange(other.failure, outcome{});
        stops_known = std::exchange(other.stops_known, false);
        next_cr = other.next_cr;
        next_ctrl_z = other.next_ctrl_z;
        known_size = std::exchange(other.known_size, -1);
    }
    return *this;
}

text_stream::~text_stream() {
    discard_text(*this);
}

bool open_text(text_stream& stream, const std::string& path, text_mode mode, symbolic_links links) {
    discard_text(stream);
    reset_keeping_buffer(stream);
    stream.path = path;
    stream.mode = mode;
    // Not through a link planted where a file we write belongs; and no wait for the other end of
    // a pipe put in place of a file: DOS opens files only.
    host& h = the_host();
    outcome opened;
    switch (mode) {
    case text_mode::read:
        opened = h.open_read(path, stream.file, read_share::any, links == symbolic_links::followed);
        break;
    case text_mode::write:
        opened = h.open_write(path, stream.file, write_open::fresh, 0666);
        break;
    case text_mode::update:
        opened = h.open_write(path, stream.file, write_open::existing, 0666);
        break;
    case text_mode::create_update:
        opened = h.open_write(path, stream.file, write_open::create, 0666);
        break;
    case text_mode::append:
        opened = h.open_write(path, stream.file, write_open::append, 0666);
        break;
    }
    if (!opened)
        return fail(stream, opened);
    return true;
}

void adopt_text(text_stream& stream, host_file&& file, const std::string& path, text_mode mode) {
    discard_text(stream);
    reset_keeping_buffer(stream);
    stream.file = std::move(file);
    stream.path = path;
    stream.mode = mode;
}

bool is_open(const text_stream& stream) {
    return static_cast<bool>(stream.file);
}

std::size_t read_piece(text_stream& stream, char* piece, std::size_t limit) {
    if (!start_reading(stream))
        return 0;
    std::size_t length = 0;
    while (length + 1 < limit) {
        if (stream.begin == stream.buffer.size()) {
            if (!fill(stream))
                break;
        }
        // Copy straight from the read-ahead up to the next byte that needs a decision.
        const char* from = stream.buffer.data() + stream.begin;
        std::size_t available = stream.buffer.size() - stream.begin;
        std::size_t room = limit - 1 - length;
        std::size_t take = available < room ? available : room;
        // The span ends after the line feed, if the piece reaches one; a carriage return or a
        // Ctrl-Z inside it stops the copy first. Searching whole spans beats a test per byte, and
        // where the next carriage return and Ctrl-Z are is known for many pieces at once.
        const auto* line_feed = static_cast<const char*>(std::memchr(from, '\n', take));
        std::size_t span = line_feed != nullptr ? static_cast<std::size_t>(line_feed - from) + 1 : take;
        update_stops(stream);
        std::size_t stop = std::min({span, stream.next_cr - stream.begin, stream.next_ctrl_z - stream.begin});
        std::memcpy(piece + length, from, stop);
        length += stop;
        stream.begin += stop;
        if (stop == span) {
            if (line_feed != nullptr)
                return length;
            continue;
        }
        stream.begin += 1; // the carriage return or Ctrl-Z is not data
        if (from[stop] == ctrl_z) {
            stream.at_end = true;
            stream.buffer.clear();
            stream.begin = 0;
            break;
        }
    }
    if (has_failed(stream))
        return 0; // a read error loses nothing silently: the caller sees no more data and the error
    return length;
}

bool read_decimal(text_stream& stream, short& value) {
    int c = next_byte(stream);
    while (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f')
        c = next_byte(stream);
    bool negative = false;
    if (c == '-' || c == '+') {
        negative = c == '-';
        c = next_byte(stream);
    }
    if (c < '0' || c > '9') {
        if (c >= 0)
            push_back_byte(stream);
        return false;
    }
    // Reduced modulo 2^16 digit by digit, so any length of number comes out as its 16-bit value.
    unsigned reduced = 0;
    while (c >= '0' && c <= '9') {
        reduced = (reduced * 10u + static_cast<unsigned>(c - '0')) & 0xffffu;
        c = next_byte(stream);
    }
    if (c >= 0)
        push_back_byte(stream);
    if (negative)
        reduced = (0x10000u - reduced) & 0xffffu;
    value = static_cast<short>(reduced >= 0x8000u ? static_cast<int>(reduced) - 0x10000
                                                  : static_cast<int>(reduced));
    return true;
}

void use_host_line_ends(text_stream& stream) {
    stream.written_ends = line_ends::host;
}

bool write_text(text_stream& stream, std::string_view text) {
    if (!stream.file && !has_failed(stream))
        return fail(stream, outcome{outcome_kind::failed});
    if (has_failed(stream))
        return false;
    if (!stream.writing) {
        // Switching from reading to writing: the write goes where the reading stopped.
        stream.write_offset = text_offset(stream);
        stream.buffer.clear();
        stream.begin = 0;
        stream.writing = true;
    }
    // What is pending goes first where this text would take the buffer past a chunk: a long stream
    // (the run log) keeps about a chunk of storage, not twice that and the chunk it grew from.
    std::size_t most = stream.written_ends == line_ends::host ? text.size() : 2 * text.size();
    if (!stream.buffer.empty() && stream.buffer.size() + most > chunk_size && !flush_text(stream))
        return false;
    if (stream.written_ends == line_ends::host) {
        // Copied in one go: the buffer's new bytes are not constructed one by one.
        std::size_t pending = stream.buffer.size();
        stream.buffer.resize(pending + text.size());
        if (!text.empty())
            std::memcpy(stream.buffer.data() + pending, text.data(), text.size());
        if (stream.buffer.size() >= chunk_size)
            return flush_text(stream);
        return true;
    }
    // Room for the worst case (every byte a line feed), then whole runs between line feeds copied
    // at once: the text is mostly line content. The buffer's new bytes are not zeroed first.
    std::size_t pending = stream.buffer.size();
    stream.buffer.resize(pending + 2 * text.size());
    char* to = stream.buffer.data() + pending;
    const char* rest = text.data();
    const char* end = rest + text.size();
    while (rest < end) {
        const char* line_feed =
            static_cast<const char*>(std::memchr(rest, '\n', static_cast<std::size_t>(end - rest)));
        std::size_t run = static_cast<std::size_t>((line_feed != nullptr ? line_feed : end) - rest);
        std::memcpy(to, rest, run);
        to += run;
        if (line_feed == nullptr)
            break;
        *to++ = '\r';
        *to++ = '\n';
        rest = line_feed + 1;
    }
    stream.buffer.resize(static_cast<std::size_t>(to - stream.buffer.data()));
    if (stream.buffer.size() >= chunk_size)
        return flush_text(stream);
    return true;
}

long long text_offset(const text_stream& stream) {
    return stream.buffer_offset + static_cast<long long>(stream.begin);
}

bool seek_text(text_stream& stream, long long offset) {
    if (!flush_text(stream))
        return false;
    stream.buffer.clear();
    stream.begin = 0;
    stream.buffer_offset = offset;
    stream.write_offset = offset;
    stream.at_end = false;
    stream.stops_known = false;
    return true;
}

bool rewind_text(text_stream& stream) {
    if (!flush_text(stream))
        return false;
    stream.buffer.clear();
    stream.begin = 0;
    stream.buffer_offset = 0;
    stream.write_offset = 0;
    stream.at_end = false;
    return true;
}

bool truncate_here(text_stream& stream) {
    if (!flush_text(stream))
        return false;
    long long here = stream.writing ? stream.write_offset : text_offset(stream);
    outcome cut = the_host().truncate(stream.file, here);
    return cut ? true : fail(stream, cut);
}

bool flush_text(text_stream& stream) {
    if (has_failed(stream))
        return false;
    if (!stream.file || !stream.writing)
        return true;
    if (!stream.buffer.empty()) {
        // Appended output goes at the end, wherever that is by now (another run's lines).
        bool appending = stream.mode == text_mode::append;
        outcome put = the_host().write(stream.file, stream.buffer.data(), stream.buffer.size(),
                                       appending ? -1 : stream.write_offset);
        if (!put)
            return fail(stream, put);
        stream.write_offset += static_cast<long long>(stream.buffer.size());
    }
    stream.buffer.clear();
    return true;
}

bool sync_text(text_stream& stream) {
    if (!flush_text(stream))
        return false;
    outcome flushed = the_host().flush(stream.file);
    return flushed ? true : fail(stream, flushed);
}

bool close_text(text_stream& stream) {
    if (!stream.file)
        return !has_failed(stream);
    bool ok = flush_text(stream);
    outcome closed = the_host().close(stream.file);
    if (!closed)
        ok = fail(stream, closed);
    stream.buffer.clear();
    stream.begin = 0;
    stream.writing = false;
    return ok && !has_failed(stream);
}

void discard_text(text_stream& stream) {
    the_host().close(stream.file); // nothing written is kept: its outcome does not matter
    stream.buffer.clear();
    stream.begin = 0;
    stream.writing = false;
}
