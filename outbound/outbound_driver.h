// pmtoka: hands the messages that Pegasus Mail left in its gateway directory to the KA9Q mailer.
#pragma once

// The whole run of `pmtoka <user> [<personal name>]`; ends the process with its status.
int run_pmtoka(int argc, char** argv);
