// Arbitrary bytes as a KA9Q mailbox, delivered by the real splitter into a scratch Pegasus Mail tree.
// The new-mail files joined in number order must equal the mailbox with its carriage returns
// dropped and its data cut at the first Ctrl-Z (stored with CR LF line ends), with one file for
// each line that begins with "From " (and one when there is none), every file after the first
// beginning with such a line. Any crash, sanitizer report or early end of the run is a finding.
#include "fuzz/fuzz_support.h"
#include "inbound/split_mailbox.h"

#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

const std::filesystem::path& scratch_root();

void remove_scratch_root() {
    std::error_code error;
    std::filesystem::remove_all(scratch_root(), error);
}

// A scratch tree for the whole fuzzing run, on a memory file system where there is one, so that
// the splitter's flushes to stable storage cost little. It goes when the run ends normally (a
// finding keeps it, with the state that shows it).
const std::filesystem::path& scratch_root() {
    static const std::filesystem::path root = [] {
        std::string pattern = (std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp");
        pattern += "/mailbox-splitter-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        std::filesystem::create_directories(std::filesystem::path(pattern) / "PM" / "john");
        std::filesystem::create_directories(std::filesystem::path(pattern) / "MAIL");
        return std::filesystem::path(pattern);
    }();
    static const bool removed_at_exit = std::atexit(remove_scratch_root) == 0;
    (void)removed_at_exit;
    return root;
}

void clear_tree(const std::filesystem::path& root) {
    std::error_code error;
    std::filesystem::remove(root / "PM" / "SEQUENCE.SEQ", error);
    for (const auto& entry : std::filesystem::directory_iterator(root / "PM" / "john"))
        std::filesystem::remove(entry.path(), error);
    for (const auto& entry : std::filesystem::directory_iterator(root / "MAIL"))
        std::filesystem::remove(entry.path(), error);
}

std::string read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0);
    std::string bytes = file_contents(fd);
    ::close(fd);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::filesystem::path& root = scratch_root();
    clear_tree(root);
    std::string bytes(reinterpret_cast<const char*>(data), size);

    run_state state;
    state.program = "katopm";
    state.user_name = "john";
    state.pmail_dir = (root / "PM").string();
    state.mailbox_dir = (root / "MAIL").string() + "/";
    state.mailbox_path = state.mailbox_dir + "john.TXT";
    // The mailbox as the mailer leaves it: the delivery takes it, splits it and deletes it.
    int fd = ::open(state.mailbox_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0);
    check(bytes.empty() || ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    check(deliver_mail(state) == 0);
    check(std::filesystem::is_empty(root / "MAIL"));

    // A fresh counter starts at 1 and the user's directory is lower case: 1.cnm, 2.cnm, ...
    std::map<long, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(root / "PM" / "john")) {
        std::string name = entry.path().filename().string();
        check(name.size() > 4 && name.substr(name.size() - 4) == ".cnm");
        files[std::stol(name)] = read_file(entry.path());
    }
    std::string text = text_data(bytes);
    std::size_t separators = 0;
    // A separator is a line that begins "From " (its first piece is where the gateway looks).
    for (std::size_t at = 0; at < text.size();) {
        separators += text.compare(at, 5, "From ") == 0 ? 1 : 0;
        std::size_t end = text.find('\n', at);
        at = end == std::string::npos ? text.size() : end + 1;
    }
    check(files.size() == (separators == 0 ? 1 : separators));
    std::string joined;
    long expected_number = 1;
    for (const auto& [number, content] : files) {
        check(number == expected_number++);
        check(number == 1 || content.compare(0, 5, "From ") == 0);
        joined += content;
    }
    check(joined == stored_text(text));
    return 0;
}
