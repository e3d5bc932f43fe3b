// DOS text-mode file streams. Reading drops every carriage return and ends the data at the first
// Ctrl-Z; writing stores each line feed as CR LF. Line reads deliver pieces with the limit the
// caller gives (at most limit - 1 bytes, stopping after a line feed, which stays in the piece).
// A piece is a run of bytes with a length: NUL bytes are data like any other.
// Every write, flush and close is checked; the first failure is kept in `error` and reported.
#pragma once

#include "platform/host.h"

#include <cstddef>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

enum class text_mode {
    read,          // "rt": existing file, reading
    write,         // "wt": create or truncate, writing
    update,        // "rt+": existing file, reading and writing, not created
    create_update, // "w+", for a file found missing: created, reading and writing
    append,        // "at": create if missing, every write at the end
};

// Storage whose new bytes are left as they are rather than zeroed: the read-ahead grows to a full
// chunk before every read, and zeroing it first would cost more than reading a small file.
template <typename T> struct uninitialised_storage {
    using value_type = T;
    uninitialised_storage() = default;
    template <typename U> uninitialised_storage(const uninitialised_storage<U>&) noexcept {}
    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* data, std::size_t count) noexcept { std::allocator<T>().deallocate(data, count); }
    template <typename U> void construct(U* at) noexcept { ::new (static_cast<void*>(at)) U; }
    template <typename U, typename... Args> void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
    template <typename U> bool operator==(const uninitialised_storage<U>&) const noexcept { return true; }
};

// How a written line feed is stored: as CR LF for the DOS and Windows programs that read the
// file, or as it is for the host's own programs (the mailer built for this host reads its queue
// in binary and would send a CR before the line feed as an extra line).
enum class line_ends { dos, host };

struct text_stream {
    host_file file;
    std::string path;
    text_mode mode = text_mode::read;
    line_ends written_ends = line_ends::dos;
    std::vector<char, uninitialised_storage<char>> buffer; // read-ahead or pending output
    std::size_t begin = 0;                                 // next unread byte of `buffer` when reading
    long long buffer_offset = 0;                           // where in the file `buffer` was read from
    long long write_offset = 0;                            // where pending output goes (not in append mode)
    bool writing = false;                                  // `buffer` holds output not yet sent to the file
    bool at_end = false;                                   // end of data met (end of file or Ctrl-Z)
    outcome failure;                                       // the first failure; ok while there was none
    // Where in the read-ahead the next carriage return and the next Ctrl-Z are (the buffer's size
    // when there is none): found once for many pieces, not searched for in every piece.
    bool stops_known = false; // false after every refill
    // The file's size where the reader knows it (and keeps writers out): the read that could only
    // find its end is left out. -1: read until a read finds nothing.
    long long known_size = -1;
    std::size_t next_cr = 0;
    std::size_t next_ctrl_z = 0;

    text_stream() = default;
    text_stream(const text_stream&) = delete;
    text_stream& operator=(const text_stream&) = delete;
    text_stream(text_stream&& other) noexcept;
    text_stream& operator=(text_stream&& other) noexcept;
    ~text_stream(); // closes without reporting; callers that care call close_text first
};

// Opens `path` in `mode`; false with `stream.failure` set when it cannot be opened. Only a regular
// file is opened: a directory, pipe or device is refused (not_a_file) without waiting for a
// peer. A file that is written is never reached through a symbolic link (not_a_file); one that is only
// read is, unless `links` says otherwise.
enum class symbolic_links { followed, refused };
bool open_text(text_stream& stream, const std::string& path, text_mode mode,
               symbolic_links links = symbolic_links::followed);
// Takes over an already open file (for example an unnamed file being written), at its start.
void adopt_text(text_stream& stream, host_file&& file, const std::string& path, text_mode mode);
bool is_open(const text_stream& stream);
// Whether any operation of the stream has failed (`stream.failure` says how).
inline bool has_failed(const text_stream& stream) {
    return !stream.failure;
}

// Reads the next piece into `piece` (at most limit - 1 bytes). Returns its length; 0 at the end
// of the data or on a read error (then `stream.failure` is set).
std::size_t read_piece(text_stream& stream, char* piece, std::size_t limit);
// Where the next piece begins, as a byte offset into the file (carriage returns counted).
long long text_offset(const text_stream& stream);
// Goes on reading at the byte offset `offset` of the file.
bool seek_text(text_stream& stream, long long offset);
// Reads one decimal integer the way "%d" does (white space skipped, optional sign, digits).
// False if the data does not begin, after white space, with a number. The value is reduced to
// 16 bits, as the counters are.
bool read_decimal(text_stream& stream, short& value);

// Stores each line feed written from now on as it is rather than as CR LF.
void use_host_line_ends(text_stream& stream);
// Writes bytes, each line feed stored as CR LF (or as it is, see use_host_line_ends). False once any write of
// the stream has failed.
bool write_text(text_stream& stream, std::string_view text);
// Moves to the start of the file (pending output sent first, read-ahead dropped).
bool rewind_text(text_stream& stream);
// Cuts the file at the current write position (after flushing).
bool truncate_here(text_stream& stream);
// Sends buffered output to the file.
bool flush_text(text_stream& stream);
// Flushes buffered output and the file's data to stable storage.
bool sync_text(text_stream& stream);
// Flushes and closes; false if this or any earlier operation on the stream failed.
bool close_text(text_stream& stream);
// Closes without flushing pending output (for abandoning a file that is being removed).
void discard_text(text_stream& stream);
