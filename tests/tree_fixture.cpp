/*
 * Gives a test a scratch directory tree and runs programs with a controlled environment, on
 * Windows and on POSIX systems. A tree_fixture makes its root when constructed and deletes it when
 * destroyed, and its methods take paths relative to that root. run_under_test puts a statistics
 * file into the environment and hands over to run_program, which builds the child's variables with
 * program_environment, starts it, gathers both output streams and enforces the time limit. Windows
 * gathers them through temporary files, POSIX through pipes, and both report a timeout as status
 * -2. Other threads may start children meanwhile, so files and handles are opened or passed on in
 * ways that keep them out of unrelated children.
 */
#include "tree_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#ifdef _WIN32
// One argument as the C runtime's parser reads it back: quoted where it holds blanks or quotes,
// backslashes doubled only before a quote.
void append_argument(std::wstring& line, const std::wstring& arg) {
    // The separating blank depends on the line being non-empty, so the first argument, the
    // program, gets none before it.
    if (!line.empty())
        line += L' ';
    // An empty argument must take the quoted path: it becomes "" and still counts as an argument,
    // where a bare append would lose it.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    // Counts the run of backslashes not yet written, because how many to write depends on the
    // character that follows them.
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Before a quote the run is doubled and one more backslash escapes the quote itself: one
        // backslash and a quote come out as three backslashes and a quote. Before any other
        // character the run is written unchanged.
        line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

namespace {

// Converts UTF-8 to UTF-16 in two calls, the first only measuring. The length is passed
// explicitly, so the measured size counts no terminator and the result has none inside it.
std::wstring wide(const std::string& text) {
    // MultiByteToWideChar rejects a length of zero, so empty text is answered before the call.
    if (text.empty())
        return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

// A fresh directory (or file) under the temporary directory, made here and by no one else.
std::string fresh_temporary(const std::string& stem, bool directory) {
    // The generator is shared by all callers and is not thread-safe, so the mutex covers each
    // draw. Making the file or directory needs no lock, since the system itself refuses a name
    // that exists.
    static std::mutex guard;
    static std::mt19937_64 draw{std::random_device{}()};
    std::filesystem::path base = std::filesystem::temp_directory_path();
    // A failed creation, for instance because the name is taken, leads to a new draw. A lasting
    // cause such as a missing base directory fails all 100 tries and ends in the exception.
    for (int tries = 0; tries < 100; ++tries) {
        unsigned long long tag = 0;
        {
            std::lock_guard<std::mutex> hold(guard);
            tag = draw();
        }
        // The remainder keeps the suffix to at most nine digits: a tag of 12000000034 gives 34,
        // without leading zeros.
        std::string name = stem + std::to_string(tag % 1000000000ULL);
        std::string full = (base / name).string();
        if (directory ? CreateDirectoryW(wide(full).c_str(), nullptr) != 0 : [&] {
                // CREATE_NEW fails when the file exists, which makes the name exclusively ours.
                // The handle is closed at once and the empty file stays behind to hold the name,
                // so the caller has to remove it.
                HANDLE made = CreateFileW(wide(full).c_str(), GENERIC_WRITE,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
                if (made == INVALID_HANDLE_VALUE)
                    return false;
                CloseHandle(made);
                return true;
            }())
            return full;
    }
    throw std::runtime_error("cannot make a temporary " + stem);
}

} // namespace

// The program's own path goes first, as the child's argv[0], and is quoted by the same rules as
// the rest: C:\a b\p.exe with the arguments x and an empty one gives "C:\a b\p.exe" x "".
std::wstring windows_command_line(const std::string& program, const std::vector<std::string>& args) {
    std::wstring line;
    append_argument(line, wide(program));
    for (const std::string& arg : args)
        append_argument(line, wide(arg));
    return line;
}

// Builds the block CreateProcessW expects: each NAME=value ends in a null character and one more
// null ends the block, so A=1 and B=2 become A=1\0B=2\0\0.
std::wstring windows_environment(const std::map<std::string, std::string>& env) {
    std::wstring block;
    for (const std::string& entry : program_environment(env)) {
        block += wide(entry);
        block += L'\0';
    }
    block += L'\0';
    return block;
}
#endif

tree_fixture::tree_fixture() {
#ifdef _WIN32
    root = fresh_temporary("gateway-test-", true);
#else
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/gateway-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
#endif
}

// Errors go into an error code that nobody reads, since an exception leaving a destructor would
// end the whole test program. Each directory gets its owner permissions back before the iterator
// steps into it, so that its contents can be reached too.
tree_fixture::~tree_fixture() {
    std::error_code ignored;
    // Make read-only leftovers of a test removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root, ignored);
}

// Only joins the text, with a forward slash on Windows too. Nothing is normalised or checked, so
// ".." in the relative part would lead out of the tree.
std::string tree_fixture::path(const std::string& relative) const {
    return root + "/" + relative;
}

void tree_fixture::make_dir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
}

// Creates missing parent directories and replaces the whole content of an existing file. Empty
// bytes skip the write loop and leave an empty file.
void tree_fixture::write(const std::string& relative, const std::string& bytes) const {
    std::filesystem::path full = path(relative);
    std::filesystem::create_directories(full.parent_path());
#ifdef _WIN32
    // Not inheritable (no security attributes), for the same reason as below.
    HANDLE file = CreateFileW(full.wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = file != INVALID_HANDLE_VALUE;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        DWORD put = 0;
        // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 MiB: 2.5 MiB
        // takes pieces of 1, 1 and 0.5 when each is written whole.
        DWORD size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1U << 20));
        ok = WriteFile(file, bytes.data() + done, size, &put, nullptr) != 0 && put > 0;
        done += put;
    }
    // A failed close counts as a failed write, because an error in storing the data may only be
    // reported here.
    if (file != INVALID_HANDLE_VALUE && CloseHandle(file) == 0)
        ok = false;
#else
    // Close-on-exec from the start: a program that another thread starts meanwhile must not hold
    // this file open for writing (a gateway would take it for one still being written).
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        // The global qualifier is needed, as the member function write hides the system call. A
        // short write is normal: the loop goes on from the bytes already taken.
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        ok = put > 0;
        // A result of -1 must not be converted and added to the unsigned counter, so done moves
        // only after a success.
        done += ok ? static_cast<std::size_t>(put) : 0;
    }
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
#endif
    if (!ok)
        throw std::runtime_error("cannot write " + full.string());
}

#ifndef _WIN32
// Ties the constant tests compare with to what wait_status_of returns for a child ended by
// SIGKILL: 128 + 9 = 137.
static_assert(killed_status == 128 + SIGKILL);
#endif

#ifdef _WIN32
const std::string directory_lock_name = ".gateway-lock";
const std::string host_separator = "\\";
#else
const std::string directory_lock_name;
const std::string host_separator = "/";
#endif

// Adds the lock file's name to a list of expected names, sorted again so that it can be compared
// with what list returns: in and out become .gateway-lock, in, out. Where the lock name is empty
// the list comes back as it was given, unsorted if it was unsorted.
std::vector<std::string> with_directory_lock(std::vector<std::string> names) {
    if (!directory_lock_name.empty()) {
        names.push_back(directory_lock_name);
        std::sort(names.begin(), names.end());
    }
    return names;
}

// A file that cannot be opened gives nullopt, while an empty one gives an empty string. Binary
// mode keeps Windows from turning CR LF into LF, so tests see the exact bytes.
std::optional<std::string> tree_fixture::read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool tree_fixture::exists(const std::string& relative) const {
    std::error_code ignored;
    // symlink_status looks at the link itself, so a dangling symbolic link counts as existing. A
    // status that cannot be found out counts as not existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path(relative), ignored));
}

std::vector<std::string> tree_fixture::list(const std::string& relative) const {
    std::vector<std::string> names;
    std::error_code ignored;
    // With the error code, a directory that cannot be opened gives an empty list, the same as an
    // empty directory.
    for (const auto& entry : std::filesystem::directory_iterator(path(relative), ignored))
        names.push_back(entry.path().filename().string());
    // The system returns entries in no fixed order, so sorting is what makes comparisons in tests
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

#ifndef _WIN32
namespace {

// Closes a descriptor of ours when the scope ends.
struct closing_fd {
    // -1 means nothing to close. Code that closes the descriptor early must set this, or the
    // destructor would close the number again, by then perhaps another thread's file.
    int fd = -1;
    ~closing_fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reaps the child and folds its end into one number, as a shell does: exit code 3 gives 3, death
// by signal 9 gives 137. -1 means that waitpid failed for a reason other than an interruption.
int wait_status_of(pid_t child) {
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    return WIFSIGNALED(wait_status) ? 128 + WTERMSIG(wait_status) : -1;
}

} // namespace
#endif

// Starts from an empty list and not from the test's own environment, so a variable set on the
// machine reaches the child only if it is named here or given in env. This keeps runs alike from
// one machine to another.
std::vector<std::string> program_environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_text;
    const char* path = std::getenv("PATH");
    env_text.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
#ifdef _WIN32
    // What a Windows program needs of its environment to start at all, and where its temporary
    // files go.
    for (const char* name : {"SystemRoot", "windir", "TEMP", "TMP"})
        if (const char* value = std::getenv(name))
            env_text.push_back(std::string(name) + "=" + value);
#endif
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name))
            env_text.push_back(std::string(name) + "=" + value);
    // A test run never writes to the machine's system log: its line is dropped unless the test
    // names a file for it.
    if (env.count("GATEWAY_SYSLOG_FILE") == 0)
        env_text.push_back("GATEWAY_SYSLOG_FILE=");
    for (const auto& [name, value] : env)
        env_text.push_back(name + "=" + value);
    return env_text;
}

// The pointers refer into texts, so that vector and its strings must stay alive and unchanged for
// as long as the result is used. The closing null pointer is how the exec family finds the end.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

#ifdef _WIN32
namespace {

struct closing_handle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~closing_handle() {
        // Both values have to be tested: CreateFileW reports failure as INVALID_HANDLE_VALUE,
        // while other handles are null when unset.
        if (handle != INVALID_HANDLE_VALUE && handle != nullptr)
            CloseHandle(handle);
    }
};

// A temporary file the child writes its output into (never a pipe: Wine can hang on one).
HANDLE inheritable_file(const std::string& path, DWORD access, DWORD disposition) {
    // TRUE marks the handle as inheritable, without which it could not be passed to the child as a
    // standard stream.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return CreateFileW(wide(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       &inherit, disposition, FILE_ATTRIBUTE_TEMPORARY, nullptr);
}

std::string read_whole(const std::string& path) {
    std::ifstream in(std::filesystem::path(wide(path)), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// Starts the child with its output going to two temporary files, waits for its end or the time
// limit, then reads the files back and removes them. A child that cannot be started raises an
// exception, while one that runs and fails is reported through the status.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const std::map<std::string, std::string>& env,
                       int time_limit_s) {
    // Kept in a variable because CreateProcessW may write into the command line it is given.
    std::wstring command_line = windows_command_line(program, args);
    std::wstring env_block = windows_environment(env);

    std::string out_path = fresh_temporary("gateway-out-", false);
    std::string err_path = fresh_temporary("gateway-err-", false);
    closing_handle in{inheritable_file("NUL", GENERIC_READ, OPEN_EXISTING)};
    // TRUNCATE_EXISTING needs the file to be there, which fresh_temporary has just seen to.
    closing_handle out{inheritable_file(out_path, GENERIC_WRITE, TRUNCATE_EXISTING)};
    closing_handle err{inheritable_file(err_path, GENERIC_WRITE, TRUNCATE_EXISTING)};
    if (in.handle == INVALID_HANDLE_VALUE || out.handle == INVALID_HANDLE_VALUE ||
        err.handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("cannot open the output files for " + program);

    // Only these three handles go to the child: a file another thread is writing, inherited, would
    // look to the gateway like one the mail client is still writing.
    HANDLE inherited[3] = {in.handle, out.handle, err.handle};
    SIZE_T list_size = 0;
    // This first call is expected to fail: it only stores in list_size how many bytes a list with
    // one attribute takes.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &list_size);
    std::vector<unsigned char> list_memory(list_size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(list_memory.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &list_size) ||
        !UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof inherited, nullptr, nullptr))
        throw std::runtime_error("cannot list the handles for " + program);
    STARTUPINFOEXW start{};
    // The size of the extended structure, together with EXTENDED_STARTUPINFO_PRESENT, is what
    // makes CreateProcessW read the attribute list.
    start.StartupInfo.cb = sizeof start;
    start.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    start.StartupInfo.hStdInput = in.handle;
    start.StartupInfo.hStdOutput = out.handle;
    start.StartupInfo.hStdError = err.handle;
    start.lpAttributeList = attributes;
    PROCESS_INFORMATION started{};
    BOOL made = FALSE;
    DWORD start_error = 0;
    // Wine says a child that died while it was being set up, before any code of its own ran (the
    // machine short of memory or processes for a moment), as an internal error: started again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // No console of its own (as a run from a service or with its output sent to files).
        made = CreateProcessW(wide(program).c_str(), command_line.data(), nullptr, nullptr, TRUE,
                              CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                              env_block.data(), wide(cwd).c_str(), &start.StartupInfo, &started);
        // Saved at once, since the calls that follow may replace the thread's last error.
        start_error = made ? 0 : GetLastError();
        if (made || start_error != ERROR_INTERNAL_ERROR || !under_wine())
            break;
        // The pause doubles with each attempt: 100, 200, 400, 800 and 1600 ms.
        Sleep(100U << attempt);
    }
    DeleteProcThreadAttributeList(attributes);
    if (!made)
        throw std::runtime_error("cannot start " + program + " (error " + std::to_string(start_error) + ")");
    closing_handle process{started.hProcess};
    closing_handle thread{started.hThread};
    // Ours closed at once, so that the files hold only what the child wrote when it ends.
    CloseHandle(out.handle);
    // Marks the handle as closed, so that closing_handle does not close the same value a second
    // time.
    out.handle = INVALID_HANDLE_VALUE;
    CloseHandle(err.handle);
    err.handle = INVALID_HANDLE_VALUE;

    run_result result;
    bool stopped = false;
    if (WaitForSingleObject(process.handle, static_cast<DWORD>(time_limit_s) * 1000U) != WAIT_OBJECT_0) {
        TerminateProcess(process.handle, 1); // hung: the test fails with what it said so far
        // TerminateProcess returns before the process is gone, so this waits for the real end
        // before the files are read.
        WaitForSingleObject(process.handle, INFINITE);
        stopped = true;
    }
    DWORD code = 0;
    // The unsigned code is turned into an int, so a crash code such as 0xC0000005 shows up as
    // -1073741819.
    result.status = GetExitCodeProcess(process.handle, &code) != 0 ? static_cast<int>(code) : -1;
    result.output = read_whole(out_path);
    result.errors = read_whole(err_path);
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(wide(out_path)), ignored);
    std::filesystem::remove(std::filesystem::path(wide(err_path)), ignored);
    if (stopped) {
        // Replaces the exit code 1 given to TerminateProcess, so that a timeout cannot be taken
        // for a program that returned 1.
        result.status = -2;
        result.errors += "[stopped after " + std::to_string(time_limit_s) + " s]";
    }
    return result;
}
#else
// Starts the child with two pipes as its output, reads both as data arrives until both end or time
// runs out, then reaps it. Reading them together matters: a child blocked on one full pipe would
// never finish the other.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const std::map<std::string, std::string>& env,
                       int time_limit_s) {
    std::vector<std::string> arg_text{program};
    arg_text.insert(arg_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text = program_environment(env);
    std::vector<char*> argv = c_strings(arg_text);
    std::vector<char*> envp = c_strings(env_text);

    int out_fds[2];
    int err_fds[2];
    // Close-on-exec keeps the write ends out of children started by other threads, which would
    // otherwise hold the pipe open and delay its end. The copies made by adddup2 for 1 and 2 do
    // not carry the flag.
    if (pipe2(out_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    closing_fd out_reader{out_fds[0]};
    closing_fd out_writer{out_fds[1]};
    if (pipe2(err_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    closing_fd err_reader{err_fds[0]};
    closing_fd err_writer{err_fds[1]};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_writer.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, err_writer.fd, 2);
    // Runs in the child before the program is loaded, so a relative program path is looked up from
    // cwd.
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Nothing else of ours: a file another thread is writing, inherited, would look to the gateway
    // like one the mail client is still writing.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own cuts the child off from the test's terminal, so Ctrl-C there does not
    // reach it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + program);
    ::close(out_writer.fd);
    // The parent's write ends must go, or read would never report the end of the pipe and each run
    // would last until the deadline.
    out_writer.fd = -1;
    ::close(err_writer.fd);
    err_writer.fd = -1;

    run_result result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_s);
    bool stopped = false;
    char buffer[4096];
    // Same order as the array into: index 0 is the output, index 1 the errors.
    pollfd ends[2] = {{out_reader.fd, POLLIN, 0}, {err_reader.fd, POLLIN, 0}};
    std::string* into[2] = {&result.output, &result.errors};
    int open_ends = 2;
    while (open_ends > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        // The remaining time is worked out anew each round, so steady output or interruptions
        // cannot stretch the limit. With less than a millisecond left it counts as zero and is
        // handled like a poll that timed out.
        int polled = left.count() > 0 ? poll(ends, 2, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0) {
            kill(child, SIGKILL); // hung: the test fails with what it said so far
            stopped = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: when the child closes its end, poll may
            // report only a hang-up, and the read then returns 0.
            if (ends[i].fd < 0 || ends[i].revents == 0)
                continue;
            ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                // poll skips negative descriptors, so the finished pipe no longer wakes the loop
                // while the other is still read.
                ends[i].fd = -1; // closed with its reader at the end of the scope
                --open_ends;
                continue;
            }
            into[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }
    // Needed after a kill as well, because the child stays a zombie until it is waited for.
    result.status = wait_status_of(child);
    if (stopped) {
        result.status = -2;
        result.errors += "[stopped after " + std::to_string(time_limit_s) + " s]";
    }
    return result;
}
#endif

// Runs the program at GATEWAY_UNDER_TEST_PATH with the gateway, the plan and then args as its
// arguments, and adds the figures from the statistics file to the result. env is taken by value,
// so the variable added here stays out of the caller's map.
run_result run_under_test(const std::string& gateway, const std::string& plan,
                          const std::vector<std::string>& args, const std::string& cwd,
                          std::map<std::string, std::string> env, int time_limit_s) {
#ifdef _WIN32
    std::string stats_path = fresh_temporary("gateway-stats-", false);
#else
    char stats_path[] = "/tmp/gateway-stats-XXXXXX";
    // mkstemp creates the file as well as choosing the name. Only the name is needed here, so the
    // descriptor is closed straight away.
    int stats_fd = mkstemp(stats_path);
    if (stats_fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(stats_fd);
#endif
    env["GATEWAY_STATS_FILE"] = stats_path;
    std::vector<std::string> all_args{gateway, plan};
    all_args.insert(all_args.end(), args.begin(), args.end());
    run_result result = run_program(GATEWAY_UNDER_TEST_PATH, all_args, cwd, env, time_limit_s);
    std::ifstream stats(stats_path);
    std::string label;
    // Reads pairs of a label and a number: "operations 12" sets operations to 12, and any other
    // label sets paused_ms. An empty file leaves both as they were.
    while (stats >> label)
        stats >> (label == "operations" ? result.operations : result.paused_ms);
    // Closed before the removal, since Windows may refuse to delete a file that is still open.
    stats.close();
    std::error_code ignored;
    std::filesystem::remove(stats_path, ignored);
    return result;
}

// Puts a CR before each LF without looking at what precedes it: "a\nb\n" becomes "a\r\nb\r\n". The
// text should hold bare LF endings, as an existing CR LF would get a second CR.
std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Gives a path the separators of the system the test runs on: in/a becomes in\a on Windows and
// stays as it is elsewhere.
std::string host_spelt(std::string path) {
#ifdef _WIN32
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

bool under_wine() {
#ifdef _WIN32
    // Wine's ntdll exports wine_get_version and the one of Windows does not. GetModuleHandleW
    // takes no reference on the library, so there is nothing to release.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// Returns the id of a process that has run and ended, for tests that need one belonging to nothing
// alive. The system may give the number out again later, so it is best used soon.
long ended_process() {
#ifdef _WIN32
    // The system's command shell, told to end at once; its id is free once it has ended and its
    // handles are closed.
    std::wstring shell(MAX_PATH, L'\0');
    // The returned length leaves out the terminator, so the resize cuts the buffer to the path
    // itself and the name can be appended.
    shell.resize(GetSystemDirectoryW(shell.data(), MAX_PATH));
    shell += L"\\cmd.exe";
    std::wstring command_line = L"cmd.exe /c exit 0";
    STARTUPINFOW start{};
    start.cb = sizeof start;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(shell.c_str(), command_line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &start, &started))
        throw std::runtime_error("cannot start a child");
    WaitForSingleObject(started.hProcess, INFINITE);
    CloseHandle(started.hThread);
    CloseHandle(started.hProcess);
    return static_cast<long>(started.dwProcessId);
#else
    pid_t child = fork();
    // _exit skips the exit handlers and the flushing of buffers copied from the test process,
    // which would otherwise run or be written twice.
    if (child == 0)
        _exit(0);
    int status = 0;
    // Until it is reaped the child remains a zombie and its id still counts as existing, so the
    // wait has to come before the return.
    waitpid(child, &status, 0);
    return child;
#endif
}
