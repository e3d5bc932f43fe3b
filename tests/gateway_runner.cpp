// Runs either gateway under the fault layer: `gateway_under_test <pmtoka|katopm> <plan> args...`.
// The plan is "-" for none, or "K", "K:eio", "K:enospc", "K:short", "K:crash", "K:term",
// "K:power", "K:power-names", "K:power-subset:SEED", "K:rewrite" (tests/fault_host.h); a power cut planned
// for the operation after the last one happens as the run ends. (`gateway_under_test sequence
// ...` plays one of the fault layer test's own sequences instead: see run_fault_sequence.) The
// environment may add:
//   GATEWAY_NO_UNNAMED_FILES=1  a file system without unnamed files;
//   GATEWAY_INSTANT_PAUSE=1     pauses return at once;
//   GATEWAY_UNREADABLE=<name>   files of that name belong to another account (denied);
//   GATEWAY_BOOT_ID=<id>        the boot id the run sees;
//   GATEWAY_BOOT_TIME=<seconds> the boot time the run sees (seconds since the epoch);
//   GATEWAY_STATS_FILE=<path>   "operations N\npaused_ms M\n" written there at exit;
//   GATEWAY_REWRITE_FILE=<path>, GATEWAY_REWRITE_WITH=<path>  what a "K:rewrite" writes over, with what.
#include "inbound/inbound_driver.h"
#include "outbound/outbound_driver.h"
#include "platform/stop_signal.h"
#include "tests/fault_host.h"
#include "tests/fault_host_sequences.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

fault_plan plan;

bool switched_on(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strcmp(value, "1") == 0;
}

void at_exit() {
    if (const char* file = std::getenv("GATEWAY_STATS_FILE")) {
        if (FILE* out = std::fopen(file, "w")) {
            std::fprintf(out, "operations %ld\npaused_ms %ld\n", host_op_count(), paused_milliseconds());
            std::fclose(out);
        }
    }
    if (is_power_cut(plan.kind) && plan.fail_at == host_op_count() + 1)
        cut_power();
}

// `sequence NAME PLAN ROOT`: one of the fault layer test's own sequences on ROOT under PLAN. Ends
// 0 when every intent was counted, 3 when a stop was requested as well, 1 when not every intent
// was counted (a planned crash or power cut ends it as a killed process does).
int run_fault_sequence(int argc, char** argv) {
    const fault_sequence* found = nullptr;
    for (const fault_sequence& sequence : fault_sequences)
        if (argc == 5 && std::strcmp(argv[2], sequence.name) == 0)
            found = &sequence;
    if (found == nullptr || (std::strcmp(argv[3], "-") != 0 && !parse_fault_plan(argv[3], plan))) {
        std::fprintf(stderr, "usage: gateway_under_test sequence <name> <plan> <root>\n");
        return 2;
    }
    plan.no_unnamed_files = switched_on("GATEWAY_NO_UNNAMED_FILES");
    set_fault_plan(plan);
    catch_stop_signals();
    std::atexit(at_exit); // a cut planned after the last intent
    found->run(argv[4]);
    return host_op_count() != found->operations ? 1 : stop_signal() != 0 ? 3 : 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "sequence") == 0)
        return run_fault_sequence(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: gateway_under_test <pmtoka|katopm> <plan> args...\n");
        return 2;
    }
    if (std::strcmp(argv[2], "-") != 0 && !parse_fault_plan(argv[2], plan)) {
        std::fprintf(stderr, "gateway_under_test: bad plan %s\n", argv[2]);
        return 2;
    }
    if (plan.kind == fault_kind::rewrite) {
        const char* file = std::getenv("GATEWAY_REWRITE_FILE");
        const char* with = std::getenv("GATEWAY_REWRITE_WITH");
        if (file == nullptr || with == nullptr) {
            std::fprintf(stderr, "gateway_under_test: a rewrite needs GATEWAY_REWRITE_FILE and _WITH\n");
            return 2;
        }
        plan.rewrite_file = file;
        plan.rewrite_with = with;
    }
    if (const char* name = std::getenv("GATEWAY_UNREADABLE"))
        plan.unreadable_name = name;
    plan.no_unnamed_files = switched_on("GATEWAY_NO_UNNAMED_FILES");
    plan.instant_pauses = switched_on("GATEWAY_INSTANT_PAUSE");
    set_fault_plan(plan);
    // A test run never writes to the machine's system log: its line is dropped unless the test
    // names a file for it.
#ifdef _WIN32
    // Windows' C runtime drops a variable set empty: the line goes to the null device instead.
    if (std::getenv("GATEWAY_SYSLOG_FILE") == nullptr && _putenv_s("GATEWAY_SYSLOG_FILE", "NUL") != 0)
        return 2;
#else
    if (std::getenv("GATEWAY_SYSLOG_FILE") == nullptr && setenv("GATEWAY_SYSLOG_FILE", "", 1) != 0)
        return 2;
#endif
    std::atexit(at_exit);
    // The gateway sees its own name and its own arguments.
    argv[2] = argv[1];
    if (std::strcmp(argv[1], "pmtoka") == 0)
        return run_pmtoka(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "katopm") == 0)
        return run_katopm(argc - 2, argv + 2);
    std::fprintf(stderr, "gateway_under_test: unknown program %s\n", argv[1]);
    return 2;
}
