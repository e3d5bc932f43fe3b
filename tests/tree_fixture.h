// Throwaway directory trees for running the built gateways, and reading back what they left.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

struct tree_fixture {
    std::string root; // a fresh directory, removed again by the destructor

    tree_fixture();
    ~tree_fixture();
    tree_fixture(const tree_fixture&) = delete;
    tree_fixture& operator=(const tree_fixture&) = delete;

    std::string path(const std::string& relative) const; // root + "/" + relative
    void make_dir(const std::string& relative) const;    // with parents
    void write(const std::string& relative, const std::string& bytes) const;
    std::optional<std::string> read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
    // The names in a directory, sorted.
    std::vector<std::string> list(const std::string& relative) const;
};

// The lock file a gateway leaves in each directory it has locked where the host locks a file in
// it (Windows: no lock on a directory itself); empty where the directory itself is locked.
extern const std::string directory_lock_name;
// `names` (sorted) as a directory that a gateway has locked lists them afterwards.
std::vector<std::string> with_directory_lock(std::vector<std::string> names);
// The separator a gateway puts between a directory it was given and a name in it: the host's own
// ("\\" on Windows, whatever the given path holds).
extern const std::string host_separator;

struct run_result {
    int status = -1;    // exit status, or 128 + signal number when killed; -2 when it had to be stopped
    std::string output; // what the program wrote on standard output (should be empty)
    std::string errors; // what it wrote on standard error
    // Counted by the fault layer (run_under_test only): file operations, and pauses asked for.
    long operations = 0;
    long paused_ms = 0;
};

// The status of a run ended hard: 128 + SIGKILL on POSIX. Windows has no signals: there the fault
// layer's crash and power cut exit with this code, and a test that ends a run ends it with it.
constexpr int killed_status = 128 + 9;

// The environment every test program runs with: PATH and the sanitizers' options, no system log
// (GATEWAY_SYSLOG_FILE empty unless `env` names a file), then `env` itself.
std::vector<std::string> program_environment(const std::map<std::string, std::string>& env);
// The strings as the NUL-ended array of pointers that exec and posix_spawn take.
std::vector<char*> c_strings(std::vector<std::string>& texts);

// Runs `program` with `args` in `cwd` with exactly the environment `env` (plus PATH and the
// sanitizers' options), no terminal (a session of its own), standard input from /dev/null. A run
// that takes longer than `time_limit_s` is killed. The system log line is dropped unless `env`
// names a file for it in GATEWAY_SYSLOG_FILE: tests never write to the machine's system log.
// Spawned, not forked, so that many runs can start from several threads at once.
run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::string& cwd, const std::map<std::string, std::string>& env,
                       int time_limit_s = 60);

// Runs `gateway` ("pmtoka" or "katopm") in-process under the fault layer (tests/fault_host.h)
// with `plan` ("-" for none, "K:kind" otherwise), and reads back what the layer counted.
run_result run_under_test(const std::string& gateway, const std::string& plan,
                          const std::vector<std::string>& args, const std::string& cwd,
                          std::map<std::string, std::string> env, int time_limit_s = 60);

// Byte strings with DOS line ends, for readable expectations: every "\n" becomes "\r\n".
std::string crlf(const std::string& text);
// `path` with each '/' spelt as this host's separator (a backslash on Windows), as the gateways
// spell the names they join to a directory in what they say.
std::string host_spelt(std::string path);
// Whether this program runs under Wine, whose every file operation is a round trip to its server
// (tests of many thousand operations take fewer there) and which differs from Windows in places.
bool under_wine();
// A process id that no process has any more: a child that has ended and been reaped.
long ended_process();

#ifdef _WIN32
// Appends one argument to a Windows command line as the C runtime's parser reads it back: quoted
// where it holds blanks or quotes, backslashes doubled only before a quote.
void append_argument(std::wstring& line, const std::wstring& arg);
// A program's command line, and the environment block a run of it gets (see program_environment).
std::wstring windows_command_line(const std::string& program, const std::vector<std::string>& args);
std::wstring windows_environment(const std::map<std::string, std::string>& env);
#endif
