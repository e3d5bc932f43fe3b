// Runs either gateway with a planned host fault: `gateway_under_test <pmtoka|katopm> <plan> args...`.
// The plan is "-" for none (the operations are then counted and the count written to the file named
// by GATEWAY_OP_COUNT_FILE at exit), or "K", "K:eio", "K:enospc", "K:short", "K:crash". With
// GATEWAY_NO_UNNAMED_FILES=1 the host behaves like a file system without unnamed files.
#include "inbound/inbound_driver.h"
#include "outbound/outbound_driver.h"
#include "platform/host_io.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void write_op_count() {
    const char* file = std::getenv("GATEWAY_OP_COUNT_FILE");
    if (file == nullptr)
        return;
    if (FILE* out = std::fopen(file, "w")) {
        std::fprintf(out, "%ld\n", host_op_count());
        std::fclose(out);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: gateway_under_test <pmtoka|katopm> <plan> args...\n");
        return 2;
    }
    fault_plan plan;
    if (std::strcmp(argv[2], "-") != 0 && !parse_fault_plan(argv[2], plan)) {
        std::fprintf(stderr, "gateway_under_test: bad plan %s\n", argv[2]);
        return 2;
    }
    // GATEWAY_NO_UNNAMED_FILES=1: run as on a file system without unnamed files.
    const char* no_unnamed = std::getenv("GATEWAY_NO_UNNAMED_FILES");
    plan.no_unnamed_files = no_unnamed != nullptr && std::strcmp(no_unnamed, "1") == 0;
    set_fault_plan(plan);
    // A test run never writes to the machine's system log: its line is dropped unless the test
    // names a file for it.
    if (std::getenv("GATEWAY_SYSLOG_FILE") == nullptr && setenv("GATEWAY_SYSLOG_FILE", "", 1) != 0)
        return 2;
    std::atexit(write_op_count);
    // The gateway sees its own name and its own arguments.
    argv[2] = argv[1];
    if (std::strcmp(argv[1], "pmtoka") == 0)
        return run_pmtoka(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "katopm") == 0)
        return run_katopm(argc - 2, argv + 2);
    std::fprintf(stderr, "gateway_under_test: unknown program %s\n", argv[1]);
    return 2;
}
