// What the Windows console's parts tell each other (not for the rest of the system).
#pragma once

// True once catch_stop_signals has put its console control handler in place: Ctrl-C, Ctrl-Break
// and the console's close are then stop requests of the run, not the end of the process.
bool stop_requests_caught();
