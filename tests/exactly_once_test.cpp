// Exactly once, end to end, where the fault sweep does not reach: two pmtoka runs on one gateway
// directory, real stop signals from outside during large runs, the new-mail numbers running out,
// hostile and odd files in place of the ones the gateways read and write, a message still being
// written by the client, and a mailbox rewritten between two runs. Every message must end in its
// source or in exactly one complete output, and every later run must go on from there.
#include "tree_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#ifdef _WIN32
#include <sys/types.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using environment = std::map<std::string, std::string>;
using clock_type = std::chrono::steady_clock;

const std::string mail_dir = "C/SPOOL/MAIL";
const std::string mailbox = "C/SPOOL/MAIL/JOHN.TXT";
// The mailbox as katopm takes it from the mailer, renamed aside, until it is delivered.
const std::string taken_file = "C/SPOOL/MAIL/john.tkn";
const std::string pmail_dir = "C/PMAIL";
const std::string user_dir = "C/PMAIL/JOHN";
const std::string inbound_counter = "C/PMAIL/SEQUENCE.SEQ";
const std::string queue_dir = "C/SPOOL/MQUEUE";
const std::string queue_counter = "C/SPOOL/MQUEUE/sequence.seq";
const std::string gateway_dir = "GW";
const std::string outside = "OUTSIDE"; // where a planted link points: no gateway's business

environment inbound_env() {
    return {{"KA9Q", queue_dir}, {"PMAIL", pmail_dir}};
}
environment outbound_env() {
    return {{"KA9Q", queue_dir}, {"GW", gateway_dir}};
}
environment with(environment env, const std::string& name, const std::string& value) {
    env[name] = value;
    return env;
}

// Writes a file with exactly `mode`, whatever the umask; many files are written, so no streams.
void put_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
#ifdef _WIN32
    (void)mode; // Windows has no modes: only the POSIX cases give one
    // Not inheritable: a program another thread starts meanwhile must not hold it open.
    HANDLE file = CreateFileW(std::filesystem::path(path).wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot create " + path);
    bool ok = true;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        DWORD put = 0;
        DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 20));
        ok = WriteFile(file, bytes.data() + done, size, &put, nullptr) != 0 && put > 0;
        done += put;
    }
    if (CloseHandle(file) == 0 || !ok)
        throw std::runtime_error("cannot write " + path);
#else
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    bool ok = ::fchmod(fd, mode) == 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        ok = put > 0;
        done += ok ? static_cast<std::size_t>(put) : 0;
    }
    if (::close(fd) != 0 || !ok)
        throw std::runtime_error("cannot write " + path);
#endif
}

bool ends_with(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// ---------------------------------------------------------------------------------------------
// Trees, messages, and what became of them.

// The spool tree's MAIL directory and John's Pegasus Mail directory, for katopm.
void make_inbound_tree(const tree_fixture& tree) {
    tree.make_dir(mail_dir);
    tree.make_dir(user_dir);
    tree.make_dir(outside);
}

// A message as the mailer appends it to a mailbox, from `sender`; it is delivered with CR LF.
std::string mailbox_message(const std::string& sender, int i) {
    return "From " + sender + std::to_string(i) + "\nSubject: message " + std::to_string(i) +
           "\n\nbody of message " + std::to_string(i) + " from " + sender + "\n";
}
std::vector<std::string> mailbox_messages(const std::string& sender, int count) {
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i)
        messages.push_back(mailbox_message(sender, i));
    return messages;
}
std::string joined(const std::vector<std::string>& messages) {
    std::string all;
    for (const std::string& message : messages)
        all += message;
    return all;
}

// autoexec.net naming host pc1, the spool tree's queue directory and the gateway directory GW.
void make_outbound_tree(const tree_fixture& tree) {
    tree.write("C/autoexec.net", "ip address 10.0.0.1\r\nhostname pc1\r\n");
    tree.make_dir(queue_dir);
    tree.make_dir(gateway_dir);
    tree.make_dir(outside);
}

std::string recipient_of(int i) {
    return "user" + std::to_string(i) + "@host" + std::to_string(i) + ".example";
}
std::string message_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "%05d.TXT", i);
    return name;
}
// Message i of the gateway directory, one recipient on a host of its own.
std::string outgoing_message(int i) {
    return "From: Fred Bloggs <fred@elsewhere.example>\nTo: " + recipient_of(i) + "\nSubject: number " +
           std::to_string(i) + "\n\nThe body of message " + std::to_string(i) + ".\n";
}
void write_outgoing(const tree_fixture& tree, int count, mode_t mode = 0644) {
    for (int i = 0; i < count; ++i)
        put_file(tree.path(gateway_dir + "/" + message_name(i)), outgoing_message(i), mode);
}
// The job text message i becomes under job number `number` (pmtoka JOHN on host pc1).
std::string job_text(int number, int i) {
    std::string message = outgoing_message(i);
    return "From:         JOHN@pc1\nMessage-ID:   <" + std::to_string(number) + "@pc1>\n" +
           message.substr(message.find('\n') + 1);
}

// What a set of runs left, counted by message: how many complete outputs each has, and whether
// it is still in its source; and anything that should not be there.
struct tally {
    std::map<int, int> outputs;
    std::set<int> in_source;
    std::vector<std::string> faults;
};

// Where every outgoing message of `count` went: complete jobs in the queue (each n.wrk beside
// the n.txt made of its message under its number), or its file still in GW byte for byte. A job
// text without its routing file, a lock or a temporary left in the queue is a fault.
tally count_outgoing(const tree_fixture& tree, int count) {
    tally seen;
    std::map<std::string, int> index_of;
    for (int i = 0; i < count; ++i)
        index_of[recipient_of(i)] = i;
    std::set<std::string> names;
    for (const std::string& name : tree.list(queue_dir))
        names.insert(name);
    for (const std::string& name : names) {
        if (name == "sequence.seq" || name == directory_lock_name)
            continue; // the counter; the lock file of a Windows run that locked the directory
        std::string stem = name.substr(0, name.find('.'));
        if (ends_with(name, ".txt") && names.count(stem + ".wrk"))
            continue;
        if (!ends_with(name, ".wrk")) {
            seen.faults.push_back("stray " + queue_dir + "/" + name);
            continue;
        }
        std::string work = tree.read(queue_dir + "/" + name).value_or("");
        std::size_t third = work.find('\n', work.find('\n') + 1);
        std::string recipient =
            third == std::string::npos ? "" : work.substr(third + 1, work.find('\n', third + 1) - third - 1);
        auto known = index_of.find(recipient);
        int number = std::atoi(stem.c_str());
        if (known == index_of.end() ||
            work != recipient.substr(recipient.find('@') + 1) + "\nJOHN@pc1\n" + recipient + "\n" ||
            tree.read(queue_dir + "/" + stem + ".txt") != job_text(number, known->second)) {
            seen.faults.push_back("job " + stem + " is not a complete job of one message");
            continue;
        }
        ++seen.outputs[known->second];
    }
    for (const std::string& name : tree.list(gateway_dir)) {
        int i = std::atoi(name.c_str());
        if (name == ".pmtoka.progress" || name == directory_lock_name)
            continue; // the record of what a run handed over; the lock file of a Windows run
        if (name != message_name(i) || i >= count ||
            tree.read(gateway_dir + "/" + name) != outgoing_message(i))
            seen.faults.push_back("stray or changed " + gateway_dir + "/" + name);
        else
            seen.in_source.insert(i);
    }
    return seen;
}

// The new-mail files of John's directory by their bytes; anything else but the split's progress
// record (a temporary left behind, say) is a fault.
std::map<std::string, int> count_new_mail(const tree_fixture& tree, std::vector<std::string>& faults) {
    std::map<std::string, int> copies;
    for (const std::string& name : tree.list(user_dir)) {
        if (name == ".katopm.progress" || name == directory_lock_name)
            continue;
        char* end = nullptr;
        std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || std::string(end) != ".CNM") {
            faults.push_back("stray " + user_dir + "/" + name);
            continue;
        }
        ++copies[tree.read(user_dir + "/" + name).value_or("<unreadable>")];
    }
    return copies;
}

// Compares what was delivered with what should have been, in counts and a few examples, so that
// a fault among thousands of messages reads as one failure.
void expect_delivered(const std::map<std::string, int>& copies, const std::map<std::string, int>& wanted) {
    int missing = 0;
    int doubled = 0;
    int unknown = 0;
    std::string examples;
    auto note = [&](int& counter, const std::string& what, const std::string& bytes) {
        if (++counter <= 3)
            examples += what + ": " + testing::PrintToString(bytes.substr(0, 40)) + "\n";
    };
    for (const auto& [bytes, count] : wanted) {
        auto found = copies.find(bytes);
        int got = found == copies.end() ? 0 : found->second;
        if (got < count)
            note(missing, "missing", bytes);
        if (got > count)
            note(doubled, "doubled", bytes);
    }
    for (const auto& [bytes, count] : copies)
        if (wanted.count(bytes) == 0)
            note(unknown, "not a message", bytes);
    EXPECT_EQ(missing, 0) << examples;
    EXPECT_EQ(doubled, 0) << examples;
    EXPECT_EQ(unknown, 0) << examples;
}

std::map<std::string, int> once_each(const std::vector<std::string>& messages) {
    std::map<std::string, int> wanted;
    for (const std::string& message : messages)
        ++wanted[crlf(message)];
    return wanted;
}

// Each outgoing message exactly once: in one complete job or (unless `all_sent`) in its source.
void expect_outgoing_once(const tally& seen, int count, bool all_sent) {
    for (const std::string& fault : seen.faults)
        ADD_FAILURE() << fault;
    int lost = 0;
    int doubled = 0;
    int unsent = 0;
    for (int i = 0; i < count; ++i) {
        auto found = seen.outputs.find(i);
        int held =
            (found == seen.outputs.end() ? 0 : found->second) + static_cast<int>(seen.in_source.count(i));
        lost += held == 0 ? 1 : 0;
        doubled += held > 1 ? 1 : 0;
        unsent += seen.in_source.count(i) > 0 ? 1 : 0;
    }
    EXPECT_EQ(lost, 0) << "messages neither queued nor in GW";
    EXPECT_EQ(doubled, 0) << "messages queued twice, or queued and still in GW";
    if (all_sent) {
        EXPECT_EQ(unsent, 0) << "messages still in GW";
    }
}

#ifdef _WIN32
// Every entry of the tree with its bytes (Windows: no modes, and neither links nor FIFOs are
// planted there); the run logs are left out.
std::map<std::string, std::string> snapshot(const tree_fixture& tree) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.root)) {
        std::string relative = entry.path().lexically_relative(tree.root).generic_string();
        if (relative == "katopm.log" || relative == "pmtoka.log")
            continue;
        std::error_code gone;
        bool directory = entry.is_directory(gone);
        if (gone)
            entries[relative] = "<gone>";
        else
            entries[relative] = directory ? "<directory>" : tree.read(relative).value_or("<unreadable>");
    }
    return entries;
}
#else
// Every entry of the tree with its type, mode and bytes, without following a link or opening
// anything but a regular file (a FIFO would block the reader); the run logs are left out.
std::map<std::string, std::string> snapshot(const tree_fixture& tree) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree.root)) {
        std::string relative = entry.path().lexically_relative(tree.root).string();
        if (relative == "katopm.log" || relative == "pmtoka.log")
            continue;
        struct stat info {};
        if (::lstat(entry.path().c_str(), &info) != 0) {
            entries[relative] = "<gone>";
            continue;
        }
        std::string mode = std::to_string(info.st_mode & 07777) + " ";
        if (S_ISLNK(info.st_mode))
            entries[relative] = "<link to " + std::filesystem::read_symlink(entry.path()).string() + ">";
        else if (S_ISFIFO(info.st_mode))
            entries[relative] = mode + "<fifo>";
        else if (S_ISDIR(info.st_mode))
            entries[relative] = mode + "<directory>";
        else
            entries[relative] = mode + tree.read(relative).value_or("<unreadable>");
    }
    return entries;
}

// Links, FIFOs and the umask: what Windows does not have (its cases stay POSIX).
void make_fifo(const tree_fixture& tree, const std::string& relative) {
    std::error_code ignored;
    std::filesystem::remove(tree.path(relative), ignored);
    if (::mkfifo(tree.path(relative).c_str(), 0644) != 0)
        throw std::runtime_error("mkfifo " + relative + ": " + std::strerror(errno));
}
void make_hard_link(const tree_fixture& tree, const std::string& relative, const std::string& target) {
    std::error_code ignored;
    std::filesystem::remove(tree.path(relative), ignored);
    std::filesystem::create_hard_link(target, tree.path(relative));
}
void make_link(const tree_fixture& tree, const std::string& relative, const std::string& target) {
    std::error_code ignored;
    std::filesystem::remove(tree.path(relative), ignored);
    std::filesystem::create_symlink(target, tree.path(relative));
}

// Sets the umask for one test; the runs it starts inherit it.
struct umask_for_test {
    mode_t saved;
    explicit umask_for_test(mode_t mask) : saved(::umask(mask)) {}
    ~umask_for_test() { ::umask(saved); }
    umask_for_test(const umask_for_test&) = delete;
    umask_for_test& operator=(const umask_for_test&) = delete;
};

#endif

// ---------------------------------------------------------------------------------------------
// Runs that the test can signal: started, watched, stopped.

struct ended_run {
    int status = -1;        // the exit status, 128 + the signal's number when killed, -2 when hung
    bool signalled = false; // killed by a signal rather than ending itself
    std::string output;     // standard output
    std::string errors;     // standard error
    double seconds = 0;     // from start to end
};

#ifdef _WIN32
// A program started by the test, its standard output and error going to files of their own.
struct started_run {
    // Kept open after the end, until the last copy goes: Windows gives an ended process's id to
    // the next process at once unless a handle holds it, and a run that looks for the temporaries
    // of ended ones would take it for alive.
    std::shared_ptr<void> process;
    std::string out_path;
    std::string err_path;
    clock_type::time_point began;
};

// A fresh file under the temporary directory, made here and by no one else.
std::string scratch_file() {
    static std::atomic<unsigned> serial{0};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int tries = 0; tries < 100; ++tries) {
        std::filesystem::path path = base / ("gateway-output-" + std::to_string(GetCurrentProcessId()) + "-" +
                                             std::to_string(serial++));
        HANDLE made = CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (made != INVALID_HANDLE_VALUE) {
            CloseHandle(made);
            return path.string();
        }
    }
    throw std::runtime_error("cannot make a scratch file");
}

// Starts `program` as run_program does (no console window, standard input from NUL, only its
// three standard handles inherited, only PATH, the system's variables and `env`).
started_run start_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const environment& env) {
    auto wide = [](const std::string& text) { return std::filesystem::path(text).wstring(); };
    started_run run;
    run.out_path = scratch_file();
    run.err_path = scratch_file();
    std::wstring command_line = windows_command_line(program, args);
    std::wstring env_block = windows_environment(env);
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE standard[3] = {CreateFileW(L"NUL", GENERIC_READ, share, &inherit, OPEN_EXISTING, 0, nullptr),
                          CreateFileW(wide(run.out_path).c_str(), GENERIC_WRITE, share, &inherit,
                                      TRUNCATE_EXISTING, 0, nullptr),
                          CreateFileW(wide(run.err_path).c_str(), GENERIC_WRITE, share, &inherit,
                                      TRUNCATE_EXISTING, 0, nullptr)};
    auto close_standard = [&] {
        for (HANDLE handle : standard)
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
    };
    if (std::find(std::begin(standard), std::end(standard), INVALID_HANDLE_VALUE) != std::end(standard)) {
        close_standard();
        throw std::runtime_error("cannot open the output files for " + program);
    }
    // Only these three go to the child: a file another thread is writing, inherited, would look
    // to the gateway like one the client is still writing.
    SIZE_T list_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    bool listed = InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) &&
                  UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, standard,
                                            sizeof standard, nullptr, nullptr);
    STARTUPINFOEXW start{};
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = standard[0];
    start.StartupInfo.hStdOutput = standard[1];
    start.StartupInfo.hStdError = standard[2];
    start.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    run.began = clock_type::now();
    BOOL made =
        listed && CreateProcessW(wide(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                 CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                                 env_block.data(), wide(cwd).c_str(), &start.StartupInfo, &started);
    if (listed)
        DeleteProcThreadAttributeList(attributes);
    close_standard();
    if (!made)
        throw std::runtime_error("cannot start " + program);
    CloseHandle(started.hThread);
    run.process = std::shared_ptr<void>(started.hProcess, [](HANDLE handle) { CloseHandle(handle); });
    return run;
}

// True once the program has ended.
bool has_ended(started_run& run) {
    return WaitForSingleObject(run.process.get(), 0) == WAIT_OBJECT_0;
}

// Ends the program at once, as a kill would: with the status a killed program has elsewhere.
bool end_hard(started_run& run) {
    return TerminateProcess(run.process.get(), static_cast<UINT>(killed_status)) != 0;
}

// Waits for the end of the program, at most `time_limit_s` seconds: a run that hangs is ended.
ended_run finish_program(started_run& run, int time_limit_s) {
    ended_run end;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        run.began + std::chrono::seconds(time_limit_s) - clock_type::now());
    bool hung =
        WaitForSingleObject(run.process.get(), static_cast<DWORD>(std::max<long long>(left.count(), 0))) !=
        WAIT_OBJECT_0;
    if (hung) {
        end_hard(run);
        WaitForSingleObject(run.process.get(), INFINITE);
    }
    end.seconds = std::chrono::duration<double>(clock_type::now() - run.began).count();
    DWORD code = 0;
    end.status = hung ? -2 : GetExitCodeProcess(run.process.get(), &code) != 0 ? static_cast<int>(code) : -1;
    for (auto [path, into] : {std::pair{run.out_path, &end.output}, std::pair{run.err_path, &end.errors}}) {
        {
            std::ifstream in(std::filesystem::path(path), std::ios::binary);
            into->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::path(path), ignored);
    }
    if (hung)
        end.errors += "[stopped after " + std::to_string(time_limit_s) + " s]";
    return end;
}
#else
// A program started by the test, its standard output and error going to files of their own.
struct started_run {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
    bool reaped = false;
    int wait_status = 0;
    clock_type::time_point began;
};

std::string scratch_file() {
    char pattern[] = "/tmp/gateway-output-XXXXXX";
    int fd = ::mkstemp(pattern);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(fd);
    return pattern;
}

// Starts `program` as run_program does (a session of its own, standard input from /dev/null,
// nothing else of ours inherited, only PATH, the sanitizers' options and `env`), with the stop
// signals at their defaults and unblocked, so that a signal the test sends arrives as it would.
started_run start_program(const std::string& program, const std::vector<std::string>& args,
                          const std::string& cwd, const environment& env) {
    started_run run;
    run.out_path = scratch_file();
    run.err_path = scratch_file();
    std::vector<std::string> arg_text{program};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = program_environment(env);
    std::vector<char*> argv = c_strings(arg_text);
    std::vector<char*> envp = c_strings(env_text);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, run.out_path.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, run.err_path.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t stops;
    sigemptyset(&stops);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, sig);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &stops);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    run.began = clock_type::now();
    int spawned = posix_spawn(&run.pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + program);
    return run;
}

// True once the program has ended (it is reaped then, its status kept).
bool has_ended(started_run& run) {
    if (run.reaped)
        return true;
    pid_t got = ::waitpid(run.pid, &run.wait_status, WNOHANG);
    run.reaped = got == run.pid;
    return run.reaped;
}

// Ends the program at once: SIGKILL.
bool end_hard(started_run& run) {
    return ::kill(run.pid, SIGKILL) == 0;
}

// Waits for the end of the program, at most `time_limit_s` seconds: a run that hangs is killed.
ended_run finish_program(started_run& run, int time_limit_s) {
    ended_run end;
    auto deadline = run.began + std::chrono::seconds(time_limit_s);
    bool hung = false;
    while (!has_ended(run)) {
        if (clock_type::now() > deadline) {
            end_hard(run);
            hung = true;
            while (::waitpid(run.pid, &run.wait_status, 0) < 0 && errno == EINTR) {
            }
            run.reaped = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    end.seconds = std::chrono::duration<double>(clock_type::now() - run.began).count();
    end.signalled = WIFSIGNALED(run.wait_status);
    end.status = hung ? -2
                 : WIFEXITED(run.wait_status) ? WEXITSTATUS(run.wait_status)
                                              : 128 + WTERMSIG(run.wait_status);
    for (auto [path, into] : {std::pair{run.out_path, &end.output}, std::pair{run.err_path, &end.errors}}) {
        std::ifstream in(path, std::ios::binary);
        into->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ::unlink(path.c_str());
    }
    if (hung)
        end.errors += "[stopped after " + std::to_string(time_limit_s) + " s]";
    return end;
}

// Starts a run, waits until `marker` exists in the tree (the run has come that far), then sends
// `sig`. False in `signalled_midway` when the run ended before the marker appeared.
ended_run signal_midway(const tree_fixture& tree, const std::string& program, const environment& env,
                        const std::string& marker, int sig, bool& signalled_midway) {
    started_run run = start_program(program, {"JOHN"}, tree.root, env);
    signalled_midway = false;
    auto deadline = clock_type::now() + std::chrono::seconds(20);
    while (!has_ended(run) && clock_type::now() < deadline) {
        if (tree.exists(marker)) {
            signalled_midway = ::kill(run.pid, sig) == 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return finish_program(run, 60);
}
#endif

// ---------------------------------------------------------------------------------------------
// 1. One pmtoka run at a time on a gateway directory.

// The gateway directory's lock, held by the test as another pmtoka run holds it: flock on the
// directory (POSIX); on Windows a byte-range lock on the directory's lock file, far past any data.
struct held_gateway_lock {
    bool locked = false;
#ifdef _WIN32
    HANDLE file = INVALID_HANDLE_VALUE;
    explicit held_gateway_lock(const tree_fixture& tree) {
        file = CreateFileW(
            std::filesystem::path(tree.path(gateway_dir + "/" + directory_lock_name)).wstring().c_str(),
            GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
        OVERLAPPED far_past_the_data{};
        far_past_the_data.OffsetHigh = 1U << 30; // byte 2^62
        locked = file != INVALID_HANDLE_VALUE &&
                 LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                            &far_past_the_data) != 0;
    }
    void release() {
        if (file != INVALID_HANDLE_VALUE)
            CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
#else
    int fd = -1;
    explicit held_gateway_lock(const tree_fixture& tree) {
        fd = ::open(tree.path(gateway_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    }
    void release() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#endif
    ~held_gateway_lock() {
        release();
    }
    held_gateway_lock(const held_gateway_lock&) = delete;
    held_gateway_lock& operator=(const held_gateway_lock&) = delete;
};

TEST(ExactlyOnceOverlap, TwoPmtokaRunsStartedTogetherQueueEveryMessageOnce) {
    const int count = under_wine() ? 300 : 1200; // each message costs many times as much under Wine
    tree_fixture tree;
    make_outbound_tree(tree);
    write_outgoing(tree, count);
    started_run first = start_program(PMTOKA_PATH, {"JOHN"}, tree.root, outbound_env());
    started_run second = start_program(PMTOKA_PATH, {"JOHN"}, tree.root, outbound_env());
    std::vector<ended_run> ends = {finish_program(first, 60), finish_program(second, 60)};

    expect_outgoing_once(count_outgoing(tree, count), count, true);
    std::multiset<int> statuses;
    for (const ended_run& end : ends) {
        statuses.insert(end.status);
        EXPECT_EQ(end.output, "");
        // The one that waited either found nothing left (15) or gave up after its wait (22).
        if (end.status == 22) {
            EXPECT_GE(end.seconds, 4.5) << "ended 22 without waiting for the other run";
            EXPECT_NE(end.errors.find("pmtoka: Gateway directory GW is in use by another pmtoka run, "
                                      "try again later"),
                      std::string::npos)
                << end.errors;
        }
    }
    EXPECT_TRUE(statuses == std::multiset<int>({0, 15}) || statuses == std::multiset<int>({0, 22}))
        << "statuses " << testing::PrintToString(statuses);
    EXPECT_EQ(tree.list(gateway_dir), with_directory_lock({})) << "no message and no record left";
}

TEST(ExactlyOnceOverlap, GatewayLockHeldElsewhereEndsWith22AfterWaitingAndTouchesNothing) {
    tree_fixture tree;
    make_outbound_tree(tree);
    write_outgoing(tree, 3);
    held_gateway_lock held(tree);
    ASSERT_TRUE(held.locked);
    auto before = snapshot(tree);

    run_result locked = run_under_test("pmtoka", "-", {"JOHN"}, tree.root,
                                       with(outbound_env(), "GATEWAY_INSTANT_PAUSE", "1"));
    EXPECT_EQ(locked.status, 22);
    EXPECT_EQ(locked.output, "");
    EXPECT_NE(
        locked.errors.find("pmtoka: Gateway directory GW is in use by another pmtoka run, try again later"),
        std::string::npos)
        << locked.errors;
    EXPECT_GE(locked.paused_ms, 4900) << "gave up without waiting";
    EXPECT_LE(locked.paused_ms, 6000);
    EXPECT_EQ(snapshot(tree), before);
    EXPECT_NE(tree.read("pmtoka.log").value_or("").find("is in use by another pmtoka run"),
              std::string::npos);

    held.release();
    EXPECT_EQ(run_program(PMTOKA_PATH, {"JOHN"}, tree.root, outbound_env()).status, 0);
    expect_outgoing_once(count_outgoing(tree, 3), 3, true);
}

TEST(ExactlyOnceOverlap, TwoKatopmRunsStartedTogetherDeliverEveryMessageOnce) {
    tree_fixture tree;
    make_inbound_tree(tree);
    // Each message costs many times as much under Wine.
    std::vector<std::string> messages = mailbox_messages("sender", under_wine() ? 1000 : 6000);
    put_file(tree.path(mailbox), joined(messages));
    started_run first = start_program(KATOPM_PATH, {"JOHN"}, tree.root, inbound_env());
    started_run second = start_program(KATOPM_PATH, {"JOHN"}, tree.root, inbound_env());
    std::vector<ended_run> ends = {finish_program(first, 60), finish_program(second, 60)};

    std::vector<std::string> faults;
    expect_delivered(count_new_mail(tree, faults), once_each(messages));
    EXPECT_EQ(faults, std::vector<std::string>{});
    std::multiset<int> statuses = {ends[0].status, ends[1].status};
    // The one that waited for the mailbox lock found no mailbox (17), or gave up waiting (22).
    EXPECT_TRUE(statuses == std::multiset<int>({0, 17}) || statuses == std::multiset<int>({0, 22}))
        << "statuses " << testing::PrintToString(statuses);
    EXPECT_EQ(tree.list(mail_dir), std::vector<std::string>{});
}

#ifndef _WIN32
// Stop signals sent from outside, through to the end of section 2: POSIX only (Windows has console
// events, which a run started without a console does not get from the test).
// True once the process catches `sig`: its handler is in place (bounded wait).
bool catches_signal(pid_t pid, int sig) {
    for (int tries = 0; tries < 2000; ++tries) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 7, "SigCgt:") == 0 &&
                (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1) & 1) != 0)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A run waiting for a lock held by somebody else ends at once on a stop signal, touching nothing.
TEST(ExactlyOnceOverlap, StopSignalDuringALockWaitEndsTheRunAtOnce) {
    struct wait_case {
        const char* name;
        bool inbound;
        int sig;
        std::string text;
    };
    const wait_case cases[] = {
        {"katopm waiting for the mailer's mailbox lock", true, SIGTERM,
         "katopm: Stopped by signal 15, nothing delivered"},
        {"pmtoka waiting for another run's gateway lock", false, SIGINT,
         "pmtoka: Stopped by signal 2, nothing sent"},
    };
    for (const wait_case& c : cases) {
        SCOPED_TRACE(c.name);
        tree_fixture tree;
        int held = -1;
        if (c.inbound) {
            make_inbound_tree(tree);
            put_file(tree.path(mailbox), joined(mailbox_messages("sender", 3)));
            put_file(tree.path(mail_dir + "/john.lck"), ""); // the mailer's lock: empty
        } else {
            make_outbound_tree(tree);
            write_outgoing(tree, 3);
            held = ::open(tree.path(gateway_dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(held, 0);
            ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
        }
        auto before = snapshot(tree);
        started_run run = start_program(c.inbound ? KATOPM_PATH : PMTOKA_PATH, {"JOHN"}, tree.root,
                                        c.inbound ? inbound_env() : outbound_env());
        ASSERT_TRUE(catches_signal(run.pid, c.sig));
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // well into the wait
        ASSERT_EQ(::kill(run.pid, c.sig), 0);
        ended_run end = finish_program(run, 20);
        if (held >= 0)
            ::close(held);
        EXPECT_FALSE(end.signalled);
        EXPECT_EQ(end.status, 128 + c.sig) << end.errors;
        EXPECT_LT(end.seconds, 4.0) << "waited on after the signal";
        EXPECT_NE(end.errors.find(c.text), std::string::npos) << end.errors;
        EXPECT_EQ(snapshot(tree), before);
    }
}

// ---------------------------------------------------------------------------------------------
// 2. A real stop signal during a large run: the run ends itself, what it wrote is complete, and
//    the next run delivers exactly the rest.

struct signal_case {
    const char* program; // "katopm" or "pmtoka"
    int sig;
    int marker; // the signal goes once the output numbered so has appeared
};

void PrintTo(const signal_case& c, std::ostream* out) {
    *out << c.program << " " << strsignal(c.sig) << " after " << c.marker;
}

class ExactlyOnceSignal : public testing::TestWithParam<signal_case> {};

TEST_P(ExactlyOnceSignal, RunEndsCleanlyAndTheNextDeliversExactlyTheRest) {
    const signal_case& c = GetParam();
    bool inbound = std::string(c.program) == "katopm";
    std::string program = inbound ? KATOPM_PATH : PMTOKA_PATH;
    environment env = inbound ? inbound_env() : outbound_env();
    std::string marker = inbound ? user_dir + "/" + std::to_string(c.marker) + ".CNM"
                                 : queue_dir + "/" + std::to_string(c.marker) + ".wrk";
    int count = inbound ? 6000 : 1000;
    // A run that ends before the signal lands proves nothing: again with twice the mail.
    for (int attempt = 0; attempt < 3; ++attempt, count *= 2) {
        tree_fixture tree;
        std::vector<std::string> messages;
        if (inbound) {
            make_inbound_tree(tree);
            messages = mailbox_messages("sender", count);
            put_file(tree.path(mailbox), joined(messages));
        } else {
            make_outbound_tree(tree);
            write_outgoing(tree, count);
        }
        bool midway = false;
        ended_run stopped = signal_midway(tree, program, env, marker, c.sig, midway);
        if (!midway || stopped.status == 0)
            continue;

        EXPECT_FALSE(stopped.signalled) << "killed by the signal instead of ending the run itself";
        EXPECT_EQ(stopped.status, 128 + c.sig);
        EXPECT_EQ(stopped.output, "");
        std::string stop_text = std::string(c.program) + ": Stopped by signal " + std::to_string(c.sig) +
                                (inbound ? ", the rest stays in C/SPOOL/MAIL/john.tkn for the next run"
                                         : ", the messages not yet queued wait for the next run");
        EXPECT_NE(stopped.errors.find(stop_text), std::string::npos) << stopped.errors.substr(0, 2000);
        if (inbound) {
            EXPECT_TRUE(tree.exists(taken_file));
            EXPECT_EQ(tree.list(mail_dir), std::vector<std::string>{"john.tkn"}) << "the lock is released";
            std::vector<std::string> faults;
            auto copies = count_new_mail(tree, faults);
            EXPECT_EQ(faults, std::vector<std::string>{});
            // Complete messages only, none twice, and not all of them yet.
            std::map<std::string, int> wanted = once_each(messages);
            for (const auto& [bytes, copies_of] : copies) {
                EXPECT_EQ(copies_of, 1) << testing::PrintToString(bytes);
                EXPECT_EQ(wanted.count(bytes), 1u)
                    << "not a whole message: " << testing::PrintToString(bytes);
            }
            EXPECT_GE(copies.size(), static_cast<std::size_t>(c.marker));
            EXPECT_LT(copies.size(), messages.size());

            run_result next = run_program(program, {"JOHN"}, tree.root, env);
            EXPECT_EQ(next.status, 0) << next.errors.substr(0, 2000);
            EXPECT_NE(
                tree.read("katopm.log").value_or("").find("katopm: Resuming C/SPOOL/MAIL/john.tkn at byte "),
                std::string::npos);
            copies = count_new_mail(tree, faults);
            EXPECT_EQ(faults, std::vector<std::string>{});
            expect_delivered(copies, wanted);
            EXPECT_EQ(tree.list(mail_dir), std::vector<std::string>{});
            EXPECT_FALSE(tree.exists(user_dir + "/.katopm.progress"));
        } else {
            tally seen = count_outgoing(tree, count);
            expect_outgoing_once(seen, count, false);
            EXPECT_GE(seen.outputs.size(), static_cast<std::size_t>(c.marker));
            EXPECT_FALSE(seen.in_source.empty()) << "every message sent before the signal";

            run_result next = run_program(program, {"JOHN"}, tree.root, env);
            EXPECT_EQ(next.status, 0) << next.errors.substr(0, 2000);
            expect_outgoing_once(count_outgoing(tree, count), count, true);
            EXPECT_EQ(tree.list(gateway_dir), std::vector<std::string>{});
        }
        return;
    }
    FAIL() << "every run ended before the signal could land";
}

INSTANTIATE_TEST_SUITE_P(
    Signals, ExactlyOnceSignal,
    testing::Values(signal_case{"katopm", SIGTERM, 200}, signal_case{"katopm", SIGINT, 1500},
                    signal_case{"katopm", SIGHUP, 50}, signal_case{"pmtoka", SIGTERM, 100},
                    signal_case{"pmtoka", SIGINT, 600}, signal_case{"pmtoka", SIGHUP, 30}),
    [](const testing::TestParamInfo<signal_case>& test) {
        return std::string(test.param.program) + "_" + sigabbrev_np(test.param.sig);
    });

#endif

// Whether the test can ask a run to stop from outside. Windows has no signals, and the test's runs
// there have no console to send an event to: they are only ever ended hard.
#ifdef _WIN32
constexpr bool stops_from_outside = false;
#else
constexpr bool stops_from_outside = true;
#endif

// Ends a run from outside at once (SIGKILL, TerminateProcess on Windows) or asks it to stop
// (SIGTERM, POSIX only); false where that could not be done.
bool interrupt(started_run& run, bool hard) {
#ifdef _WIN32
    return hard && end_hard(run);
#else
    return ::kill(run.pid, hard ? SIGKILL : SIGTERM) == 0;
#endif
}

// The status of a run interrupted so, ending itself on the stop request where it was asked.
int interrupted_status(bool hard) {
    return hard ? killed_status : 128 + SIGTERM;
}

// Starts a run, waits until `marker` exists in the tree (the run has come that far), then
// interrupts it. False in `interrupted_midway` when the run ended before the marker appeared.
// `run` is the run, kept by the caller until the next run has looked at what it left.
ended_run interrupt_midway(const tree_fixture& tree, const std::string& program, const environment& env,
                           const std::string& marker, bool hard, bool& interrupted_midway, started_run& run) {
    run = start_program(program, {"JOHN"}, tree.root, env);
    interrupted_midway = false;
    // Under Wine, on a busy machine, a large run may take well over its POSIX time.
    const int time_limit_s = under_wine() ? 180 : 60;
    auto deadline = clock_type::now() + std::chrono::seconds(under_wine() ? 120 : 20);
    while (!has_ended(run) && clock_type::now() < deadline) {
        if (tree.exists(marker)) {
            interrupted_midway = interrupt(run, hard);
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return finish_program(run, time_limit_s);
}

// Several workers write a split's files at once: runs stopped (SIGTERM) and killed (SIGKILL) at
// random points of a large split, each followed by the next run, still deliver every message
// exactly once. Some messages are larger than what a run holds, so the reading side writes them
// itself among the workers' files. (Windows: killed only, see stops_from_outside.)
TEST(ExactlyOnceWorkers, StoppedAndKilledRunsWithFourWorkersDeliverEveryMessageOnce) {
    const environment env = with(inbound_env(), "GATEWAY_WORKERS", "4");
    std::mt19937 random(20261220);
    int interrupted = 0;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        tree_fixture tree;
        make_inbound_tree(tree);
        // Under Wine each message costs many times as much: fewer, still past one large message.
        std::vector<std::string> messages = mailbox_messages("sender", under_wine() ? 1000 : 3000);
        for (std::size_t i = 700; i < messages.size(); i += 900)
            messages[i] += std::string(200 * 1024, 'x') + "\n";
        put_file(tree.path(mailbox), joined(messages));
        const std::map<std::string, int> wanted = once_each(messages);

        std::vector<started_run> runs; // kept until the round's last run has looked
        for (int run = 0; run < 3; ++run) {
            started_run& started = runs.emplace_back(start_program(KATOPM_PATH, {"JOHN"}, tree.root, env));
            bool hard = (round + run) % 2 == 0 || !stops_from_outside;
            // After a random number of files, and a little more: inside a batch's writing or its
            // naming, early enough that the stop lands before the run's end.
            std::string marker =
                user_dir + "/" + std::to_string(1 + random() % (messages.size() * 2 / 3)) + ".CNM";
            auto deadline = clock_type::now() + std::chrono::seconds(30);
            bool sent = false;
            while (!has_ended(started) && clock_type::now() < deadline) {
                if (tree.exists(marker)) {
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
                    sent = interrupt(started, hard);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ended_run ended = finish_program(started, 60);
            if (ended.status == 0)
                break; // done before the signal landed
            ASSERT_TRUE(sent) << ended.errors.substr(0, 2000);
            EXPECT_EQ(ended.status, interrupted_status(hard)) << ended.errors.substr(0, 2000);
            ++interrupted;
            // Whole messages only, none twice.
            std::vector<std::string> faults;
            for (const auto& [bytes, copies] : count_new_mail(tree, faults)) {
                EXPECT_EQ(copies, 1) << testing::PrintToString(bytes.substr(0, 40));
                EXPECT_EQ(wanted.count(bytes), 1u)
                    << "not a whole message: " << testing::PrintToString(bytes.substr(0, 40));
            }
            if (testing::Test::HasFailure())
                return;
        }
        run_result last = run_program(KATOPM_PATH, {"JOHN"}, tree.root, env);
        EXPECT_TRUE(last.status == 0 || last.status == 17) << last.errors.substr(0, 2000);
        std::vector<std::string> faults;
        auto copies = count_new_mail(tree, faults);
        EXPECT_EQ(faults, std::vector<std::string>{});
        expect_delivered(copies, wanted);
        EXPECT_EQ(tree.list(mail_dir), std::vector<std::string>{});
        EXPECT_FALSE(tree.exists(user_dir + "/.katopm.progress"));
        if (testing::Test::HasFailure())
            return;
    }
    EXPECT_GE(interrupted, 4) << "most runs ended before their signal";
}

// Several workers writing jobs at once: a stop (SIGTERM) or a kill (SIGKILL) at a random moment of
// a large conversion, with jobs in flight and a batch half handed over. The mailer (the JNOS
// model) scans the queue as it is left, the next run finishes or takes back what the first left,
// the mailer scans again: every message has reached its mailbox exactly once, and nothing is left
// in the gateway directory. The draw is printed: a failure names the moment that showed it.
// (Windows: killed only, see stops_from_outside.)
TEST(ExactlyOncePool, StopOrKillAtRandomMomentsWithFourWorkersDeliversEveryMessageOnce) {
    const int count = under_wine() ? 400 : 1500; // each message costs many times as much under Wine
    const environment env = with(outbound_env(), "GATEWAY_WORKERS", "4");
    auto message = [](int i) {
        return "From: Fred Bloggs <fred@elsewhere.example>\nTo: john@pc1\nSubject: number " +
               std::to_string(i) + "\n\nThe body of message " + std::to_string(i) + ".\n";
    };
    auto make_tree = [&](const tree_fixture& tree) {
        make_outbound_tree(tree);
        tree.make_dir(mail_dir);
        for (int i = 0; i < count; ++i)
            put_file(tree.path(gateway_dir + "/" + message_name(i)), message(i), 0644);
    };
    // Under Wine, on a busy machine, a run that takes back a large batch may take minutes.
    const int time_limit_s = under_wine() ? 180 : 60;
    auto scan = [&](const tree_fixture& tree) {
        return run_program(MODEL_MAILER_PATH, {"scan", tree.path("C"), "--pause-ms=0"}, tree.root, {},
                           time_limit_s);
    };
    unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::srand(seed);
    int midway = 0;
    for (int round = 0; round < 6; ++round) {
        bool hard = round % 2 == 0 || !stops_from_outside;
        // The moment: once a drawn job's text is there (jobs being written) or, every other
        // round, its routing file's name (a batch being handed over).
        std::string marker = queue_dir + "/" + std::to_string(1 + std::rand() % (count * 9 / 10)) +
                             (round % 4 < 2 ? ".txt" : ".wrk");
        SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round) + ": " +
                     (hard ? "KILL" : "TERM") + " once " + marker + " is there");
        tree_fixture tree;
        make_tree(tree);
        bool landed = false;
        started_run first_run;
        ended_run first = interrupt_midway(tree, PMTOKA_PATH, env, marker, hard, landed, first_run);
        midway += landed ? 1 : 0;
        if (!hard) {
            EXPECT_FALSE(first.signalled) << "killed by the signal instead of ending the run itself";
            EXPECT_TRUE(first.status == 0 || first.status == 128 + SIGTERM) << first.errors.substr(0, 2000);
        }
        run_result scanned = scan(tree);
        EXPECT_EQ(scanned.status, 0) << scanned.output;
        run_result next = run_program(PMTOKA_PATH, {"JOHN"}, tree.root, env, time_limit_s);
        EXPECT_TRUE(next.status == 0 || next.status == 15)
            << "status " << next.status << ": " << next.errors.substr(0, 2000); // 15: nothing left
        scanned = scan(tree);
        EXPECT_EQ(scanned.status, 0) << scanned.output;

        EXPECT_EQ(tree.list(gateway_dir), with_directory_lock({}));
        EXPECT_EQ(tree.list(queue_dir), std::vector<std::string>{"sequence.seq"});
        std::string delivered;
        for (const std::string& name : tree.list(mail_dir))
            if (name == "john.txt" || name == "JOHN.TXT")
                delivered += tree.read(mail_dir + "/" + name).value_or("");
        std::map<int, int> seen;
        for (std::size_t at_line = delivered.find("Subject: number "); at_line != std::string::npos;
             at_line = delivered.find("Subject: number ", at_line + 1))
            ++seen[std::atoi(delivered.c_str() + at_line + 16)];
        std::vector<int> lost, doubled;
        for (int i = 0; i < count; ++i) {
            if (seen[i] == 0)
                lost.push_back(i);
            if (seen[i] > 1)
                doubled.push_back(i);
        }
        EXPECT_EQ(lost, std::vector<int>{});
        EXPECT_EQ(doubled, std::vector<int>{});
    }
    EXPECT_GE(midway, 4) << "the runs ended before the signals could land";
}

// A mailer restarted during a split (a watchdog): its start-up clears every mailbox lock and it
// goes on delivering. The split works on the taken mailbox, which no mailer opens, so nothing
// that arrives meanwhile is lost or doubled: it waits in the new mailbox for the next run.
TEST(ExactlyOnceMailerRestart, MailArrivingDuringASplitEndsUpOnceInNewMail) {
    tree_fixture tree;
    tree.make_dir("m/spool/mqueue");
    tree.make_dir("m/spool/mail");
    tree.make_dir("pm/john");
    const environment env = {{"KA9Q", "m/spool/mqueue"}, {"PMAIL", "pm"}};
    auto model = [&](const std::vector<std::string>& args) {
        return run_program(MODEL_MAILER_PATH, args, tree.root, {}).status;
    };
    // Enough that the split is seen under way (and, under Wine, where it cannot be held still,
    // outlasts the mailer's restart and delivery: each message costs many times as much there).
    const int before = under_wine() ? 1000 : 4000;
    constexpr int during = 200;
    ASSERT_EQ(model({"deliver-numbered", "m", "john", "sender@example.com", "1", std::to_string(before),
                     "--pause-ms=0"}),
              0);

    started_run split = start_program(KATOPM_PATH, {"john"}, tree.root, env);
    bool taken = false;
    for (int wait = 0; wait < 5000 && !(taken = tree.exists("m/spool/mail/john.tkn")); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
#ifndef _WIN32
    // Held still once it splits (the mailer's lock long let go), so that the split outlasts the
    // mailer's restart however fast it is.
    bool splitting = false;
    for (int wait = 0; wait < 5000 && taken && !(splitting = tree.exists("pm/john/.katopm.progress")); ++wait)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool held = splitting && ::kill(split.pid, SIGSTOP) == 0;
#endif
    // The mailer starts again while the split runs, and delivers.
    EXPECT_EQ(model({"startup", "m"}), 0);
    EXPECT_EQ(model({"deliver-numbered", "m", "john", "sender@example.com", std::to_string(before + 1),
                     std::to_string(before + during), "--pause-ms=0"}),
              0);
    bool overlapped = taken && !has_ended(split);
#ifndef _WIN32
    if (held)
        ::kill(split.pid, SIGCONT);
#endif
    ended_run first = finish_program(split, 120);
    EXPECT_EQ(first.status, 0) << first.errors;
    EXPECT_TRUE(overlapped) << "the split ended before the mailer delivered again";
    EXPECT_TRUE(tree.exists("m/spool/mail/john.txt")) << "the mail that came during the split waits";
    run_result next = run_program(KATOPM_PATH, {"john"}, tree.root, env);
    EXPECT_EQ(next.status, 0) << next.errors;

    std::map<long, int> seen;
    for (const std::string& name : tree.list("pm/john")) {
        if (name == directory_lock_name)
            continue;
        std::string text = tree.read("pm/john/" + name).value_or("");
        std::size_t at = text.find("Subject: message ");
        ASSERT_NE(at, std::string::npos) << name;
        ++seen[std::atol(text.c_str() + at + 17)];
    }
    std::vector<long> lost, doubled;
    for (long k = 1; k <= before + during; ++k) {
        if (seen[k] == 0)
            lost.push_back(k);
        if (seen[k] > 1)
            doubled.push_back(k);
    }
    EXPECT_EQ(lost, std::vector<long>{});
    EXPECT_EQ(doubled, std::vector<long>{});
    // The mailer's index of the mailbox is its own: it drops it once the mailbox is gone.
    EXPECT_EQ(model({"tidy", "m"}), 0);
    EXPECT_EQ(tree.list("m/spool/mail"), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// 3. The new-mail numbers run out.

TEST(ExactlyOnceNumbers, WhatFitsIsDeliveredTheRestWaitsUntilTheClientHasReadSome) {
    if (under_wine())
        GTEST_SKIP() << "Wine looks for another letter case of each new name through the whole "
                        "directory: 65 536 files take it longer than the test may run";
    tree_fixture tree;
    make_inbound_tree(tree);
    // Every 16-bit number has its (empty, unread) new-mail file but three.
    const std::set<int> free_numbers = {100, 200, 300};
    for (int number = -32768; number <= 32767; ++number)
        if (free_numbers.count(number) == 0)
            put_file(tree.path(user_dir + "/" + std::to_string(number) + ".CNM"), "");
    std::vector<std::string> messages = mailbox_messages("sender", 6);
    put_file(tree.path(mailbox), joined(messages));
    const std::string full_text = "katopm: No free number for new mail in C/PMAIL/JOHN/, the rest stays in "
                                  "C/SPOOL/MAIL/john.tkn until some mail has been read";

    std::vector<std::string> faults;
    auto delivered = [&] {
        auto copies = count_new_mail(tree, faults);
        copies.erase("");
        return copies;
    };
    run_result first = run_program(KATOPM_PATH, {"JOHN"}, tree.root, inbound_env());
    EXPECT_EQ(first.status, 21);
    EXPECT_NE(first.errors.find(full_text), std::string::npos) << first.errors;
    EXPECT_TRUE(tree.exists(taken_file));
    expect_delivered(delivered(), once_each({messages[0], messages[1], messages[2]}));
    for (int number : free_numbers)
        EXPECT_TRUE(tree.exists(user_dir + "/" + std::to_string(number) + ".CNM"));

    // Nobody has read anything: the next run delivers nothing again and still says why.
    run_result again = run_program(KATOPM_PATH, {"JOHN"}, tree.root, inbound_env());
    EXPECT_EQ(again.status, 21);
    EXPECT_NE(again.errors.find(full_text), std::string::npos) << again.errors;
    expect_delivered(delivered(), once_each({messages[0], messages[1], messages[2]}));

    // The client reads and deletes the three new messages and one of the old ones.
    std::map<std::string, int> read_by_client;
    for (int number : {100, 200, 300, -5}) {
        std::string name = user_dir + "/" + std::to_string(number) + ".CNM";
        ++read_by_client[tree.read(name).value_or("<missing>")];
        ASSERT_TRUE(std::filesystem::remove(tree.path(name)));
    }
    run_result last = run_program(KATOPM_PATH, {"JOHN"}, tree.root, inbound_env());
    EXPECT_EQ(last.status, 0) << last.errors;
    EXPECT_FALSE(tree.exists(taken_file));
    auto copies = delivered();
    for (const auto& [bytes, count] : read_by_client)
        if (!bytes.empty())
            copies[bytes] += count;
    expect_delivered(copies, once_each(messages));
    EXPECT_EQ(faults, std::vector<std::string>{});
}

#ifndef _WIN32
// 65,536 files made before the run: under Wine that alone outlasts the test's time (see the
// numbers test above).
// The numbers run out in the middle of a batch's naming, while the workers already write the
// next batch: what got a number is delivered, in order, the files written for the next batch go
// again, and the rest waits in the taken file until the client has read some.
TEST(ExactlyOnceNumbers, RunningOutWhileTheNextBatchIsWrittenKeepsTheRestWaiting) {
    for (const char* workers : {"1", "4"}) {
        SCOPED_TRACE(std::string("workers ") + workers);
        const environment env = with(inbound_env(), "GATEWAY_WORKERS", workers);
        tree_fixture tree;
        make_inbound_tree(tree);
        for (int number = -32768; number <= 32767; ++number) // 1 to 1100 are free
            if (number < 1 || number > 1100)
                put_file(tree.path(user_dir + "/" + std::to_string(number) + ".CNM"), "");
        std::vector<std::string> messages = mailbox_messages("sender", 3000);
        put_file(tree.path(mailbox), joined(messages));

        run_result first = run_program(KATOPM_PATH, {"JOHN"}, tree.root, env);
        EXPECT_EQ(first.status, 21) << first.errors;
        EXPECT_NE(first.errors.find("katopm: No free number for new mail"), std::string::npos)
            << first.errors;
        EXPECT_TRUE(tree.exists(taken_file));
        for (int number : {1, 1100})
            EXPECT_EQ(tree.read(user_dir + "/" + std::to_string(number) + ".CNM"),
                      crlf(messages[static_cast<std::size_t>(number - 1)]));
        std::vector<std::string> faults; // a hidden file left behind is one
        auto copies = count_new_mail(tree, faults);
        copies.erase("");
        expect_delivered(copies, once_each({messages.begin(), messages.begin() + 1100}));
        EXPECT_EQ(faults, std::vector<std::string>{});

        // The client has read 2,000 of the old ones: the rest arrives, once.
        for (int number = 1101; number <= 3100; ++number)
            ASSERT_EQ(::unlink(tree.path(user_dir + "/" + std::to_string(number) + ".CNM").c_str()), 0);
        run_result next = run_program(KATOPM_PATH, {"JOHN"}, tree.root, env);
        EXPECT_EQ(next.status, 0) << next.errors;
        copies = count_new_mail(tree, faults);
        copies.erase("");
        expect_delivered(copies, once_each(messages));
        EXPECT_EQ(faults, std::vector<std::string>{});
        EXPECT_FALSE(tree.exists(taken_file));
    }
}
#endif

#ifndef _WIN32
// Section 4 is POSIX only: links, FIFOs, modes, umasks and owners.
// ---------------------------------------------------------------------------------------------
// 4. Hostile and odd files: a link or a FIFO where a gateway reads or writes.

struct hostile_case {
    const char* name;
    bool inbound; // katopm, else pmtoka
    std::function<void(const tree_fixture&)> plant;
    int status;
    std::string text;                   // said on standard error or in the run log
    bool delivers = false;              // the run delivers its mail all the same; else it touches nothing
    std::vector<std::string> kept = {}; // entries that must stay exactly as planted
    // A shell command run by the very process that then becomes the gateway (`$$` is its process
    // id), for names that hold it: the gateway's own temporaries.
    std::string plant_in_run = "";
};

void PrintTo(const hostile_case& c, std::ostream* out) {
    *out << c.name;
}

std::vector<hostile_case> hostile_cases() {
    auto target = [](const tree_fixture& tree) { put_file(tree.path(outside + "/target"), "42", 0644); };
    return {
        {"inbound_counter_linked_outside", true,
         [=](const tree_fixture& tree) {
             target(tree);
             make_link(tree, inbound_counter, tree.path(outside + "/target"));
         },
         20, "katopm: Unable to open sequence file C/PMAIL/SEQUENCE.SEQ"},
        {"queue_counter_linked_outside", false,
         [=](const tree_fixture& tree) {
             target(tree);
             make_link(tree, queue_counter, tree.path(outside + "/target"));
         },
         20, "pmtoka: Unable to write C/SPOOL/MQUEUE/sequence.seq"},
        {"mailbox_linked_to_a_private_file", true,
         [](const tree_fixture& tree) {
             put_file(tree.path(outside + "/private"), "From a\nsecret\nFrom b\nsecret too\n", 0600);
             make_link(tree, mailbox, tree.path(outside + "/private"));
         },
         20, "katopm: Unable to open mailbox C/SPOOL/MAIL/JOHN.TXT"},
        {"mailbox_a_fifo", true, [](const tree_fixture& tree) { make_fifo(tree, mailbox); }, 20,
         "katopm: Unable to open mailbox C/SPOOL/MAIL/JOHN.TXT"},
        // A second name of another file in the counter's place is not written through: replaced by
        // a copy of its own, which goes on from its number.
        {"inbound_counter_a_hard_link",
         true,
         [=](const tree_fixture& tree) {
             target(tree);
             make_hard_link(tree, inbound_counter, tree.path(outside + "/target"));
         },
         0,
         "",
         true,
         {outside + "/target"}},
        {"inbound_counter_a_fifo", true, [](const tree_fixture& tree) { make_fifo(tree, inbound_counter); },
         20, "katopm: Unable to open sequence file C/PMAIL/SEQUENCE.SEQ"},
        {"queue_counter_a_fifo", false, [](const tree_fixture& tree) { make_fifo(tree, queue_counter); }, 20,
         "pmtoka: Unable to write C/SPOOL/MQUEUE/sequence.seq"},
        {"autoexec_a_fifo", false, [](const tree_fixture& tree) { make_fifo(tree, "C/autoexec.net"); }, 18,
         "pmtoka: unable to find C/autoexec.net cannot add host details"},
        // Not a regular file, so not a message: not even listed.
        {"only_message_a_fifo", false,
         [](const tree_fixture& tree) {
             for (int i = 1; i < 3; ++i)
                 std::filesystem::remove(tree.path(gateway_dir + "/" + message_name(i)));
             make_fifo(tree, gateway_dir + "/" + message_name(0));
         },
         15, "pmtoka: File GW/*.TXT not found, nothing to process"},
        {"message_a_fifo_beside_others",
         false,
         [](const tree_fixture& tree) { make_fifo(tree, gateway_dir + "/A.TXT"); },
         0,
         "",
         true,
         {"GW/A.TXT"}},
        // The progress records: never written through a link, nor waited on as a FIFO.
        {"inbound_record_linked_outside",
         true,
         [=](const tree_fixture& tree) {
             target(tree);
             make_link(tree, user_dir + "/.katopm.progress", tree.path(outside + "/target"));
         },
         0,
         "",
         true,
         {outside + "/target"}},
        {"inbound_record_a_fifo", true,
         [](const tree_fixture& tree) { make_fifo(tree, user_dir + "/.katopm.progress"); }, 0, "", true},
        {"outbound_record_linked_outside",
         false,
         [=](const tree_fixture& tree) {
             target(tree);
             make_link(tree, gateway_dir + "/.pmtoka.progress", tree.path(outside + "/target"));
         },
         0,
         "",
         true,
         {outside + "/target"}},
        {"outbound_record_a_fifo", false,
         [](const tree_fixture& tree) { make_fifo(tree, gateway_dir + "/.pmtoka.progress"); }, 0, "", true},
        // ... nor through a second name of another file (a hard link) planted where they belong.
        {"inbound_record_a_hard_link",
         true,
         [=](const tree_fixture& tree) {
             target(tree);
             make_hard_link(tree, user_dir + "/.katopm.progress", tree.path(outside + "/target"));
         },
         0,
         "",
         true,
         {outside + "/target"}},
        {"outbound_record_a_hard_link",
         false,
         [=](const tree_fixture& tree) {
             target(tree);
             make_hard_link(tree, gateway_dir + "/.pmtoka.progress", tree.path(outside + "/target"));
         },
         0,
         "",
         true,
         {outside + "/target"}},
        // The queue counter's temporary has a name that is easily foreseen: whatever holds it is
        // neither waited on nor written through.
        {"queue_counter_temporary_a_fifo",
         false,
         [](const tree_fixture&) {},
         0,
         "",
         true,
         {},
         "mkfifo C/SPOOL/MQUEUE/.pmtoka-$$-replace.tmp"},
        {"queue_counter_temporary_linked_outside",
         false,
         target,
         0,
         "",
         true,
         {outside + "/target"},
         "ln -s ../../../OUTSIDE/target C/SPOOL/MQUEUE/.pmtoka-$$-replace.tmp"},
        {"queue_counter_temporary_hard_linked_outside",
         false,
         target,
         0,
         "",
         true,
         {outside + "/target"},
         "ln OUTSIDE/target C/SPOOL/MQUEUE/.pmtoka-$$-replace.tmp"},
    };
}

class ExactlyOnceHostile : public testing::TestWithParam<hostile_case> {};

TEST_P(ExactlyOnceHostile, RefusedOrPassedOverPromptlyWithNothingElseTouched) {
    const hostile_case& c = GetParam();
    tree_fixture tree;
    std::vector<std::string> messages = mailbox_messages("sender", 3);
    if (c.inbound) {
        make_inbound_tree(tree);
        put_file(tree.path(mailbox), joined(messages));
    } else {
        make_outbound_tree(tree);
        write_outgoing(tree, 3);
    }
    c.plant(tree);
    auto before = snapshot(tree);

    std::string program = c.inbound ? KATOPM_PATH : PMTOKA_PATH;
    environment env = c.inbound ? inbound_env() : outbound_env();
    run_result result = c.plant_in_run.empty()
                            ? run_program(program, {"JOHN"}, tree.root, env, 10)
                            : run_program("/bin/sh", {"-c", c.plant_in_run + " && exec " + program + " JOHN"},
                                          tree.root, env, 10);
    EXPECT_EQ(result.status, c.status) << result.errors;
    EXPECT_EQ(result.output, "");
    std::string said = result.errors + tree.read(c.inbound ? "katopm.log" : "pmtoka.log").value_or("");
    EXPECT_NE(said.find(c.text), std::string::npos) << said;
    auto after = snapshot(tree);
    if (!c.delivers) {
        EXPECT_EQ(after, before);
        return;
    }
    for (const std::string& entry : c.kept)
        EXPECT_EQ(after[entry], before[entry]) << entry;
    if (c.inbound) {
        std::vector<std::string> faults;
        expect_delivered(count_new_mail(tree, faults), once_each(messages));
        EXPECT_EQ(faults, std::vector<std::string>{});
    } else {
        tally seen = count_outgoing(tree, 3);
        for (const std::string& entry : c.kept) // a planted entry in GW is not a message
            seen.faults.erase(
                std::remove(seen.faults.begin(), seen.faults.end(), "stray or changed " + entry),
                seen.faults.end());
        expect_outgoing_once(seen, 3, true);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ExactlyOnceHostile, testing::ValuesIn(hostile_cases()),
                         [](const testing::TestParamInfo<hostile_case>& test) { return test.param.name; });

// Job files are never more readable than their source, whatever the umask.
struct mode_case {
    bool inbound;
    mode_t source;
};

class ExactlyOnceModes : public testing::TestWithParam<mode_case> {};

TEST_P(ExactlyOnceModes, OutputsAreNoMoreReadableThanTheirSource) {
    const mode_case& c = GetParam();
    umask_for_test mask(022);
    tree_fixture tree;
    make_outbound_tree(tree);
    write_outgoing(tree, 1, c.source);
    ASSERT_EQ(run_program(PMTOKA_PATH, {"JOHN"}, tree.root, outbound_env()).status, 0);
    for (const std::string& output : {queue_dir + "/1.txt", queue_dir + "/1.wrk"}) {
        struct stat info {};
        ASSERT_EQ(::lstat(tree.path(output).c_str(), &info), 0) << output;
        // Queue jobs are for the mailer's account, the queue directory's group: read and write for
        // owner and group whatever the umask, others only where the message let them read.
        mode_t expected = 0660 | (c.source & 0004);
        EXPECT_EQ(info.st_mode & 0777, expected) << output;
        if ((c.source & 007) == 0) {
            EXPECT_EQ(info.st_mode & 007, 0u) << output << " readable by others";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, ExactlyOnceModes,
                         testing::Values(mode_case{false, 0600}, mode_case{false, 0640},
                                         mode_case{false, 0644}),
                         [](const testing::TestParamInfo<mode_case>& test) {
                             return std::string("pmtoka_0") + std::to_string(test.param.source >> 6) +
                                    std::to_string(test.param.source >> 3 & 7) +
                                    std::to_string(test.param.source & 7);
                         });

// New-mail files are for the Pegasus Mail user and group, whatever mode the mailer gave the
// mailbox (the original NOS makes every file 0600) and whatever the umask: owner and group read
// and write, others read only where the mailbox let them.
TEST(ExactlyOnceNewMailModes, OwnerAndGroupOfTheUserDirectoryMayReadThem) {
    struct new_mail_mode_case {
        mode_t mailbox;
        mode_t umask;
        mode_t expected;
    };
    const new_mail_mode_case cases[] = {
        {0600, 022, 0660}, {0600, 077, 0660}, {0640, 022, 0660}, {0644, 022, 0664}, {0666, 002, 0664},
    };
    for (const new_mail_mode_case& c : cases) {
        SCOPED_TRACE("mailbox " + std::to_string(c.mailbox) + " umask " + std::to_string(c.umask));
        umask_for_test mask(c.umask);
        tree_fixture tree;
        make_inbound_tree(tree);
        // Enough files for the later ones to be made as the first ones showed them to come out.
        put_file(tree.path(mailbox), joined(mailbox_messages("sender", 4)), c.mailbox);
        ASSERT_EQ(run_program(KATOPM_PATH, {"JOHN"}, tree.root, inbound_env()).status, 0);
        for (int number = 1; number <= 4; ++number) {
            std::string output = user_dir + "/" + std::to_string(number) + ".CNM";
            struct stat info {};
            ASSERT_EQ(::lstat(tree.path(output).c_str(), &info), 0) << output;
            EXPECT_EQ(info.st_mode & 0777, c.expected) << output;
        }
    }
}

// As root every new-mail file gets the user directory's owner and group, whether the directory
// passes its group on (set-group-ID), leaves it to be given, or belongs to another account.
TEST(ExactlyOnceNewMailModes, EveryFileGetsTheOwnerAndGroupOfTheUserDirectory) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    struct owner_case {
        uid_t owner;
        gid_t group;
        mode_t dir_mode;
    };
    const owner_case cases[] = {{0, 4323, 02770}, {0, 4323, 0770}, {4321, 4323, 0770}, {4321, 4323, 02770}};
    for (const owner_case& c : cases) {
        SCOPED_TRACE("owner " + std::to_string(c.owner) + " mode " + std::to_string(c.dir_mode));
        umask_for_test mask(022);
        tree_fixture tree;
        make_inbound_tree(tree);
        ASSERT_EQ(::chown(tree.path(user_dir).c_str(), c.owner, c.group), 0);
        ASSERT_EQ(::chmod(tree.path(user_dir).c_str(), c.dir_mode), 0);
        put_file(tree.path(mailbox), joined(mailbox_messages("sender", 5)), 0600);
        ASSERT_EQ(run_program(KATOPM_PATH, {"JOHN"}, tree.root, inbound_env()).status, 0);
        for (int number = 1; number <= 5; ++number) {
            struct stat info {};
            std::string output = user_dir + "/" + std::to_string(number) + ".CNM";
            ASSERT_EQ(::lstat(tree.path(output).c_str(), &info), 0) << output;
            EXPECT_EQ(std::make_pair(info.st_uid, info.st_gid), std::make_pair(c.owner, c.group)) << output;
            EXPECT_EQ(info.st_mode & 0777, 0660u) << output;
        }
    }
}

// A run as root in the service account's tree gives what it makes (new mail, the counter it
// creates, the record of a stopped split) to the owners of their directories: the service
// account's next run goes on from there, and the Pegasus Mail user reads the mail.
TEST(ExactlyOnceNewMailModes, RootRunThenServiceAccountRunGoOnTogether) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    constexpr uid_t service = 4321;
    constexpr gid_t service_group = 4322;
    constexpr gid_t pegasus_group = 4323;
    tree_fixture tree;
    make_inbound_tree(tree);
    ASSERT_EQ(::chmod(tree.root.c_str(), 0777), 0); // the run log goes where the run starts
    for (const std::string& dir : {pmail_dir, mail_dir})
        ASSERT_EQ(::chown(tree.path(dir).c_str(), service, service_group), 0);
    ASSERT_EQ(::chown(tree.path(user_dir).c_str(), service, pegasus_group), 0);
    std::vector<std::string> messages = mailbox_messages("sender", 1200);
    put_file(tree.path(mailbox), joined(messages), 0600);
    ASSERT_EQ(::chown(tree.path(mailbox).c_str(), service, service_group), 0);

    // Root's run stops halfway (a stop signal at half of a whole run's host operations): a taken
    // mailbox and a record are left.
    long operations = 0;
    {
        tree_fixture clean;
        make_inbound_tree(clean);
        put_file(clean.path(mailbox), joined(messages), 0600);
        operations = run_under_test("katopm", "-", {"JOHN"}, clean.root, inbound_env()).operations;
    }
    run_result stopped = run_under_test("katopm", std::to_string(operations / 2) + ":term", {"JOHN"},
                                        tree.root, inbound_env());
    ASSERT_EQ(stopped.status, 128 + SIGTERM) << stopped.errors;
    auto owner_of = [&](const std::string& relative) {
        struct stat info {};
        EXPECT_EQ(::lstat(tree.path(relative).c_str(), &info), 0) << relative;
        return std::make_pair(info.st_uid, info.st_gid);
    };
    EXPECT_EQ(owner_of(inbound_counter), std::make_pair(service, service_group));
    EXPECT_EQ(owner_of(user_dir + "/.katopm.progress"), std::make_pair(service, pegasus_group));
    EXPECT_EQ(owner_of(user_dir + "/1.CNM"), std::make_pair(service, pegasus_group));
    EXPECT_TRUE(tree.exists(taken_file));

    // The service account's run finishes the split.
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(service_group) != 0 || ::setuid(service) != 0)
            _exit(99);
        _exit(run_program(KATOPM_PATH, {"JOHN"}, tree.root, inbound_env()).status);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << tree.read("katopm.log").value_or("").substr(0, 2000);
    std::vector<std::string> faults;
    expect_delivered(count_new_mail(tree, faults), once_each(messages));
    EXPECT_EQ(faults, std::vector<std::string>{});
    EXPECT_EQ(tree.list(mail_dir), std::vector<std::string>{});
    EXPECT_EQ(owner_of(inbound_counter), std::make_pair(service, service_group));
    EXPECT_EQ(tree.read(inbound_counter), std::to_string(messages.size() + 1));
}

#endif

// ---------------------------------------------------------------------------------------------
// 5. A message the client is still writing.

// The client holding a message open while it writes it: a handle that shares reading only on
// Windows (where the gateway's read shares no writing), a plain open for writing on POSIX (where
// it breaks the gateway's read lease).
struct open_writer {
#ifdef _WIN32
    HANDLE file = INVALID_HANDLE_VALUE;
    explicit open_writer(const std::string& path)
        : file(CreateFileW(std::filesystem::path(path).wstring().c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}
    bool is_open() const {
        return file != INVALID_HANDLE_VALUE;
    }
    bool close() {
        bool closed = CloseHandle(file) != 0;
        file = INVALID_HANDLE_VALUE;
        return closed;
    }
#else
    int fd = -1;
    explicit open_writer(const std::string& path)
        : fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)) {}
    bool is_open() const {
        return fd >= 0;
    }
    bool close() {
        bool closed = ::close(fd) == 0;
        fd = -1;
        return closed;
    }
#endif
    ~open_writer() {
        if (is_open())
            close();
    }
    open_writer(const open_writer&) = delete;
    open_writer& operator=(const open_writer&) = delete;
};

// Whether this file system and process can take a read lease (a network file system may not).
// Windows has no leases: a share mode tells a message being written there.
bool leases_available(const tree_fixture& tree) {
#ifdef _WIN32
    (void)tree;
    return true;
#else
    std::string scratch = tree.path("lease-probe");
    put_file(scratch, "x");
    int fd = ::open(scratch.c_str(), O_RDONLY | O_CLOEXEC);
    bool available = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_RDLCK) == 0;
    if (available)
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    if (fd >= 0)
        ::close(fd);
    ::unlink(scratch.c_str());
    return available;
#endif
}

TEST(ExactlyOnceOpenMessage, FileStillOpenForWritingIsLeftAndSentOnceClosed) {
    tree_fixture tree;
    make_outbound_tree(tree);
    if (!leases_available(tree))
        GTEST_SKIP() << "no read lease here (fcntl F_SETLEASE): an open message cannot be told";
    write_outgoing(tree, 3);
    open_writer writer(tree.path(gateway_dir + "/" + message_name(1)));
    ASSERT_TRUE(writer.is_open());

    run_result first = run_program(PMTOKA_PATH, {"JOHN"}, tree.root, outbound_env());
    EXPECT_EQ(first.status, 0) << "a message still being written is no failure";
    EXPECT_NE(
        first.errors.find(host_spelt("pmtoka: GW/00001.TXT is still being written, left for the next run")),
        std::string::npos)
        << first.errors;
    tally seen = count_outgoing(tree, 3);
    expect_outgoing_once(seen, 3, false);
    EXPECT_EQ(seen.in_source, std::set<int>{1});

    ASSERT_TRUE(writer.close());
    run_result second = run_program(PMTOKA_PATH, {"JOHN"}, tree.root, outbound_env());
    EXPECT_EQ(second.status, 0) << second.errors;
    expect_outgoing_once(count_outgoing(tree, 3), 3, true);
}

#ifndef _WIN32
// Writers held open through POSIX descriptors (the read lease tells a message still being written).
// The gateway directory's names in the order it lists them (what a run takes them in).
std::vector<std::string> listing_order(const tree_fixture& tree, const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(tree.path(dir), ignored))
        names.push_back(entry.path().filename().string());
    return names;
}

// pmtoka takes the messages from the listing a window of 1,024 at a time. A message an earlier run
// queued and could not delete (its record says so) is deleted by the next run, never queued
// again, wherever the listing puts it: here past the first window, behind 1,100 new messages.
// And a message left in place (still being written) is passed over once, not taken again with
// every window, so that no message after it is missed.
TEST(ExactlyOnceWindows, RecordedMessagePastTheFirstWindowIsDeletedAndLeftOnesAreTakenOnce) {
    const std::string first = message_name(0);
    auto stage = [&](tree_fixture& tree, const std::string& plan) {
        make_outbound_tree(tree);
        put_file(tree.path(gateway_dir + "/" + first), outgoing_message(0));
        return run_under_test("pmtoka", plan, {"JOHN"}, tree.root, outbound_env());
    };
    long operations = 0;
    {
        tree_fixture clean;
        run_result counted = stage(clean, "-");
        ASSERT_EQ(counted.status, 0) << counted.errors;
        operations = counted.operations;
    }
    // The run whose deletion of the message fails: queued as job 1, recorded, still there.
    std::unique_ptr<tree_fixture> tree;
    for (long k = operations; k > 0 && tree == nullptr; --k) {
        auto attempt = std::make_unique<tree_fixture>();
        stage(*attempt, std::to_string(k) + ":eio");
        std::string record = attempt->read(gateway_dir + "/.pmtoka.progress").value_or("");
        if (attempt->exists(gateway_dir + "/" + first) && attempt->exists(queue_dir + "/1.wrk") &&
            record.find(" " + first + "\nsynced\n") != std::string::npos)
            tree = std::move(attempt);
    }
    ASSERT_NE(tree, nullptr) << "no failed deletion found among the run's operations";
    if (!leases_available(*tree))
        GTEST_SKIP() << "no read lease here (fcntl F_SETLEASE): an open message cannot be told";

    // New messages until 1,100 of them are listed before it (the order is the file system's).
    int count = 1;
    auto listed_before = [&] {
        std::vector<std::string> order = listing_order(*tree, gateway_dir);
        return std::find(order.begin(), order.end(), first) - order.begin();
    };
    while (listed_before() < 1100 && count < 20000)
        for (int end = count + 100; count < end; ++count)
            put_file(tree->path(gateway_dir + "/" + message_name(count)), outgoing_message(count));
    if (listed_before() < 1100)
        GTEST_SKIP() << "the file system lists the first message too early";
    // Every seventh one in the listing is still being written.
    std::vector<int> writers;
    std::set<int> writing;
    int place = 0;
    for (const std::string& name : listing_order(*tree, gateway_dir)) {
        if (name == first || name[0] == '.' || place++ % 7 != 3)
            continue;
        int fd = ::open(tree->path(gateway_dir + "/" + name).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0) << name;
        writers.push_back(fd);
        writing.insert(std::atoi(name.c_str()));
    }

    run_result next = run_program(PMTOKA_PATH, {"JOHN"}, tree->root, outbound_env());
    EXPECT_EQ(next.status, 0) << next.errors.substr(0, 2000);
    EXPECT_NE(next.errors.find("pmtoka: GW/" + first + " was queued as job 1 by an earlier run, deleted now"),
              std::string::npos)
        << next.errors.substr(0, 2000);
    std::size_t said = 0;
    for (std::size_t at = next.errors.find("is still being written"); at != std::string::npos;
         at = next.errors.find("is still being written", at + 1))
        ++said;
    EXPECT_EQ(said, writing.size()) << "each message still being written is passed over once";
    tally seen = count_outgoing(*tree, count);
    EXPECT_EQ(seen.faults, std::vector<std::string>{});
    EXPECT_EQ(seen.in_source, writing);
    std::vector<int> wrong;
    for (int i = 0; i < count; ++i)
        if (seen.outputs[i] != (writing.count(i) != 0 ? 0 : 1))
            wrong.push_back(i);
    EXPECT_EQ(wrong, std::vector<int>{}) << "each queued exactly once, those being written not yet";

    for (int fd : writers)
        ASSERT_EQ(::close(fd), 0);
    run_result last = run_program(PMTOKA_PATH, {"JOHN"}, tree->root, outbound_env());
    EXPECT_EQ(last.status, 0) << last.errors.substr(0, 2000);
    expect_outgoing_once(count_outgoing(*tree, count), count, true);
}
#endif

#ifndef _WIN32
// Section 6 stops a split with SIGTERM raised in the run (the fault layer's stop), which a Windows
// run does not catch: POSIX only.
// ---------------------------------------------------------------------------------------------
// 6. A split stopped halfway, then the taken mailbox or its record changed before the next run.
//    The record is only ever applied to the very file it names: anything else is delivered from
//    its start (doubles, never a loss), and a record that cannot be replaced stops the run.

const std::string record_file = user_dir + "/.katopm.progress";

// The record's line that begins with `key`, replaced by `line` in each of its two copies.
void edit_record(const tree_fixture& tree, const std::string& key, const std::string& line) {
    std::string record = tree.read(record_file).value_or("");
    ASSERT_EQ(record.size(), 1024u) << record;
    std::string edited;
    for (std::size_t half = 0; half < 2; ++half) {
        std::string copy = record.substr(half * 512, 512);
        std::size_t at = copy.find("\n" + key + " ");
        ASSERT_NE(at, std::string::npos) << copy;
        std::size_t end = copy.find('\n', at + 1);
        copy.replace(at + 1, end - at - 1, line);
        // The same size as before: the padding before the serial takes up the difference.
        std::size_t serial = copy.rfind("serial ");
        while (copy.size() > 512 && copy[serial - 2] == ' ') {
            copy.erase(serial - 2, 1);
            --serial;
        }
        edited += copy;
    }
    put_file(tree.path(record_file), edited, 0600);
}

// What the next run delivers of the stopped split's mailbox: the rest of it, all of it again, or
// none of it (only what the case's change returns); or it refuses and touches nothing.
enum class expect_next { rest, whole_again, none_of_it, refused };

struct record_case {
    const char* name;
    // Changes what the stopped run left; returns mail the next run must deliver besides what
    // `next` says (a new mailbox, say).
    std::function<std::vector<std::string>(const tree_fixture&, const std::vector<std::string>& old_messages)>
        change;
    expect_next next;
    std::string said = "";       // in the next run's texts
    environment env_change = {}; // for the next run
    bool needs_root = false;
};

void PrintTo(const record_case& c, std::ostream* out) {
    *out << c.name;
}

std::vector<std::string> nothing_more(const tree_fixture&, const std::vector<std::string>&) {
    return {};
}

std::vector<record_case> record_cases() {
    const std::string replaced = "katopm: Replaced C/PMAIL/JOHN/.katopm.progress (";
    return {
        {"untouched", nothing_more, expect_next::rest},
        // Mail that came after the take went to a new mailbox: the taken one is finished first.
        {"mailer_made_a_new_mailbox",
         [](const tree_fixture& tree, const std::vector<std::string>&) {
             std::vector<std::string> fresh = mailbox_messages("later", 30);
             put_file(tree.path(mailbox), joined(fresh));
             return fresh;
         },
         expect_next::rest},
        // Only what is on the disk counts when the boot is unknown or another one.
        {"no_boot_id", nothing_more, expect_next::rest, "", {{"GATEWAY_BOOT_ID", ""}}},
        {"after_a_reboot", nothing_more, expect_next::rest, "", {{"GATEWAY_BOOT_ID", "another-boot"}}},
        // The same inode number on another volume (a remount gives the same id; another disk not).
        {"another_volume",
         [](const tree_fixture& tree, const std::vector<std::string>&) {
             std::string record = tree.read(record_file).value_or("");
             // In both copies: whichever is the newer one counts.
             for (std::size_t at = record.find("\ntaken "); at != std::string::npos;
                  at = record.find("\ntaken ", at + 1)) {
                 std::size_t last = record.find(' ', at + 7) - 1; // the volume's last digit
                 record[last] = record[last] == '1' ? '2' : '1';
             }
             put_file(tree.path(record_file), record, 0600);
             return std::vector<std::string>{};
         },
         expect_next::whole_again},
        // The taken file gone (back under the mailbox's name, in its very inode, with its bytes):
        // the record is removed before the take and never applied to it.
        {"taken_file_back_as_the_mailbox_in_the_same_inode",
         [](const tree_fixture& tree, const std::vector<std::string>&) {
             std::filesystem::rename(tree.path(taken_file), tree.path(mailbox));
             return std::vector<std::string>{};
         },
         expect_next::whole_again},
        {"taken_file_rewritten_in_place",
         [](const tree_fixture& tree, const std::vector<std::string>& old_messages) {
             // Its first bytes differ, its size is the same.
             std::vector<std::string> changed = old_messages;
             changed[0].replace(5, 6, "SENDER");
             put_file(tree.path(taken_file), joined(changed));
             return changed;
         },
         expect_next::none_of_it},
        {"record_damaged",
         [](const tree_fixture& tree, const std::vector<std::string>&) {
             put_file(tree.path(record_file), "katopm progress 2\n\x01\x02 garbage\n", 0600);
             return std::vector<std::string>{};
         },
         expect_next::whole_again, replaced + "damaged)"},
        {"record_truncated",
         [](const tree_fixture& tree, const std::vector<std::string>&) {
             std::filesystem::resize_file(tree.path(record_file), 60);
             return std::vector<std::string>{};
         },
         expect_next::whole_again, replaced + "damaged)"},
        {"record_with_a_huge_number",
         [](const tree_fixture& tree, const std::vector<std::string>&) {
             edit_record(tree, "next", "next 99999999999999999999999");
             return std::vector<std::string>{};
         },
         expect_next::whole_again, replaced + "damaged)"},
        {"record_a_sparse_8_gb_file",
         [](const tree_fixture& tree, const std::vector<std::string>&) {
             std::filesystem::resize_file(tree.path(record_file), 8ULL << 30);
             return std::vector<std::string>{};
         },
         expect_next::whole_again, replaced + "too large)"},
        {"record_of_another_account",
         [](const tree_fixture& tree, const std::vector<std::string>&) {
             EXPECT_EQ(::chown(tree.path(record_file).c_str(), 4321, 4321), 0);
             return std::vector<std::string>{};
         },
         expect_next::whole_again,
         replaced + "written by another account)",
         {},
         true},
        {"record_a_directory",
         [](const tree_fixture& tree, const std::vector<std::string>&) {
             std::filesystem::remove(tree.path(record_file));
             std::filesystem::create_directory(tree.path(record_file));
             return std::vector<std::string>{};
         },
         expect_next::refused, "katopm: Unable to remove C/PMAIL/JOHN/.katopm.progress: Is a directory"},
    };
}

// Lays out a mailbox of `messages` in `tree` and stops a split of it halfway (a stop signal at half
// of a clean run's operations), as the record cases and the resume cases start.
void stop_split_halfway(tree_fixture& tree, const std::vector<std::string>& messages) {
    long operations = 0;
    {
        tree_fixture clean;
        make_inbound_tree(clean);
        put_file(clean.path(mailbox), joined(messages));
        run_result counted = run_under_test("katopm", "-", {"JOHN"}, clean.root, inbound_env());
        ASSERT_EQ(counted.status, 0) << counted.errors;
        operations = counted.operations;
    }
    make_inbound_tree(tree);
    put_file(tree.path(mailbox), joined(messages));
    run_result stopped = run_under_test("katopm", std::to_string(operations / 2) + ":term", {"JOHN"},
                                        tree.root, inbound_env());
    ASSERT_EQ(stopped.status, 128 + SIGTERM) << stopped.errors;
}

class ExactlyOnceRecord : public testing::TestWithParam<record_case> {};

TEST_P(ExactlyOnceRecord, NextRunAppliesTheRecordOnlyToTheFileItNames) {
    const record_case& c = GetParam();
    if (c.needs_root && ::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    std::vector<std::string> old_messages = mailbox_messages("sender", 60);
    tree_fixture tree;
    stop_split_halfway(tree, old_messages);
    if (testing::Test::HasFatalFailure())
        return;
    ASSERT_TRUE(tree.exists(record_file));
    ASSERT_TRUE(tree.exists(taken_file));
    std::vector<std::string> faults;
    auto first_copies = count_new_mail(tree, faults);
    std::vector<std::string> undelivered;
    for (const std::string& message : old_messages)
        if (first_copies.count(crlf(message)) == 0)
            undelivered.push_back(message);
    ASSERT_GT(first_copies.size(), 2u);
    ASSERT_FALSE(undelivered.empty());

    std::vector<std::string> more = c.change(tree, old_messages);
    std::map<std::string, std::string> before;
    if (c.next == expect_next::refused)
        before = snapshot(tree);
    environment env = inbound_env();
    for (const auto& [name, value] : c.env_change)
        env[name] = value;
    run_result next = run_under_test("katopm", "-", {"JOHN"}, tree.root, env);
    std::string said = next.errors + tree.read("katopm.log").value_or("");
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    if (c.next == expect_next::refused) {
        EXPECT_EQ(next.status, 20);
        EXPECT_EQ(snapshot(tree), before) << "nothing delivered, the taken mailbox kept";
        return;
    }
    EXPECT_EQ(next.status, 0) << next.errors;
    EXPECT_EQ(tree.list(mail_dir), std::vector<std::string>{});
    EXPECT_FALSE(tree.exists(record_file));
    std::map<std::string, int> wanted = first_copies;
    if (c.next != expect_next::none_of_it)
        for (const std::string& message : c.next == expect_next::rest ? undelivered : old_messages)
            ++wanted[crlf(message)];
    for (const std::string& message : more)
        ++wanted[crlf(message)];
    expect_delivered(count_new_mail(tree, faults), wanted);
    EXPECT_EQ(faults, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Records, ExactlyOnceRecord, testing::ValuesIn(record_cases()),
                         [](const testing::TestParamInfo<record_case>& test) { return test.param.name; });

// A run that ended between naming an unnamed file and its record leaves the file's number,
// volume and file id: the next run goes past its message only if that very file has the number.
// Another file under it (Pegasus Mail's own delivery, say) does not hide the message; nor does
// no file, which is the one message such an end can deliver twice (the client may have read it).
struct unnamed_case {
    const char* name;
    enum { its_file, another_file, no_file } found;
};

void PrintTo(const unnamed_case& c, std::ostream* out) {
    *out << c.name;
}

class ExactlyOnceUnnamed : public testing::TestWithParam<unnamed_case> {};

TEST_P(ExactlyOnceUnnamed, NextRunGoesPastTheMessageOnlyIfItsVeryFileHasTheNumber) {
    const unnamed_case& c = GetParam();
    std::vector<std::string> messages = mailbox_messages("sender", 60);
    tree_fixture tree;
    stop_split_halfway(tree, messages);
    if (testing::Test::HasFatalFailure())
        return;
    std::string record = tree.read(record_file).value_or("");
    long long next = std::atoll(record.c_str() + record.find("\nnext ") + 6);
    unsigned long long volume = std::strtoull(record.c_str() + record.find("\ntaken ") + 7, nullptr, 10);
    std::size_t pending = 0; // the message the record was naming
    for (long long at = 0; pending < messages.size() && at < next; ++pending)
        at += static_cast<long long>(messages[pending].size());
    ASSERT_LT(pending + 1, messages.size());
    const std::string number_file = user_dir + "/9000.CNM";
    unsigned long long file_id = 1;
    if (c.found != unnamed_case::no_file) {
        put_file(tree.path(number_file),
                 c.found == unnamed_case::its_file ? crlf(messages[pending]) : "Other mail\r\n");
        struct stat made {};
        ASSERT_EQ(::stat(tree.path(number_file).c_str(), &made), 0);
        file_id = made.st_ino + (c.found == unnamed_case::its_file ? 0 : 1);
    }
    edit_record(tree, "pending",
                "pending 9000 " + std::to_string(next + static_cast<long long>(messages[pending].size())) +
                    " unnamed " + std::to_string(volume) + " " + std::to_string(file_id));
    std::vector<std::string> faults;
    std::map<std::string, int> wanted = count_new_mail(tree, faults);
    for (std::size_t i = pending + (c.found == unnamed_case::its_file ? 1 : 0); i < messages.size(); ++i)
        ++wanted[crlf(messages[i])];

    run_result after = run_under_test("katopm", "-", {"JOHN"}, tree.root, inbound_env());
    EXPECT_EQ(after.status, 0) << after.errors;
    expect_delivered(count_new_mail(tree, faults), wanted);
    EXPECT_EQ(faults, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Ends, ExactlyOnceUnnamed,
                         testing::Values(unnamed_case{"its_file", unnamed_case::its_file},
                                         unnamed_case{"another_file", unnamed_case::another_file},
                                         unnamed_case{"no_file", unnamed_case::no_file}),
                         [](const testing::TestParamInfo<unnamed_case>& test) {
                             return std::string(test.param.name);
                         });
#endif

} // namespace

namespace {

// Where no lease can be had (another account's message, a network share), a message is sent only
// once it has been quiet for the settle time; a run waits for it once, not for every message.
environment without_leases(const std::string& settle) {
    environment env = with(outbound_env(), "GATEWAY_NO_LEASES", "1");
    if (!settle.empty())
        env["PMTOKA_SETTLE"] = settle;
    return env;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

TEST(ExactlyOnceOpenMessage, WithoutLeasesFreshMessagesWaitTheSettleTimeOnce) {
    for (const std::string settle : {"", "2", "0"}) {
        SCOPED_TRACE("PMTOKA_SETTLE=" + settle);
        tree_fixture tree;
        make_outbound_tree(tree);
        write_outgoing(tree, 3);
        auto written = clock_type::now();
        run_result result = run_under_test("pmtoka", "-", {"JOHN"}, tree.root,
                                           with(without_leases(settle), "GATEWAY_INSTANT_PAUSE", "1"));
        long taken_ms = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - written).count());
        EXPECT_EQ(result.status, 0) << result.errors;
        expect_outgoing_once(count_outgoing(tree, 3), 3, true);
        EXPECT_EQ(count_of(result.errors, "pmtoka: Read leases are not available in GW"), 1u)
            << result.errors;
        long settle_ms = settle.empty() ? 5000 : std::stol(settle) * 1000;
        EXPECT_LE(result.paused_ms, settle_ms) << "one wait for the run";
        // Under Wine a run may start seconds after the messages were written: the age they had by
        // then is not waited for again.
        long slack_ms = under_wine() ? std::max(1000L, taken_ms) : 1000;
        EXPECT_GE(result.paused_ms, settle_ms - slack_ms);
        if (settle == "0") {
            EXPECT_NE(result.errors.find("messages are sent as they are"), std::string::npos)
                << result.errors;
        }
    }
}

TEST(ExactlyOnceOpenMessage, WithoutLeasesAMessageStillGrowingIsLeftAndSentOnceQuiet) {
    tree_fixture tree;
    make_outbound_tree(tree);
    write_outgoing(tree, 3);
    std::string writing = tree.path(gateway_dir + "/" + message_name(1));
    // The client writes on while the run looks, with pauses shorter than the settle time.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 40 && !stop; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::ofstream(writing, std::ios::app) << "more body\n";
        }
    });
    run_result first = run_under_test("pmtoka", "-", {"JOHN"}, tree.root, without_leases("1"));
    stop = true;
    writer.join();
    EXPECT_EQ(first.status, 0) << "a message still being written is no failure: " << first.errors;
    EXPECT_NE(
        first.errors.find(host_spelt("pmtoka: GW/00001.TXT is still being written, left for the next run")),
        std::string::npos)
        << first.errors;
    tally seen = count_outgoing(tree, 3);
    EXPECT_EQ(seen.outputs.size(), 2u);
    EXPECT_EQ(seen.outputs.count(1), 0u);

    // Quiet now: the next run sends it as it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    put_file(writing, outgoing_message(1));
    run_result second = run_under_test("pmtoka", "-", {"JOHN"}, tree.root, without_leases("1"));
    EXPECT_EQ(second.status, 0) << second.errors;
    expect_outgoing_once(count_outgoing(tree, 3), 3, true);
}

// Every how many cut points or seeds a power-cut test tries: 1, or the value of
// GATEWAY_SWEEP_STRIDE (the Windows build sets 4: a run under Wine costs many times as much).
long sweep_stride() {
    const char* value = std::getenv("GATEWAY_SWEEP_STRIDE");
    long stride = value != nullptr ? std::atol(value) : 1;
    return stride > 0 ? stride : 1;
}

// ---------------------------------------------------------------------------------------------
// 7. Locks and flushes across a power cut: a lock that the cut left empty or NUL-filled stops no
//    later run, and what a run removes or renames is on disk before what depends on it.

// The boot time the fault layer reports, a moment after now: everything made so far was made
// before the machine booted again.
environment booted_again(environment env) {
    env["GATEWAY_BOOT_TIME"] = std::to_string(time(nullptr) + 2);
    env["GATEWAY_BOOT_ID"] = "after-the-cut";
    env["GATEWAY_INSTANT_PAUSE"] = "1";
    return env;
}

struct left_lock_case {
    std::string name;
    std::string program; // "pmtoka" or "katopm"
    std::string lock;    // where the lock is left
    std::string content;
    int status_while_booted;    // what a run of the same boot ends with: the lock may be live
    bool other_account = false; // the mailer's of another account: the gateway may not open it
};

void PrintTo(const left_lock_case& c, std::ostream* out) {
    *out << c.name;
}

class ExactlyOnceLeftLock : public testing::TestWithParam<left_lock_case> {};

TEST_P(ExactlyOnceLeftLock, LockFromBeforeTheBootIsBrokenAndTheRunGoesOn) {
    const left_lock_case& c = GetParam();
    tree_fixture tree;
    const int count = 5;
    std::vector<std::string> messages = mailbox_messages("sender", count);
    bool outbound = c.program == "pmtoka";
    if (outbound) {
        make_outbound_tree(tree);
        write_outgoing(tree, count);
    } else {
        make_inbound_tree(tree);
        put_file(tree.path(mailbox), joined(messages));
    }
    put_file(tree.path(c.lock), c.content, 0600);
    environment env = outbound ? outbound_env() : inbound_env();
    if (c.other_account)
        env["GATEWAY_UNREADABLE"] = c.lock.substr(c.lock.rfind('/') + 1);

    // Made in this boot, it may be somebody's live lock: the run waits, then leaves it.
    run_result same_boot =
        run_under_test(c.program, "-", {"JOHN"}, tree.root, with(env, "GATEWAY_INSTANT_PAUSE", "1"));
    EXPECT_EQ(same_boot.status, c.status_while_booted) << same_boot.errors;
    EXPECT_EQ(tree.read(c.lock), c.content);

    run_result next = run_under_test(c.program, "-", {"JOHN"}, tree.root, booted_again(env));
    EXPECT_EQ(next.status, 0) << next.errors;
    EXPECT_FALSE(tree.exists(c.lock));
    if (outbound) {
        expect_outgoing_once(count_outgoing(tree, count), count, true);
    } else {
        std::vector<std::string> faults;
        expect_delivered(count_new_mail(tree, faults), once_each(messages));
        EXPECT_EQ(faults, std::vector<std::string>{});
        EXPECT_FALSE(tree.exists(mailbox));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Locks, ExactlyOnceLeftLock,
    testing::Values(left_lock_case{"empty_counter_lock", "pmtoka", queue_dir + "/sequence.lck", "", 20},
                    left_lock_case{"nul_filled_counter_lock", "pmtoka", queue_dir + "/sequence.lck",
                                   std::string(11, '\0'), 20},
                    left_lock_case{"empty_mailbox_lock", "katopm", mail_dir + "/john.lck", "", 22},
                    left_lock_case{"nul_filled_mailbox_lock", "katopm", mail_dir + "/john.lck",
                                   std::string(12, '\0'), 22},
                    left_lock_case{"counter_lock_of_another_account", "pmtoka", queue_dir + "/sequence.lck",
                                   "     12345\n", 20, true},
                    left_lock_case{"mailbox_lock_of_another_account", "katopm", mail_dir + "/john.lck", "",
                                   22, true}),
    [](const testing::TestParamInfo<left_lock_case>& test) { return test.param.name; });

// A split cut off by a power cut in its last steps, where each change not yet on the disk may
// survive or not: the mailbox must never come back without the record of what was delivered from
// it. Every message arrives, none more than twice, at most one batch twice.
TEST(ExactlyOncePowerCut, EndOfASplitDoublesAtMostOneBatch) {
    const int count = 150;
    const std::size_t batch = 64;
    std::vector<std::string> messages = mailbox_messages("sender", count);
    long operations = 0;
    {
        tree_fixture clean;
        make_inbound_tree(clean);
        put_file(clean.path(mailbox), joined(messages));
        run_result counted = run_under_test("katopm", "-", {"JOHN"}, clean.root, inbound_env());
        ASSERT_EQ(counted.status, 0) << counted.errors;
        operations = counted.operations;
    }
    for (long cut = operations + 1; cut > operations - 5; --cut)
        for (long seed = 1; seed <= 10; seed += sweep_stride()) {
            std::string plan = std::to_string(cut) + ":power-subset:" + std::to_string(seed);
            SCOPED_TRACE(plan);
            tree_fixture tree;
            make_inbound_tree(tree);
            put_file(tree.path(mailbox), joined(messages));
            run_result cut_off = run_under_test("katopm", plan, {"JOHN"}, tree.root, inbound_env());
            ASSERT_EQ(cut_off.status, killed_status) << cut_off.errors;
            run_result next = run_under_test("katopm", "-", {"JOHN"}, tree.root, booted_again(inbound_env()));
            std::vector<std::string> faults;
            std::map<std::string, int> copies = count_new_mail(tree, faults);
            EXPECT_EQ(faults, std::vector<std::string>{});
            std::size_t lost = 0, doubled = 0, more = 0;
            for (const auto& [bytes, wanted] : once_each(messages)) {
                int got = copies.count(bytes) ? copies[bytes] : 0;
                lost += got == 0 ? 1 : 0;
                doubled += got == 2 ? 1 : 0;
                more += got > 2 ? 1 : 0;
            }
            EXPECT_EQ(lost, 0u) << next.errors;
            EXPECT_EQ(more, 0u);
            EXPECT_LE(doubled, batch) << "the mailbox came back without its record";
            EXPECT_FALSE(tree.exists(mailbox));
        }
}

// The power goes at random points of a split by four workers, on each model of what a disk keeps:
// every message arrives, none more than twice, at most one batch (1024 files) twice.
TEST(ExactlyOncePowerCut, SplitByFourWorkersDoublesAtMostOneBatch) {
    const std::size_t batch = 1024;
    // Under Wine, where each message costs many times as much: just over a batch, and one round
    // for each model of the disk.
    std::vector<std::string> messages = mailbox_messages("sender", under_wine() ? 1100 : 2500);
    const environment env = with(inbound_env(), "GATEWAY_WORKERS", "4");
    const int time_limit_s = under_wine() ? 240 : 60;
    long operations = 0;
    {
        tree_fixture clean;
        make_inbound_tree(clean);
        put_file(clean.path(mailbox), joined(messages));
        run_result counted = run_under_test("katopm", "-", {"JOHN"}, clean.root, env, time_limit_s);
        ASSERT_EQ(counted.status, 0) << counted.errors;
        operations = counted.operations;
    }
    std::mt19937 random(1220);
    const char* kinds[] = {"power", "power-names", "power-subset:7"};
    const int rounds = under_wine() ? 3 : 9;
    for (int round = 0; round < rounds; ++round) {
        std::string plan =
            std::to_string(1 + static_cast<long>(random() % static_cast<unsigned long>(operations))) + ":" +
            kinds[round % 3];
        SCOPED_TRACE(plan);
        tree_fixture tree;
        make_inbound_tree(tree);
        put_file(tree.path(mailbox), joined(messages));
        run_result cut_off = run_under_test("katopm", plan, {"JOHN"}, tree.root, env, time_limit_s);
        ASSERT_EQ(cut_off.status, killed_status) << cut_off.errors;
        run_result next = run_under_test("katopm", "-", {"JOHN"}, tree.root, booted_again(env), time_limit_s);
        EXPECT_TRUE(next.status == 0 || next.status == 17) << next.errors;
        std::vector<std::string> faults;
        std::map<std::string, int> copies = count_new_mail(tree, faults);
        EXPECT_EQ(faults, std::vector<std::string>{});
        const std::map<std::string, int> wanted = once_each(messages);
        std::size_t lost = 0, doubled = 0, more = 0, broken = 0;
        for (const auto& [bytes, count] : wanted) {
            int got = copies.count(bytes) ? copies[bytes] : 0;
            lost += got == 0 ? 1 : 0;
            doubled += got == 2 ? 1 : 0;
            more += got > 2 ? 1 : 0;
        }
        for (const auto& [bytes, count] : copies)
            broken += wanted.count(bytes) == 0 ? static_cast<std::size_t>(count) : 0;
        EXPECT_EQ(lost, 0u) << next.errors;
        EXPECT_EQ(more, 0u);
        EXPECT_LE(doubled, batch);
        EXPECT_EQ(broken, 0u) << "new-mail files that are no whole message";
        EXPECT_FALSE(tree.exists(mailbox));
        EXPECT_FALSE(tree.exists(taken_file));
    }
}

// The counter that the mailer reads is whole after a power cut at any moment of a run, also on a
// file system that keeps new names without their data: it reaches the disk before its new name.
TEST(ExactlyOncePowerCut, QueueCounterIsAlwaysANumber) {
    long operations = 0;
    {
        tree_fixture clean;
        make_outbound_tree(clean);
        write_outgoing(clean, 3);
        put_file(clean.path(queue_counter), "41");
        run_result counted = run_under_test("pmtoka", "-", {"JOHN"}, clean.root, outbound_env());
        ASSERT_EQ(counted.status, 0) << counted.errors;
        operations = counted.operations;
    }
    int renamed = 0;
    for (long cut = 1; cut <= operations + 1; cut += sweep_stride())
        for (const char* model : {"power-names", "power-subset:7"}) {
            std::string plan = std::to_string(cut) + ":" + model;
            SCOPED_TRACE(plan);
            tree_fixture tree;
            make_outbound_tree(tree);
            write_outgoing(tree, 3);
            put_file(tree.path(queue_counter), "41");
            ASSERT_EQ(run_under_test("pmtoka", plan, {"JOHN"}, tree.root, outbound_env()).status,
                      killed_status);
            // Digits, then the line feed that ends them for the original NOS's reader.
            std::string counter = tree.read(queue_counter).value_or("<missing>");
            std::string digits =
                !counter.empty() && counter.back() == '\n' ? counter.substr(0, counter.size() - 1) : counter;
            EXPECT_TRUE(!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
                << testing::PrintToString(counter);
            renamed += counter != "41" ? 1 : 0;
        }
    EXPECT_GT(renamed, 0) << "no cut came after the counter was written";
}

// The client writes a message again, in place and to the same length, at any moment of a run:
// every job holds one whole version of it, and its last version is sent exactly once.
TEST(ExactlyOnceRewrittenMessage, EachJobHoldsOneWholeVersionAndTheLastIsSentOnce) {
    // Long enough to be read in several pieces; the versions differ in every byte of the body.
    auto version = [](char letter) {
        return "From: Fred Bloggs <fred@elsewhere.example>\nTo: " + recipient_of(0) +
               "\nSubject: rewritten\n\n" + std::string(300000, letter) + "\n";
    };
    const std::string old_version = version('a');
    const std::string new_version = version('b');
    auto job_of = [](const std::string& message, const std::string& number) {
        return "From:         JOHN@pc1\nMessage-ID:   <" + number + "@pc1>\n" +
               message.substr(message.find('\n') + 1);
    };
    auto lay_out = [&](const tree_fixture& tree) {
        make_outbound_tree(tree);
        put_file(tree.path(gateway_dir + "/" + message_name(0)), old_version);
        put_file(tree.path(gateway_dir + "/" + message_name(1)), outgoing_message(1));
        // Written long before the run: the new version is told by its time as well as its bytes.
#ifdef _WIN32
        std::filesystem::last_write_time(
            tree.path(gateway_dir + "/" + message_name(0)),
            std::chrono::file_clock::from_sys(std::chrono::sys_seconds{std::chrono::seconds{1000000000}}));
#else
        timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, tree.path(gateway_dir + "/" + message_name(0)).c_str(), long_ago, 0);
#endif
        put_file(tree.path("new_version"), new_version);
    };
    long operations = 0;
    {
        tree_fixture clean;
        lay_out(clean);
        run_result counted = run_under_test("pmtoka", "-", {"JOHN"}, clean.root, outbound_env());
        ASSERT_EQ(counted.status, 0) << counted.errors;
        operations = counted.operations;
    }
    // Each moment on a thread of its own: what went wrong there, empty when nothing did.
    std::vector<std::string> findings(static_cast<std::size_t>(operations));
    auto try_at = [&](long at) {
        std::string& found = findings[static_cast<std::size_t>(at - 1)];
        tree_fixture tree;
        lay_out(tree);
        environment env = outbound_env();
        env["GATEWAY_REWRITE_FILE"] = tree.path(gateway_dir + "/" + message_name(0));
        env["GATEWAY_REWRITE_WITH"] = tree.path("new_version");
        env["GATEWAY_INSTANT_PAUSE"] = "1"; // a wait for the message to settle is only counted
        run_result rewritten =
            run_under_test("pmtoka", std::to_string(at) + ":rewrite", {"JOHN"}, tree.root, env);
        // Everything sent, or the message left because it changed while it was read.
        if (rewritten.status != 0 && rewritten.status != 21)
            found += " status " + std::to_string(rewritten.status) + " " + rewritten.errors;
        // The next run sends what was left, or finds nothing left.
        int after = run_program(PMTOKA_PATH, {"JOHN"}, tree.root, outbound_env()).status;
        if (after != 0 && after != 15)
            found += " the next run ends " + std::to_string(after);
        bool written_again = tree.exists("new_version.done");
        // Deleting a message checks it first; a rewrite in the instant between the last check and
        // the deletion cannot be seen by anyone.
        bool seen_again = tree.exists("new_version.seen");
        int olds = 0, news = 0, others = 0;
        for (const std::string& name : tree.list(queue_dir)) {
            if (!ends_with(name, ".wrk"))
                continue;
            std::string number = name.substr(0, name.find('.'));
            std::string text = tree.read(queue_dir + "/" + number + ".txt").value_or("");
            if (text == job_of(old_version, number))
                ++olds;
            else if (text == job_of(new_version, number))
                ++news;
            else if (text == job_text(std::atoi(number.c_str()), 1))
                ++others;
            else
                found += " job " + number + " holds neither version";
        }
        // Written again where the run looks at it later, the message is the new version: sent
        // once (the old one may have been sent before). Deleted before it could be written again,
        // only the old one is sent.
        bool sent_right = written_again ? (news == 1 && olds <= 1) || (!seen_again && news == 0 && olds == 1)
                                        : news == 0 && olds == 1;
        if (!sent_right)
            found += " sent " + std::to_string(olds) + " old and " + std::to_string(news) + " new";
        if (others != 1)
            found += " the other message sent " + std::to_string(others) + " times";
        if (tree.list(gateway_dir) != with_directory_lock({}))
            found += " a message left in GW";
    };
    std::atomic<long> next{1};
    std::vector<std::thread> workers;
    for (int i = 0; i < 8; ++i)
        workers.emplace_back([&] {
            for (long at = next++; at <= operations; at = next++)
                try_at(at);
        });
    for (std::thread& worker : workers)
        worker.join();
    int failing = 0;
    for (std::size_t i = 0; i < findings.size(); ++i)
        if (!findings[i].empty() && ++failing <= 10)
            ADD_FAILURE() << "rewritten at operation " << i + 1 << ":" << findings[i];
    EXPECT_EQ(failing, 0);
}

#ifndef _WIN32
// A split stopped as in section 6: POSIX only.
// The split's record says how far an earlier run came in a mailbox. A mailbox rewritten in place
// since (the same file) is another mailbox, whatever else still matches: its first bytes differ,
// or no message begins where the record points. The next run delivers it from its start.
struct resume_case {
    const char* name;
    std::function<std::vector<std::string>(const std::vector<std::string>& old_messages)> rewrite;
};

void PrintTo(const resume_case& c, std::ostream* out) {
    *out << c.name;
}

class ExactlyOnceResume : public testing::TestWithParam<resume_case> {};

TEST_P(ExactlyOnceResume, MailboxRewrittenInPlaceIsDeliveredFromItsStart) {
    const resume_case& c = GetParam();
    std::vector<std::string> old_messages = mailbox_messages("sender", 60);
    tree_fixture tree;
    stop_split_halfway(tree, old_messages);
    if (testing::Test::HasFatalFailure())
        return;
    std::vector<std::string> faults;
    std::map<std::string, int> wanted = count_new_mail(tree, faults);
    ASSERT_GT(wanted.size(), 2u);
    ASSERT_LT(wanted.size(), old_messages.size());
    // The undelivered rest is in the mailbox, or in the mailbox taken aside for the split.
    std::string left = mailbox;
    for (const std::string& name : tree.list(mail_dir))
        if (name != "JOHN.TXT" && name.size() == 8 && name.compare(0, 4, "john") == 0 && name != "john.lck")
            left = mail_dir + "/" + name;
    std::vector<std::string> fresh = c.rewrite(old_messages);
    put_file(tree.path(left), joined(fresh)); // truncated and written: the same file
    run_result next = run_program(KATOPM_PATH, {"JOHN"}, tree.root, inbound_env());
    EXPECT_EQ(next.status, 0) << next.errors;
    for (const std::string& message : fresh)
        ++wanted[crlf(message)];
    expect_delivered(count_new_mail(tree, faults), wanted);
    EXPECT_EQ(faults, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Mailboxes, ExactlyOnceResume,
    testing::Values(
        // Every message where one was, of the same length: only the first bytes tell.
        resume_case{"same_lengths_other_messages",
                    [](const std::vector<std::string>&) { return mailbox_messages("SENDER", 60); }},
        // The first bytes as before, then one long message: no message begins where the record
        // points.
        resume_case{"same_start_then_one_long_message",
                    [](const std::vector<std::string>& old_messages) {
                        std::vector<std::string> fresh(old_messages.begin(), old_messages.begin() + 2);
                        std::string body;
                        for (int line = 0; line < 300; ++line)
                            body += std::string(66, 'z') + "\n";
                        fresh.push_back("From long\nSubject: long\n\n" + body);
                        return fresh;
                    }}),
    [](const testing::TestParamInfo<resume_case>& test) { return test.param.name; });
#endif

} // namespace
