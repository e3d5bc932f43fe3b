// A request to stop: SIGTERM (systemctl stop, shutdown), SIGINT (Ctrl-C) and SIGHUP (a closed
// terminal) end a run at its next safe point, between two messages, rather than in the middle of
// a file: what was handed over is made durable, its sources deleted, the locks released.
// On Windows the console's control events stand for them, by the same numbers: Ctrl-C is 2
// (SIGINT), the console's close 1 (SIGHUP), the end of the session or a shutdown 15 (SIGTERM), and
// Ctrl-Break 21 (SIGBREAK in the Windows C runtime).
#pragma once

// Catches the three signals from now on (a signal that the process was started with ignored stays
// ignored).
void catch_stop_signals();
// The number of the first stop signal that has arrived, or 0.
int stop_signal();
