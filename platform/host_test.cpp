// The contract of the host seam, held against the host built in (POSIX, or Windows and Wine):
// what the gateways count on when they create, publish, replace, lock and read files. Another
// process, where one is needed, is tests/host_test_child.
#include "platform/host.h"
#include "tests/tree_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// child runs with the same environment as the test.
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

// In C++20 u8string yields char8_t, so the bytes are copied one by one into a plain string. The
// way back, wherever a path is built from such a string, goes through std::u8string too, because
// on Windows a path built from plain char is read in the active code page and not as UTF-8.
std::string utf8_of(const fs::path& path) {
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The directory this test program was started from, where the child program is built too.
fs::path program_directory() {
#ifdef _WIN32
    // 32768 characters is about the longest path Windows handles, so the name is not cut short.
    // The call returns the length without the ending null, and the buffer is shrunk to that before
    // the file name is taken off.
    std::wstring name(32768, L'\0');
    DWORD got = GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    name.resize(got);
    return fs::path(name).parent_path();
#else
    // The link in /proc leads to the executable itself, so the result depends neither on the
    // current directory nor on how the program was called.
    return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

#ifdef _WIN32
#endif

// A running tests/host_test_child, ended (killed) when it goes out of scope.
struct child_process {
    // Stays 0 when the child could not be started, which is what started() tests. It keeps its
    // value after the child has ended, so a test can still ask about that process id.
    long pid = 0;
#ifdef _WIN32
    HANDLE process = nullptr;
#endif
    // Set once the exit status has been collected. From then on the handle is closed, or the
    // process id given back to the system, so has_ended() and end() return early and touch
    // neither.
    bool ended = false;
    // The exit code, valid only once has_ended() has returned true for a started child. Until then
    // -1, so a failed wait that reports -1 means that the time ran out or the child never started.
    int status = -1;

    explicit child_process(const std::vector<std::string>& args) {
#ifdef _WIN32
        fs::path program = program_directory() / "host_test_child.exe";
        std::wstring command;
        // The command line repeats the program as its first argument, because a C program expects
        // its own name in argv[0]. CreateProcessW may write into this buffer, hence the modifiable
        // string.
        append_argument(command, program.wstring());
        for (const std::string& arg : args)
            append_argument(command, fs::path(std::u8string(arg.begin(), arg.end())).wstring());
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                           nullptr, &startup, &info)) {
            // Only the process handle is needed to wait for the child and to end it. The handle of
            // its first thread would otherwise stay open as long as the test program runs.
            CloseHandle(info.hThread);
            process = info.hProcess;
            pid = static_cast<long>(info.dwProcessId);
        }
#else
        std::string program = (program_directory() / "host_test_child").string();
        // The argument list holds bare pointers into these strings, so all of them are in place
        // before the first pointer is taken. Adding one later could move the strings and leave the
        // pointers dangling.
        std::vector<std::string> texts{program};
        texts.insert(texts.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& text : texts)
            argv.push_back(text.data());
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        pid_t spawned = 0;
        // posix_spawn returns an error number and 0 for success. On failure pid stays 0, and the
        // tests see it through started().
        if (posix_spawn(&spawned, program.c_str(), nullptr, nullptr, argv.data(), environ) == 0)
            pid = spawned;
#endif
    }
    // A copy would share the process, and both destructors would end it and collect its status.
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    ~child_process() {
        end();
    }

    bool started() const {
        return pid > 0;
    }

    // Whether it has ended by itself (without waiting).
    bool has_ended() {
        // A child that never started counts as ended, so loops that wait for the end stop at once
        // and do not wait for nothing.
        if (ended || !started())
            return true;
#ifdef _WIN32
        // A timeout of 0 only asks for the state and returns at once.
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0)
            return false;
        DWORD code = 0;
        GetExitCodeProcess(process, &code);
        status = static_cast<int>(code);
        CloseHandle(process);
#else
        int raw = 0;
        // With WNOHANG waitpid returns 0 while the child still runs. When it returns the id, it
        // has also collected the child, and the same id must not be waited for again.
        if (waitpid(static_cast<pid_t>(pid), &raw, WNOHANG) != static_cast<pid_t>(pid))
            return false;
        // A child ended by a signal gets 128 plus the signal number, as shells report it. SIGKILL
        // is 9, which gives 137, the same code that end() passes to TerminateProcess on Windows.
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
#endif
        ended = true;
        return true;
    }

    // Ends it as a crash would, with nothing of its own run, and waits until it has gone.
    void end() {
        if (ended || !started())
            return;
#ifdef _WIN32
        TerminateProcess(process, 137);
        WaitForSingleObject(process, INFINITE);
#else
        kill(static_cast<pid_t>(pid), SIGKILL);
#endif
        // Sending the signal does not wait for the end, and on POSIX a killed child remains in the
        // process table until its status is collected. This loop does both, so the process id is
        // free when end() returns.
        while (!has_ended())
            the_host().pause(5);
    }

    // Waits until the file `ready` appears (it holds what it was asked to hold).
    bool wait_ready(const std::string& ready) {
        // Polls every 10 ms, up to 3000 times, so it gives up after some 30 seconds. A file left
        // from an earlier child would satisfy it at once, which is why each child needs a name
        // that does not exist yet.
        for (int waited = 0; waited < 30000; waited += 10) {
            file_identity found{};
            // The file is looked for before the child's end is checked, so a child that makes the
            // file and then ends at once still counts as ready unless it does both between the two
            // checks.
            if (the_host().identify_path(ready, found, false))
                return true;
            if (has_ended())
                return false;
            the_host().pause(10);
        }
        return false;
    }
};

// Reads from offset 0 with explicit offsets until a read gives no bytes. A read that fails ends it
// in the same way, with what was read so far, so a comparison with the expected content fails and
// no error is reported.
std::string read_all(const host_file& file) {
    std::string content;
    char buffer[4096];
    for (long long at = 0;;) {
        std::size_t got = 0;
        if (!the_host().read(file, buffer, sizeof buffer, at, got) || got == 0)
            return content;
        // A read may give less than the buffer holds, so only the bytes it reports are taken and
        // the next offset moves on by that number.
        content.append(buffer, got);
        at += static_cast<long long>(got);
    }
}

struct host_contract : ::testing::Test {
    host& h = the_host();
    // Tests build full paths by plain concatenation, such as root + "sub", and that only works
    // with the separator in place.
    std::string root; // with a separator at its end
    // Held open for the whole test. Calls that take dir name files relative to it, while calls
    // that take root + name go by the full path, and the tests use both routes to the same files.
    open_directory dir;

    void SetUp() override {
        // Counts the tests run in this process, and the process id keeps runs at the same time
        // apart. The third test of process 1234 gets host-test-1234-3.
        static int serial = 0;
        fs::path made = fs::temp_directory_path() /
                        ("host-test-" + std::to_string(h.process_id()) + "-" + std::to_string(++serial));
        fs::create_directories(made);
        root = as_directory(utf8_of(made));
        // A fatal failure here makes GoogleTest skip the test body, so the tests may count on an
        // open directory.
        ASSERT_TRUE(h.open_dir(root, dir));
        // Lets a test recognise a temporary file by its name, as the publish test does when it
        // lists the directory before publishing.
        dir.temp_prefix = ".test-";
    }

    void TearDown() override {
        // Closed before the tree is removed, since an open handle can keep Windows from deleting
        // the directory.
        close_file(dir.file);
        // With an error code remove_all reports a failure there and throws no file system error,
        // so a tree that cannot be removed does not fail the test.
        std::error_code ignored;
        fs::remove_all(fs::path(std::u8string(root.begin(), root.end())), ignored);
    }

    // Works only for a name that is still free, as create_new refuses a taken one. A failed ASSERT
    // leaves just this function: it marks the test as failed, but the caller goes on.
    void write_file(const std::string& name, const std::string& content) {
        host_file file;
        ASSERT_TRUE(h.create_new(dir, name, 0600, file)) << name;
        ASSERT_TRUE(h.write(file, content.data(), content.size(), 0));
        ASSERT_TRUE(close_file(file));
    }

    std::string content_of(const std::string& name) {
        host_file file;
        // A failure comes back as its description in angle brackets. A missing file is thus never
        // mistaken for an empty one, and the failed comparison prints the reason.
        outcome got = h.open_read_in(dir, name, file, read_share::any, false);
        return got ? read_all(file) : "<" + describe(got) + ">";
    }

    std::vector<std::string> names() {
        std::vector<dir_entry> entries;
        EXPECT_TRUE(h.list(root, entries));
        std::vector<std::string> listed;
        for (const dir_entry& entry : entries)
            listed.push_back(entry.name);
        // The order of a directory listing is up to the file system, so it is sorted to compare
        // with a fixed list.
        std::sort(listed.begin(), listed.end());
        return listed;
    }

    // Whether the file system takes two spellings of a name for one file.
    bool folds_case() {
        file_identity upper{};
        file_identity lower{};
        host_file probe;
        EXPECT_TRUE(h.create_new(dir, "Probe", 0600, probe));
        close_file(probe);
        // Where case counts, looking up "PROBE" fails and the answer is false. Where it does not,
        // both spellings must lead to the same file, not just to some file.
        bool folds = h.identify_in(dir, "PROBE", upper) && h.identify_in(dir, "Probe", lower) &&
                     same_file(upper, lower);
        // Removed again so that tests which compare the whole directory listing do not find it.
        EXPECT_TRUE(h.remove(dir, "Probe"));
        return folds;
    }
};

TEST_F(host_contract, create_new_refuses_a_name_that_is_taken_in_any_letter_case_the_disk_folds) {
    bool folds = folds_case();
#ifdef _WIN32
    EXPECT_TRUE(folds) << "NTFS, and Wine on any disk, fold letter case";
#endif
    write_file("1.CNM", "first");
    host_file again;
    EXPECT_EQ(h.create_new(dir, "1.CNM", 0600, again), outcome_kind::exists);
    // Where case counts, "1.cnm" is a second file and is created. Where it is folded, the name is
    // already taken by "1.CNM". In both cases the content of the first file must be left alone,
    // which the last line checks.
    outcome other_case = h.create_new(dir, "1.cnm", 0600, again);
    EXPECT_EQ(other_case, folds ? outcome_kind::exists : outcome_kind::ok);
    close_file(again);
    EXPECT_EQ(content_of("1.CNM"), "first");
}

TEST_F(host_contract, publish_names_the_whole_file_and_never_replaces_another) {
    bool folds = folds_case();
    write_file("2.CNM", "old");
    pending_file pending;
    ASSERT_TRUE(h.begin_file(dir, pending, 0600));
    ASSERT_TRUE(h.write(pending.file, "new", 3, 0));
    ASSERT_TRUE(h.flush(pending.file));
    // A refused publish does not use up the pending file: the same one is offered again under
    // other names below and finally becomes 3.CNM.
    EXPECT_EQ(h.publish(dir, pending, pending.file, "2.CNM"), outcome_kind::exists);
    if (folds) {
        EXPECT_EQ(h.publish(dir, pending, pending.file, "2.cnm"), outcome_kind::exists);
    }
    EXPECT_EQ(content_of("2.CNM"), "old");
    // Before it is published, no reader sees the file under a name of its own.
    for (const std::string& name : names())
        EXPECT_TRUE(name == "2.CNM" || name.rfind(dir.temp_prefix, 0) == 0) << name;

    ASSERT_TRUE(h.publish(dir, pending, pending.file, "3.CNM"));
    EXPECT_TRUE(close_file(pending.file));
    EXPECT_EQ(content_of("3.CNM"), "new");
    // Exactly two entries also shows that publishing left no temporary name beside the final one.
    EXPECT_EQ(names(), (std::vector<std::string>{"2.CNM", "3.CNM"}));

    // One abandoned leaves nothing behind.
    pending_file dropped;
    ASSERT_TRUE(h.begin_file(dir, dropped, 0600));
    ASSERT_TRUE(h.write(dropped.file, "x", 1, 0));
    h.abandon(dir, dropped);
    EXPECT_EQ(names(), (std::vector<std::string>{"2.CNM", "3.CNM"}));
}

TEST_F(host_contract, replace_small_file_puts_new_content_in_place_at_once) {
    write_file("counter", "old");
    {
        // Opened before the replacement, so it holds the old file while the name passes to the new
        // one.
        host_file reader;
        ASSERT_TRUE(h.open_read_in(dir, "counter", reader, read_share::any, false));
        outcome replaced = h.replace_small_file(dir, "counter", "new content", 0600, second_names::refused);
#ifdef _WIN32
        // Windows replaces no open file: busy while the reader has it, and nothing written.
        if (!replaced) {
            EXPECT_EQ(replaced, outcome_kind::busy) << describe(replaced);
            EXPECT_EQ(content_of("counter"), "old");
            EXPECT_EQ(read_all(reader), "old");
            close_file(reader);
            // Tried again once the reader is closed. Both answers are accepted on Windows for the
            // first try, but busy has to mean that the old content is untouched.
            replaced = h.replace_small_file(dir, "counter", "new content", 0600, second_names::refused);
        }
#endif
        ASSERT_TRUE(replaced) << describe(replaced);
        // A reader that had it open keeps the old file: replaced, never written over.
        if (reader) {
            EXPECT_EQ(read_all(reader), "old");
        }
    }
    EXPECT_EQ(content_of("counter"), "new content");
    // A new one is made whole too, and no temporary is left.
    ASSERT_TRUE(h.replace_small_file(dir, "fresh", "1", 0600, second_names::refused));
    EXPECT_EQ(content_of("fresh"), "1");
    EXPECT_EQ(names(), (std::vector<std::string>{"counter", "fresh"}));
}

TEST_F(host_contract, replace_small_file_is_seen_old_or_new_by_a_reader_meanwhile) {
    // Both contents have the same length and one letter each, so a mix of the two, a shortened
    // file or an empty one equals neither and is counted as torn.
    const std::string a(3000, 'a');
    const std::string b(3000, 'b');
    ASSERT_TRUE(h.replace_small_file(dir, "counter", a, 0600, second_names::refused));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done) {
            host_file file;
            outcome got = h.open_read_in(dir, "counter", file, read_share::any, false);
            // A failed open yields its description, which equals neither content. A moment in
            // which the name is missing therefore counts as torn as well.
            std::string seen = got ? read_all(file) : describe(got);
            if (seen != a && seen != b)
                ++torn;
            ++reads;
            close_file(file);
            h.pause(1); // room for the writer where an open file cannot be replaced
        }
    });
    int replaced = 0;
    for (int i = 0; i < 200; ++i) {
        // The file starts out as a, so even rounds write b and odd rounds a. When no round is
        // skipped, each replacement really changes the content.
        outcome got = h.replace_small_file(dir, "counter", i % 2 == 0 ? b : a, 0600, second_names::refused);
#ifdef _WIN32
        if (got == outcome_kind::busy)
            continue; // the reader had it open throughout
#endif
        // Not an ASSERT, because leaving the test while the reader thread is still joinable would
        // end the whole program through std::terminate.
        EXPECT_TRUE(got) << i << ": " << describe(got);
        replaced += got ? 1 : 0;
    }
    // Set before the join, since the reader loops until it sees it.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    // Rounds that found the file busy are not counted, so this demands that more than half of the
    // 200 went through. Together with the check on reads it keeps the test from passing when the
    // two sides hardly ran.
    EXPECT_GT(replaced, 100);
    EXPECT_GT(reads, 0);
}

TEST_F(host_contract, replace_small_file_never_writes_through_a_second_name) {
    write_file("counter", "old");
    std::error_code linked;
    // Gives the file a second name, so both names lead to the same content and a write in place
    // through one would show through the other.
    fs::create_hard_link(fs::path(std::u8string(root.begin(), root.end())) / "counter",
                         fs::path(std::u8string(root.begin(), root.end())) / "other", linked);
    if (linked)
        GTEST_SKIP() << "no hard links on this file system: " << linked.message();
    EXPECT_EQ(h.replace_small_file(dir, "counter", "new", 0600, second_names::refused), outcome_kind::failed);
    EXPECT_EQ(content_of("counter"), "old");
    EXPECT_EQ(content_of("other"), "old");
    // With this mode only the name "counter" moves to a new file. "other" keeps the old one, which
    // shows that the link was cut and not written through.
    ASSERT_TRUE(h.replace_small_file(dir, "counter", "new", 0600, second_names::replaced));
    EXPECT_EQ(content_of("counter"), "new");
    EXPECT_EQ(content_of("other"), "old");
}

TEST_F(host_contract, remove_and_the_outcomes_of_missing_files) {
    write_file("gone", "x");
    EXPECT_TRUE(h.remove(dir, "gone"));
    host_file file;
    EXPECT_EQ(h.open_read_in(dir, "gone", file, read_share::any, false), outcome_kind::missing);
    EXPECT_EQ(h.remove(dir, "gone"), outcome_kind::missing);
    // A missing directory on the way gives the same outcome as a missing file in a directory that
    // exists.
    EXPECT_EQ(h.open_read(root + "no-dir/x", file, read_share::any, true), outcome_kind::missing);
    open_directory absent;
    EXPECT_EQ(h.open_dir(root + "no-dir", absent), outcome_kind::missing);
    std::vector<dir_entry> entries;
    EXPECT_EQ(h.list(root + "no-dir", entries), outcome_kind::missing);
    EXPECT_FALSE(describe(h.remove(dir, "gone")).empty());
}

TEST_F(host_contract, only_regular_files_open_for_reading_and_writing) {
    ASSERT_TRUE(h.make_directory(root + "sub", 0700));
    EXPECT_EQ(h.make_directory(root + "sub", 0700), outcome_kind::exists);
    host_file file;
    EXPECT_EQ(h.open_read(root + "sub", file, read_share::any, true), outcome_kind::not_a_file);
    EXPECT_EQ(h.open_read_in(dir, "sub", file, read_share::no_writer, false), outcome_kind::not_a_file);
    EXPECT_EQ(h.open_write(root + "sub", file, write_open::existing, 0600), outcome_kind::not_a_file);
    EXPECT_EQ(h.open_write(root + "sub", file, write_open::append, 0600), outcome_kind::not_a_file);
    // None of the refused opens may leave a handle behind in the caller's object.
    EXPECT_FALSE(file);
}

TEST_F(host_contract, open_write_cuts_a_fresh_file_and_creates_only_a_new_one) {
    write_file("a", "old content");
    host_file file;
    ASSERT_TRUE(h.open_write(root + "a", file, write_open::fresh, 0600));
    // An offset of -1 names no place in the file. Here the byte lands at the start of the emptied
    // file, and with handles opened to append it lands at the end. Had the file not been cut, the
    // result would be "xld content".
    ASSERT_TRUE(h.write(file, "x", 1, -1));
    ASSERT_TRUE(close_file(file));
    EXPECT_EQ(content_of("a"), "x");
    EXPECT_EQ(h.open_write(root + "a", file, write_open::create, 0600), outcome_kind::exists);
    EXPECT_EQ(content_of("a"), "x");
    // Must come before the create below: had this open made the file, the create would find the
    // name taken.
    EXPECT_EQ(h.open_write(root + "b", file, write_open::existing, 0600), outcome_kind::missing);
    ASSERT_TRUE(h.open_write(root + "b", file, write_open::create, 0600));
    ASSERT_TRUE(h.write(file, "bb", 2, 0));
    ASSERT_TRUE(close_file(file));
    ASSERT_TRUE(h.open_write(root + "c", file, write_open::fresh, 0600)) << "made where missing";
    ASSERT_TRUE(close_file(file));
    // In place: the rest of the file stays.
    ASSERT_TRUE(h.open_write(root + "b", file, write_open::existing, 0600));
    // One byte at offset 1 turns "bb" into "bB", so this mode neither cuts the file nor moves the
    // rest.
    ASSERT_TRUE(h.write(file, "B", 1, 1));
    ASSERT_TRUE(close_file(file));
    EXPECT_EQ(content_of("b"), "bB");
    EXPECT_EQ(content_of("c"), "");
}

TEST_F(host_contract, bytes_reach_the_file_as_they_are_at_any_offset) {
    // No line ends added, no Ctrl-Z taken for the end (as a C runtime's text mode would).
    const std::string bytes("line\n\r\n\x1a\0end", 11);
    write_file("raw", bytes);
    EXPECT_EQ(content_of("raw"), bytes);

    // Offsets past 4 GiB (a mailbox may grow that large).
#ifdef _WIN32
    if (!under_wine())
        GTEST_SKIP() << "a file this long takes its whole length on an NTFS disk";
#endif
    // This is 5368709123. Cut down to 32 bits it would become 1073741827, and the bytes would land
    // at a little over 1 GiB. The size checked below, 5368709126, would then not come out.
    const long long far_offset = (5LL << 30) + 3;
    host_file file;
    ASSERT_TRUE(h.open_write(root + "raw", file, write_open::existing, 0600));
    ASSERT_TRUE(h.write(file, "xyz", 3, far_offset));
    file_identity grown{};
    ASSERT_TRUE(h.identify(file, grown));
    EXPECT_EQ(grown.size, far_offset + 3);
    char back[4] = {};
    std::size_t got = 0;
    ASSERT_TRUE(h.read(file, back, 3, far_offset, got));
    EXPECT_EQ(std::string(back, got), "xyz");
    ASSERT_TRUE(h.read(file, back, 3, 0, got));
    EXPECT_EQ(std::string(back, got), "lin") << "the start is where it was";
    // Besides testing the cut, this keeps the comparison below from reading more than 5 GiB into
    // memory.
    ASSERT_TRUE(h.truncate(file, 4));
    ASSERT_TRUE(close_file(file));
    EXPECT_EQ(content_of("raw"), "line");
}

TEST_F(host_contract, a_shared_mapping_stores_into_the_file_itself) {
    write_file("counts", "abc");
    host_file file;
    ASSERT_TRUE(h.open_write(root + "counts", file, write_open::existing, 0600));
    shared_mapping mapping;
    // The file has 3 bytes and the mapping 4096. The host has to lengthen the file first, since
    // memory mapped past the end of a file cannot be relied on to hold stores.
    ASSERT_TRUE(h.map_shared(file, 4096, mapping));
    ASSERT_NE(mapping.data, nullptr);
    EXPECT_EQ(std::string(mapping.data, 3), "abc");
    file_identity grown{};
    ASSERT_TRUE(h.identify(file, grown));
    EXPECT_EQ(grown.size, 4096) << "made as long as the mapping";
    ASSERT_TRUE(close_file(file)); // the mapping outlives the handle it was made from
    mapping.data[0] = 'X';
    // The last byte of the mapping, far beyond the original 3 bytes, has to reach the file like
    // the first one.
    mapping.data[4095] = 'Z';
    std::string seen = content_of("counts");
    ASSERT_EQ(seen.size(), 4096u);
    EXPECT_EQ(seen.substr(0, 3), "Xbc") << "another reader sees the store before any flush";
    EXPECT_EQ(seen.back(), 'Z');
    EXPECT_TRUE(h.flush_mapping(mapping));
    h.unmap(mapping);
    EXPECT_EQ(mapping.data, nullptr);
    // After unmapping, the object holds no address, and a flush must report failure instead of
    // using the old one.
    EXPECT_EQ(h.flush_mapping(mapping), outcome_kind::failed);
    EXPECT_EQ(content_of("counts").substr(0, 3), "Xbc");
}

TEST_F(host_contract, a_file_that_another_process_writes_is_busy_to_a_reader_that_wants_no_writer) {
    write_file("1.txt", "being written");
    host_file file;
    ASSERT_TRUE(h.open_read_in(dir, "1.txt", file, read_share::no_writer, false)) << "nobody writes it yet";
    // Closed before the child starts, because on Windows this handle would keep the writer out, as
    // the last part of the test shows.
    close_file(file);
    {
        // The child opens the file for writing, creates the ready file and holds on. The closing
        // brace of this block ends it through the destructor, so the open after the block meets no
        // writer.
        child_process writer({"write", root + "1.txt", root + "ready"});
        ASSERT_TRUE(writer.started());
        ASSERT_TRUE(writer.wait_ready(root + "ready")) << "status " << writer.status;
        outcome got = h.open_read_in(dir, "1.txt", file, read_share::no_writer, false);
        EXPECT_EQ(got, outcome_kind::busy) << describe(got);
        EXPECT_TRUE(h.open_read_in(dir, "1.txt", file, read_share::any, false));
        close_file(file);
    }
    // This handle stays open on purpose: the rest of the test needs the file held.
    EXPECT_TRUE(h.open_read_in(dir, "1.txt", file, read_share::no_writer, false)) << "the writer has ended";
#ifdef _WIN32
    // And while it is held so, no writer gets in (a share mode; the Linux lease would be broken
    // by the writer instead, with a signal to this process).
    child_process late_writer({"write", root + "1.txt", root + "ready2"});
    ASSERT_TRUE(late_writer.started());
    // Uses a new name, since "ready" still exists and would end the wait at once with true. False
    // together with status 2 tells a refused child from one that ran out of time, whose status
    // would still be -1.
    EXPECT_FALSE(late_writer.wait_ready(root + "ready2"));
    EXPECT_EQ(late_writer.status, 2);
#endif
    // Removing it stays possible while it is held, as it is on POSIX hosts.
    EXPECT_TRUE(h.remove(dir, "1.txt"));
}

TEST_F(host_contract, a_lock_is_busy_to_another_process_and_dropped_when_its_holder_ends) {
    write_file("lock", "");
    struct lock_case {
        const char* action;
        std::string target;
    };
    for (const lock_case& c : {lock_case{"lock", root + "lock"}, lock_case{"lock-dir", root}}) {
        SCOPED_TRACE(c.action);
        // Takes the same lock as the child, without waiting. In the first case the file is opened
        // and then locked, and a failed open is returned as it is, so it cannot pass for a lock
        // result. In the second the directory itself is locked.
        auto take = [&](host_file& held) {
            if (std::string(c.action) == "lock") {
                outcome opened = h.open_write(root + "lock", held, write_open::existing, 0600);
                return opened ? h.lock(held, lock_wait::no) : opened;
            }
            return h.lock_directory(dir, held, lock_wait::no);
        };
        // Clears the file left by the first case, which would otherwise make the second wait
        // succeed before the child holds its lock. In the first round there is nothing to remove,
        // so the result is not checked.
        h.remove(dir, "ready");
        child_process holder({c.action, c.target, root + "ready"});
        ASSERT_TRUE(holder.started());
        ASSERT_TRUE(holder.wait_ready(root + "ready")) << "status " << holder.status;
        host_file mine;
        EXPECT_EQ(take(mine), outcome_kind::busy);
        holder.end();
        // Windows drops an ended process's locks soon after, not always by the time it is gone.
        host_file after;
        outcome taken = take(after);
        // Tries for up to about 5 seconds, 100 times 50 ms. Any outcome other than busy ends the
        // loop at once and is judged below.
        for (int tries = 0; taken == outcome_kind::busy && tries < 100; ++tries) {
            h.pause(50);
            taken = take(after);
        }
        EXPECT_TRUE(taken) << "the holder has ended: " << describe(taken);
        // And held by this process, it is busy to the next one.
        child_process next({c.action, c.target, root + "ready2"});
        ASSERT_TRUE(next.started());
        // The lock is still held through `after` here, so the child must give up and leave with
        // status 2 without ever creating its ready file.
        EXPECT_FALSE(next.wait_ready(root + "ready2"));
        EXPECT_EQ(next.status, 2);
        h.remove(dir, "ready2");
    }
}

TEST_F(host_contract, a_file_opened_to_append_can_be_locked) {
    host_file log;
    ASSERT_TRUE(h.open_write(root + "run.log", log, write_open::append, 0600));
    EXPECT_TRUE(h.lock(log, lock_wait::no));
    EXPECT_TRUE(h.write(log, "line\n", 5, -1));
    host_file other;
    ASSERT_TRUE(h.open_write(root + "run.log", other, write_open::append, 0600));
    // The lock belongs to the open handle and not to the process. Classic POSIX record locks
    // (fcntl) would let this second attempt through, because both handles are in one process.
    EXPECT_EQ(h.lock(other, lock_wait::no), outcome_kind::busy) << "another open of it is another holder";
    ASSERT_TRUE(close_file(log));
    // The same handle that was refused can be used to try again.
    EXPECT_TRUE(h.lock(other, lock_wait::no)) << "dropped with the handle that held it";
}

TEST_F(host_contract, a_locked_file_and_a_locked_directory_stay_readable) {
    if (under_wine())
        GTEST_SKIP() << "Wine enforces no byte-range lock on reads, so this shows nothing there";
    write_file("lock", "data before the lock");
    write_file("1.CNM", "a message");
    child_process holder({"lock", root + "lock", root + "ready"});
    ASSERT_TRUE(holder.wait_ready(root + "ready")) << "status " << holder.status;
    child_process directory_holder({"lock-dir", root, root + "ready2"});
    ASSERT_TRUE(directory_holder.wait_ready(root + "ready2")) << "status " << directory_holder.status;
    // On Windows a byte-range lock also stops reads of that range by other processes, so this
    // passes only if the lock leaves the file's data out of its range.
    EXPECT_EQ(content_of("lock"), "data before the lock");
    EXPECT_EQ(content_of("1.CNM"), "a message");
}

TEST_F(host_contract, identity_tells_two_files_apart_and_one_file_from_itself) {
    // Both files get the same content and size, so only their identity can tell them apart.
    write_file("a", "one");
    write_file("b", "one");
    host_file first;
    host_file second;
    host_file other;
    ASSERT_TRUE(h.open_read_in(dir, "a", first, read_share::any, false));
    ASSERT_TRUE(h.open_read(root + "a", second, read_share::any, true));
    ASSERT_TRUE(h.open_read_in(dir, "b", other, read_share::any, false));
    file_identity a1{}, a2{}, a3{}, b{};
    ASSERT_TRUE(h.identify(first, a1));
    ASSERT_TRUE(h.identify(second, a2));
    // Three ways to the same file are compared: opened in the directory, opened by full path, and
    // looked up by name without opening it here.
    ASSERT_TRUE(h.identify_in(dir, "a", a3));
    ASSERT_TRUE(h.identify(other, b));
    EXPECT_NE(a1.inode, 0u) << "a file id of 0 would make every file the same";
    EXPECT_TRUE(same_file(a1, a2));
    EXPECT_TRUE(unchanged(a1, a3));
    EXPECT_FALSE(same_file(a1, b));
    EXPECT_EQ(a1.kind, file_kind::regular);
    EXPECT_EQ(a1.size, 3);
    EXPECT_EQ(a1.links, 1u);
    file_identity directory{};
    ASSERT_TRUE(h.identify(dir.file, directory));
    EXPECT_EQ(directory.kind, file_kind::directory);
    // A file in the directory is on the same volume as the directory, so the two values must agree
    // although one comes from a directory handle.
    EXPECT_EQ(directory.volume, a1.volume);

    // Written to, it is the same file, no longer unchanged.
    host_file writer;
    ASSERT_TRUE(h.open_write(root + "a", writer, write_open::append, 0600));
    ASSERT_TRUE(h.write(writer, "more", 4, -1));
    ASSERT_TRUE(close_file(writer));
    file_identity grown{};
    // Asked through the handle opened before the write. It reports the file as it is now, grown
    // from 3 to 7 bytes, and not as it was at the time of opening.
    ASSERT_TRUE(h.identify(first, grown));
    EXPECT_TRUE(same_file(a1, grown));
    EXPECT_FALSE(unchanged(a1, grown));
    EXPECT_EQ(read_all(first), "onemore");
}

TEST_F(host_contract, list_names_every_entry_with_its_kind) {
    write_file("1.CNM", "");
    write_file("Grüße.txt", "");
    ASSERT_TRUE(h.make_directory(root + "sub", 0700));
    std::vector<dir_entry> entries;
    ASSERT_TRUE(h.list(root, entries));
    std::sort(entries.begin(), entries.end(),
              [](const dir_entry& x, const dir_entry& y) { return x.name < y.name; });
    // Three entries also means that "." and ".." are left out. It is an ASSERT because the lines
    // below index the list.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "1.CNM");
    EXPECT_EQ(entries[1].name, "Grüße.txt");
    EXPECT_EQ(entries[2].name, "sub");
    for (const dir_entry& entry : entries) {
        // Some file systems do not give the kind in a listing, so unknown is accepted, but a kind
        // that is given must be right.
        if (entry.kind != entry_kind::unknown) {
            EXPECT_EQ(entry.kind, entry.name == "sub" ? entry_kind::directory : entry_kind::regular)
                << entry.name;
        }
    }
    EXPECT_EQ(content_of("Grüße.txt"), "");
    // The vector still holds the three entries from before, so it is empty afterwards only if list
    // clears what it is given.
    ASSERT_TRUE(h.list(root + "sub", entries));
    EXPECT_TRUE(entries.empty());
}

TEST_F(host_contract, process_alive_tells_a_running_process_from_one_that_has_ended) {
    EXPECT_TRUE(h.process_alive(h.process_id()));
    // Process id 0 needs its own check: on POSIX, signalling 0 addresses the caller's own process
    // group, so a simple probe with kill would report it as running.
    EXPECT_FALSE(h.process_alive(0));
    write_file("held", "");
    child_process running({"write", root + "held", root + "ready"});
    ASSERT_TRUE(running.wait_ready(root + "ready")) << "status " << running.status;
    EXPECT_TRUE(h.process_alive(running.pid));
    running.end();
    EXPECT_FALSE(h.process_alive(running.pid)) << "ended by a kill";
    child_process quick({"exit"});
    ASSERT_TRUE(quick.started());
    // has_ended() also collects the child. Without that, an ended child would keep its process id
    // on POSIX and could still look alive.
    while (!quick.has_ended())
        h.pause(5);
    EXPECT_EQ(quick.status, 0);
    EXPECT_FALSE(h.process_alive(quick.pid)) << "ended by itself";
}

TEST_F(host_contract, device_names_are_refused_wherever_a_name_is_taken) {
#ifndef _WIN32
    GTEST_SKIP() << "device names are Windows' own";
#endif
    // Letter case, an extension and spaces before the dot do not stop Windows from seeing a
    // device. The bytes C2 B9 are a superscript one in UTF-8, which Windows takes as a port digit.
    // The last name is no device but a named stream of a.txt.
    for (std::string name : {"CON", "nul", "Aux.txt", "PRN.CNM", "COM1", "lpt9.wrk", "NUL .txt",
                             "COM\xC2\xB9", "CONOUT$", "a.txt:stream"}) {
        SCOPED_TRACE(name);
        host_file file;
        EXPECT_EQ(h.create_new(dir, name, 0600, file), outcome_kind::not_a_file);
        EXPECT_EQ(h.open_read(root + name, file, read_share::any, true), outcome_kind::not_a_file);
        EXPECT_EQ(h.open_read_in(dir, name, file, read_share::no_writer, false), outcome_kind::not_a_file);
        EXPECT_EQ(h.open_write(root + name, file, write_open::append, 0600), outcome_kind::not_a_file);
        EXPECT_EQ(h.make_directory(root + name, 0700), outcome_kind::not_a_file);
        EXPECT_EQ(h.replace_small_file(dir, name, "1", 0600, second_names::refused),
                  outcome_kind::not_a_file);
        EXPECT_EQ(h.remove(dir, name), outcome_kind::not_a_file);
        // The device name stands in the middle of the path here, so checking only the last part
        // would not be enough.
        EXPECT_EQ(h.open_read(root + name + "\\x.txt", file, read_share::any, true),
                  outcome_kind::not_a_file);
        pending_file pending;
        ASSERT_TRUE(h.begin_file(dir, pending, 0600));
        EXPECT_EQ(h.publish(dir, pending, pending.file, name), outcome_kind::not_a_file);
        // The refused publish leaves the pending file with the caller, and abandoning it keeps
        // temporaries from piling up over the rounds.
        h.abandon(dir, pending);
    }
    // Names that only begin like a device are files like any other.
    for (std::string name : {"CONSOLE.TXT", "COM10", "LPT", "nul_1.cnm", "AUXILIARY"}) {
        SCOPED_TRACE(name);
        host_file file;
        // Near misses: COM10 has two digits where a port has one, LPT has none, and in the others
        // the device name is only the beginning of a longer word.
        EXPECT_TRUE(h.create_new(dir, name, 0600, file));
    }
}

TEST_F(host_contract, windows_paths_with_either_separator_drive_letters_and_any_length) {
#ifndef _WIN32
    GTEST_SKIP() << "drive letters and backslashes are Windows' own";
#else
    // Checked first because the next line looks at the second character. The shortest full path
    // with a drive, such as C:\, has three.
    ASSERT_GE(root.size(), 3u);
    EXPECT_EQ(root[1], ':') << "a path with a drive letter: " << root;
    ASSERT_TRUE(h.make_directory(root + "a", 0700));
    write_file("a/one.txt", "slash");
    host_file file;
    ASSERT_TRUE(h.open_read(root + "a\\one.txt", file, read_share::any, true));
    EXPECT_EQ(read_all(file), "slash");
    close_file(file);

    // Deeper than MAX_PATH allows in the plain form.
    std::string deep = root;
    // Each round adds one level of 36 characters, since a directory can only be made inside an
    // existing one. From a root of 60 characters it takes ten rounds to reach 420, well over the
    // 260 of MAX_PATH.
    while (deep.size() < 400) {
        deep += "a-long-directory-name-for-the-depth\\";
        ASSERT_TRUE(h.make_directory(deep, 0700)) << deep.size();
    }
    open_directory deep_dir;
    ASSERT_TRUE(h.open_dir(deep, deep_dir));
    deep_dir.temp_prefix = ".test-";
    pending_file pending;
    ASSERT_TRUE(h.begin_file(deep_dir, pending, 0600));
    ASSERT_TRUE(h.write(pending.file, "deep", 4, 0));
    ASSERT_TRUE(h.publish(deep_dir, pending, pending.file, "1.CNM"));
    // Closed before the next open, which accepts no writer and would find the file busy while this
    // handle could still write to it.
    close_file(pending.file);
    ASSERT_TRUE(h.open_read(deep + "1.CNM", file, read_share::no_writer, false));
    EXPECT_EQ(read_all(file), "deep");
    close_file(file);
    ASSERT_TRUE(h.replace_small_file(deep_dir, "counter", "7", 0600, second_names::refused));
    std::vector<dir_entry> entries;
    ASSERT_TRUE(h.list(deep, entries));
    // Only 1.CNM and counter: neither publishing nor replacing left a temporary in the deep
    // directory.
    EXPECT_EQ(entries.size(), 2u);
    EXPECT_TRUE(h.remove(deep_dir, "1.CNM"));
    // Closed so that TearDown can remove the whole tree.
    close_file(deep_dir.file);
#endif
}

TEST_F(host_contract, may_use_and_directory_writable_judge_by_this_process_rights) {
    write_file("mine", "x");
    EXPECT_TRUE(h.directory_writable(dir));
    for (access_kind kind : {access_kind::exists, access_kind::read, access_kind::write}) {
        EXPECT_TRUE(h.may_use(root + "mine", kind)) << static_cast<int>(kind);
        // A missing file is reported as missing for each kind of access and never as denied.
        EXPECT_EQ(h.may_use(root + "none", kind), outcome_kind::missing) << static_cast<int>(kind);
    }
    EXPECT_TRUE(h.may_use(root, access_kind::write_and_search));
    // A file that may only be read (the read-only attribute on Windows).
    fs::permissions(fs::path(std::u8string(root.begin(), root.end())) / "mine", fs::perms::owner_read,
                    fs::perm_options::replace);
    bool bound = true; // root on POSIX may write to any file; no account passes Windows' attribute
#ifndef _WIN32
    bound = !h.privileged();
#endif
    if (bound) {
        EXPECT_EQ(h.may_use(root + "mine", access_kind::write), outcome_kind::denied);
    }
    EXPECT_TRUE(h.may_use(root + "mine", access_kind::read));
    // Write permission is given back before TearDown, since Windows normally refuses to delete a
    // file with the read-only attribute.
    fs::permissions(fs::path(std::u8string(root.begin(), root.end())) / "mine", fs::perms::owner_all,
                    fs::perm_options::replace);
}

TEST_F(host_contract, the_hosts_words_for_an_outcome_are_one_line) {
    host_file file;
    outcome missing = h.open_read(root + "none", file, read_share::any, true);
    ASSERT_EQ(missing, outcome_kind::missing);
    std::string words = describe(missing);
    // An ASSERT, because back() below must not be called on an empty string.
    ASSERT_FALSE(words.empty());
    // Windows ends its own message texts with a full stop and a line break, and describe must not
    // pass these on, as its words are put inside longer messages.
    EXPECT_EQ(words.find_first_of("\r\n"), std::string::npos) << words;
    EXPECT_NE(words.back(), '.') << words;
}

} // namespace
