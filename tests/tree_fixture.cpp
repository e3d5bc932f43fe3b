#include "tree_fixture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

tree_fixture::tree_fixture() {
    char pattern[] = "/tmp/gateway-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    root = pattern;
}

tree_fixture::~tree_fixture() {
    std::error_code ignored;
    // Make read-only leftovers of a test removable again.
    for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root, ignored);
}

std::string tree_fixture::path(const std::string& relative) const {
    return root + "/" + relative;
}

void tree_fixture::make_dir(const std::string& relative) const {
    std::filesystem::create_directories(path(relative));
}

void tree_fixture::write(const std::string& relative, const std::string& bytes) const {
    std::filesystem::path full = path(relative);
    std::filesystem::create_directories(full.parent_path());
    // Close-on-exec from the start: a program that another thread starts meanwhile must not hold
    // this file open for writing (a gateway would take it for one still being written).
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < bytes.size();) {
        ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        ok = put > 0;
        done += ok ? static_cast<std::size_t>(put) : 0;
    }
    if (fd >= 0 && ::close(fd) != 0)
        ok = false;
    if (!ok)
        throw std::runtime_error("cannot write " + full.string());
}

std::optional<std::string> tree_fixture::read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool tree_fixture::exists(const std::string& relative) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(path(relative), ignored));
}

std::vector<std::string> tree_fixture::list(const std::string& relative) const {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path(relative), ignored))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Closes a descriptor of ours when the scope ends.
struct closing_fd {
    int fd = -1;
    ~closing_fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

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

std::vector<std::string> program_environment(const std::map<std::string, std::string>& env) {
    std::vector<std::string> env_text;
    const char* path = std::getenv("PATH");
    env_text.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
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

std::vector<char*> c_strings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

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
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Nothing else of ours: a file another thread is writing, inherited, would look to the gateway
    // like one the mail client is still writing.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t child = 0;
    int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + program);
    ::close(out_writer.fd);
    out_writer.fd = -1;
    ::close(err_writer.fd);
    err_writer.fd = -1;

    run_result result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(time_limit_s);
    bool stopped = false;
    char buffer[4096];
    pollfd ends[2] = {{out_reader.fd, POLLIN, 0}, {err_reader.fd, POLLIN, 0}};
    std::string* into[2] = {&result.output, &result.errors};
    int open_ends = 2;
    while (open_ends > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        int polled = left.count() > 0 ? poll(ends, 2, static_cast<int>(left.count())) : 0;
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled == 0) {
            kill(child, SIGKILL); // hung: the test fails with what it said so far
            stopped = true;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0)
                continue;
            ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                ends[i].fd = -1; // closed with its reader at the end of the scope
                --open_ends;
                continue;
            }
            into[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }
    result.status = wait_status_of(child);
    if (stopped) {
        result.status = -2;
        result.errors += "[stopped after " + std::to_string(time_limit_s) + " s]";
    }
    return result;
}

run_result run_under_test(const std::string& gateway, const std::string& plan,
                          const std::vector<std::string>& args, const std::string& cwd,
                          std::map<std::string, std::string> env) {
    char stats_path[] = "/tmp/gateway-stats-XXXXXX";
    int stats_fd = mkstemp(stats_path);
    if (stats_fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(stats_fd);
    env["GATEWAY_STATS_FILE"] = stats_path;
    std::vector<std::string> all_args{gateway, plan};
    all_args.insert(all_args.end(), args.begin(), args.end());
    run_result result = run_program(GATEWAY_UNDER_TEST_PATH, all_args, cwd, env);
    std::ifstream stats(stats_path);
    std::string label;
    while (stats >> label)
        stats >> (label == "operations" ? result.operations : result.paused_ms);
    ::unlink(stats_path);
    return result;
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

long ended_process() {
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    int status = 0;
    waitpid(child, &status, 0);
    return child;
}
