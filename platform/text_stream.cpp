#include "platform/text_stream.h"

#include "platform/host_io.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {

constexpr std::size_t chunk_size = 64 * 1024;
constexpr char ctrl_z = 0x1a;

bool fail(text_stream& stream) {
    if (stream.error == 0)
        stream.error = errno != 0 ? errno : EIO;
    return false;
}

// Refills the read-ahead; false at the end of the file or on an error.
bool fill(text_stream& stream) {
    if (stream.at_end || stream.error != 0)
        return false;
    if (stream.writing && !flush_text(stream))
        return false;
    stream.writing = false;
    stream.buffer.resize(chunk_size);
    stream.begin = 0;
    ssize_t got = host_read(stream.fd, stream.buffer.data(), chunk_size);
    if (got < 0) {
        stream.buffer.clear();
        return fail(stream);
    }
    stream.buffer.resize(static_cast<std::size_t>(got));
    if (got == 0) {
        stream.at_end = true;
        return false;
    }
    return true;
}

// The next byte of data with carriage returns dropped; -1 at the end of the data.
int next_byte(text_stream& stream) {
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

void push_back_byte(text_stream& stream) { --stream.begin; }

} // namespace

text_stream::text_stream(text_stream&& other) noexcept { *this = std::move(other); }

text_stream& text_stream::operator=(text_stream&& other) noexcept {
    if (this != &other) {
        discard_text(*this);
        fd = std::exchange(other.fd, -1);
        path = std::move(other.path);
        mode = other.mode;
        buffer = std::move(other.buffer);
        begin = std::exchange(other.begin, 0);
        at_end = std::exchange(other.at_end, false);
        writing = std::exchange(other.writing, false);
        error = std::exchange(other.error, 0);
    }
    return *this;
}

text_stream::~text_stream() { discard_text(*this); }

bool open_text(text_stream& stream, const std::string& path, text_mode mode) {
    discard_text(stream);
    stream = text_stream{};
    stream.path = path;
    stream.mode = mode;
    int flags = 0;
    switch (mode) {
    case text_mode::read:
        flags = O_RDONLY;
        break;
    case text_mode::write:
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
    case text_mode::update:
        flags = O_RDWR;
        break;
    case text_mode::create_update:
        flags = O_RDWR | O_CREAT | O_EXCL;
        break;
    case text_mode::append:
        flags = O_WRONLY | O_CREAT | O_APPEND;
        break;
    }
    int fd = host_open(path.c_str(), flags, 0666);
    if (fd < 0)
        return fail(stream);
    if (mode == text_mode::read || mode == text_mode::update) {
        // DOS will not open a directory as a file; the host would.
        struct stat info {};
        if (host_fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
            if (errno == 0 || S_ISDIR(info.st_mode))
                errno = EISDIR;
            fail(stream);
            ::close(fd);
            return false;
        }
    }
    stream.fd = fd;
    return true;
}

void adopt_text(text_stream& stream, int fd, const std::string& path, text_mode mode) {
    discard_text(stream);
    stream = text_stream{};
    stream.fd = fd;
    stream.path = path;
    stream.mode = mode;
}

bool is_open(const text_stream& stream) { return stream.fd >= 0; }

std::size_t read_piece(text_stream& stream, char* piece, std::size_t limit) {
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
        std::size_t i = 0;
        bool line_end = false;
        bool data_end = false;
        for (; i < take; ++i) {
            char c = from[i];
            if (c == '\r' || c == ctrl_z)
                break;
            piece[length++] = c;
            if (c == '\n') {
                ++i;
                line_end = true;
                break;
            }
        }
        stream.begin += i;
        if (line_end)
            return length;
        if (i < take) {
            char c = from[i];
            stream.begin += 1;
            if (c == ctrl_z) {
                stream.at_end = true;
                stream.buffer.clear();
                stream.begin = 0;
                data_end = true;
            }
        }
        if (data_end)
            break;
    }
    if (stream.error != 0)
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

bool write_text(text_stream& stream, std::string_view text) {
    if (stream.fd < 0 && stream.error == 0) {
        errno = EBADF;
        return fail(stream);
    }
    if (stream.error != 0)
        return false;
    if (!stream.writing) {
        // Switching from reading to writing: the write goes where the reading stopped.
        std::size_t unread = stream.buffer.size() - stream.begin;
        if (unread > 0 && host_lseek(stream.fd, -static_cast<off_t>(unread), SEEK_CUR) < 0)
            return fail(stream);
        stream.buffer.clear();
        stream.begin = 0;
        stream.writing = true;
    }
    for (char c : text) {
        if (c == '\n')
            stream.buffer.push_back('\r');
        stream.buffer.push_back(c);
    }
    if (stream.buffer.size() >= chunk_size)
        return flush_text(stream);
    return true;
}

bool rewind_text(text_stream& stream) {
    if (!flush_text(stream))
        return false;
    stream.buffer.clear();
    stream.begin = 0;
    stream.at_end = false;
    if (host_lseek(stream.fd, 0, SEEK_SET) < 0)
        return fail(stream);
    return true;
}

bool truncate_here(text_stream& stream) {
    if (!flush_text(stream))
        return false;
    off_t here = host_lseek(stream.fd, 0, SEEK_CUR);
    if (here < 0 || host_ftruncate(stream.fd, here) != 0)
        return fail(stream);
    return true;
}

bool flush_text(text_stream& stream) {
    if (stream.error != 0)
        return false;
    if (stream.fd < 0 || !stream.writing)
        return true;
    if (!stream.buffer.empty() && !host_write_all(stream.fd, stream.buffer.data(), stream.buffer.size()))
        return fail(stream);
    stream.buffer.clear();
    return true;
}

bool sync_text(text_stream& stream) {
    if (!flush_text(stream))
        return false;
    if (host_fsync(stream.fd) != 0)
        return fail(stream);
    return true;
}

bool close_text(text_stream& stream) {
    if (stream.fd < 0)
        return stream.error == 0;
    bool ok = flush_text(stream);
    int fd = std::exchange(stream.fd, -1);
    if (host_close(fd) != 0)
        ok = fail(stream);
    stream.buffer.clear();
    stream.begin = 0;
    stream.writing = false;
    return ok && stream.error == 0;
}

void discard_text(text_stream& stream) {
    if (stream.fd >= 0)
        ::close(stream.fd);
    stream.fd = -1;
    stream.buffer.clear();
    stream.begin = 0;
    stream.writing = false;
}
