/*
 * Passes the command line to run_katopm, which ends the process itself.
 */
#include "inbound/inbound_driver.h"

int main(int argc, char** argv) {
    return run_katopm(argc, argv);
}
