// What both fuzz targets share: in-memory files and the pieces that a DOS text stream delivers,
// cut one byte at a time as a check on the piece reader's block-wise cutting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// An unnamed in-memory file holding `bytes`, positioned at its start. A fuzz target cannot go on
// without one, so a failure ends the process.
inline int memory_file(const std::string& bytes) {
    int fd = memfd_create("fuzz-input", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
        if (put <= 0)
            std::abort();
        done += static_cast<std::size_t>(put);
    }
    if (lseek(fd, 0, SEEK_SET) != 0)
        std::abort();
    return fd;
}

// The whole content of an open file.
inline std::string file_contents(int fd) {
    std::string bytes;
    char block[4096];
    for (off_t at = 0;;) {
        ssize_t got = pread(fd, block, sizeof block, at);
        if (got < 0)
            std::abort();
        if (got == 0)
            return bytes;
        bytes.append(block, static_cast<std::size_t>(got));
        at += got;
    }
}

// The data a text stream delivers: carriage returns dropped, the end at the first Ctrl-Z.
inline std::string text_data(const std::string& bytes) {
    std::string text;
    for (char c : bytes) {
        if (c == '\x1a')
            break;
        if (c != '\r')
            text += c;
    }
    return text;
}

// What text-mode writing stores: each line feed as CR LF.
inline std::string stored_text(const std::string& text) {
    std::string stored;
    for (char c : text) {
        if (c == '\n')
            stored += '\r';
        stored += c;
    }
    return stored;
}

// The pieces of `text` for a read limit of `limit`: at most limit - 1 bytes each, a piece ending
// after its line feed.
inline std::vector<std::string> pieces_of(const std::string& text, std::size_t limit) {
    std::vector<std::string> pieces;
    std::string piece;
    for (char c : text) {
        piece += c;
        if (c == '\n' || piece.size() == limit - 1) {
            pieces.push_back(piece);
            piece.clear();
        }
    }
    if (!piece.empty())
        pieces.push_back(piece);
    return pieces;
}
