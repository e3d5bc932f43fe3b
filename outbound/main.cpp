/*
 * Passes the command line to run_pmtoka, which does the whole run.
 */
#include "outbound/outbound_driver.h"

int main(int argc, char** argv) {
    return run_pmtoka(argc, argv);
}
