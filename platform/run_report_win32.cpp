// The run's report channels on Windows: standard error's handle, and the Application event log.
#include "platform/run_report.h"

#include <cstdlib>
#include <string>
#include <windows.h>

namespace {

WORD event_type(system_log_level level) {
    switch (level) {
    case system_log_level::debug:
    case system_log_level::info:
        return EVENTLOG_INFORMATION_TYPE;
    case system_log_level::warning:
        return EVENTLOG_WARNING_TYPE;
    case system_log_level::error:
        break;
    }
    return EVENTLOG_ERROR_TYPE;
}

std::wstring wide(const std::string& text) {
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (size <= 0)
        return {};
    std::wstring out(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
    return out;
}

bool write_whole(HANDLE handle, const char* data, std::size_t size) {
    while (size > 0) {
        DWORD done = 0;
        const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        if (!WriteFile(handle, data, piece, &done, nullptr) || done == 0)
            return false;
        data += done;
        size -= done;
    }
    return true;
}

} // namespace

void write_standard_error(std::string_view text) {
    HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return;
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) {
        write_whole(handle, text.data(), text.size()); // a file or a pipe gets the bytes as they are
        return;
    }
    // A console shows characters, not bytes in its code page: the texts' names are UTF-8.
    const std::wstring characters = wide(std::string(text));
    const wchar_t* data = characters.data();
    std::size_t left = characters.size();
    while (left > 0) {
        DWORD done = 0;
        const DWORD piece = left > 4096 ? 4096 : static_cast<DWORD>(left);
        if (!WriteConsoleW(handle, data, piece, &done, nullptr) || done == 0)
            return;
        data += done;
        left -= done;
    }
}

void write_system_log(const std::string& program, system_log_level level, const std::string& line) {
    if (const char* file = std::getenv("GATEWAY_SYSLOG_FILE")) {
        if (*file == '\0')
            return;
        std::string entry =
            system_log_file_line(program, level, static_cast<long>(GetCurrentProcessId()), line);
        // Opened for appending only: each write goes at the end, so lines of runs at the same
        // time do not mix.
        HANDLE handle = CreateFileW(wide(file).c_str(), FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return;
        write_whole(handle, entry.data(), entry.size());
        CloseHandle(handle);
        return;
    }
    // An idle run (nothing to do, every few minutes from a scheduled task) would fill the event
    // log: it is not reported there.
    if (level == system_log_level::debug)
        return;
    // The program's name is the event source, the event id 1. Without a registered source the
    // event log still keeps the text, shown after a note that the source's description is not
    // found; a source registered with eventcreate (whose messages 1 to 1000 are the text itself)
    // shows the text alone.
    HANDLE source = RegisterEventSourceW(nullptr, wide(program).c_str());
    if (source == nullptr)
        return;
    const std::wstring text = wide(line);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(source, event_type(level), 0, 1, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}
