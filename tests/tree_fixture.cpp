#include "tree_fixture.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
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
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush())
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

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const std::map<std::string, std::string>& env) {
    int out_fds[2];
    int err_fds[2];
    if (pipe(out_fds) != 0 || pipe(err_fds) != 0)
        throw std::runtime_error("pipe failed");
    pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        // No controlling terminal: a new session, standard input from /dev/null.
        setsid();
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_fds[1], 1);
        dup2(err_fds[1], 2);
        close(out_fds[0]);
        close(err_fds[0]);
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        std::vector<std::string> env_text;
        const char* path = std::getenv("PATH");
        env_text.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
        if (env.count("GATEWAY_SYSLOG_FILE") == 0)
            env_text.push_back("GATEWAY_SYSLOG_FILE=");
        for (const auto& [name, value] : env)
            env_text.push_back(name + "=" + value);
        std::vector<char*> env_ptrs;
        for (auto& text : env_text)
            env_ptrs.push_back(text.data());
        env_ptrs.push_back(nullptr);
        std::vector<std::string> arg_text{program};
        arg_text.insert(arg_text.end(), args.begin(), args.end());
        std::vector<char*> arg_ptrs;
        for (auto& text : arg_text)
            arg_ptrs.push_back(text.data());
        arg_ptrs.push_back(nullptr);
        execve(program.c_str(), arg_ptrs.data(), env_ptrs.data());
        _exit(127);
    }
    close(out_fds[1]);
    close(err_fds[1]);
    run_result result;
    pollfd ends[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
    std::string* into[2] = {&result.output, &result.errors};
    int open_ends = 2;
    char buffer[4096];
    while (open_ends > 0) {
        if (poll(ends, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (ends[i].fd < 0 || ends[i].revents == 0)
                continue;
            ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0) {
                close(ends[i].fd);
                ends[i].fd = -1;
                --open_ends;
                continue;
            }
            into[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }
    for (const pollfd& end : ends)
        if (end.fd >= 0)
            close(end.fd);
    int wait_status = 0;
    while (waitpid(child, &wait_status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wait_status))
        result.status = WEXITSTATUS(wait_status);
    else if (WIFSIGNALED(wait_status))
        result.status = 128 + WTERMSIG(wait_status);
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
