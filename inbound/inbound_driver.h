// katopm: delivers the mail that the KA9Q mailer collected for one user into Pegasus Mail.
#pragma once

// The whole run of `katopm <user>`; ends the process with its status.
int run_katopm(int argc, char** argv);
