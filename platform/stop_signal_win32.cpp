// Stop requests on Windows: the console's control events, numbered as the signals that stand for
// them on POSIX, so that a stopped run says and ends the same way on both hosts.
#include "platform/stop_signal.h"

#include "platform/console_win32.h"

#include <atomic>
#include <windows.h>

namespace {

std::atomic<int> arrived{0};
std::atomic<bool> caught{false};

// Ctrl-C is SIGINT (2); Ctrl-Break is SIGBREAK (21), its number in the Windows C runtime; the
// console's close is SIGHUP (1), a closed terminal; the end of the session or a shutdown is
// SIGTERM (15).
int signal_number(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
        return 2;
    case CTRL_BREAK_EVENT:
        return 21;
    case CTRL_CLOSE_EVENT:
        return 1;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        return 15;
    default:
        return 0;
    }
}

// Runs on a thread of its own that Windows starts for the event.
BOOL WINAPI on_console_event(DWORD event) {
    const int number = signal_number(event);
    if (number == 0)
        return FALSE;
    int none = 0;
    arrived.compare_exchange_strong(none, number);
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)
        return TRUE; // the run goes on to its next safe point and ends there
    // Windows ends the process as soon as this returns from a close, logoff or shutdown event (and
    // anyway a few seconds later): holding this thread lets the run reach its next safe point and
    // end itself first; its end takes this thread with it.
    for (;;)
        Sleep(1000);
}

} // namespace

void catch_stop_signals() {
    // A process started with Ctrl-C disabled (a new process group) does not get it here either:
    // that setting is kept, as an ignored signal stays ignored on POSIX.
    if (SetConsoleCtrlHandler(on_console_event, TRUE))
        caught = true;
}

int stop_signal() {
    return arrived.load();
}

bool stop_requests_caught() {
    return caught.load();
}
