// The host on Windows: wide-character Win32 calls on HANDLEs (never the C runtime's file calls,
// which translate line ends and know no share modes). Paths arrive as UTF-8 with '/' or '\'
// between their parts and drive letters; long absolute ones get the \\?\ form. Our own files are
// opened sharing read, write and delete, so that they can be renamed and removed while open; a
// message read with read_share::no_writer shares no writing, so that an open by a writer that
// still writes is a sharing violation (busy). Windows has no unnamed files: a file to publish is
// written under a hidden temporary name and renamed without replacing. Locks are byte-range
// locks far past any data (Windows enforces them on reads), and a directory's lock is a lock file
// in it (a directory cannot be locked). Owners and permission bits do not exist here.
#include "platform/host.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#ifndef ERROR_DISK_QUOTA_EXCEEDED
#define ERROR_DISK_QUOTA_EXCEEDED 1295L // newer than mingw-w64's headers
#endif

namespace {

outcome ok() {
    return {};
}

outcome from_error(DWORD error) {
    int code = static_cast<int>(error);
    switch (error) {
    case ERROR_SUCCESS:
        return ok();
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
        return {outcome_kind::exists, code};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:      // a file where a directory was named
    case ERROR_DELETE_PENDING: // removed, with a handle still open
        return {outcome_kind::missing, code};
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
    case ERROR_USER_MAPPED_FILE:
        return {outcome_kind::busy, code};
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_NETWORK_ACCESS_DENIED:
        return {outcome_kind::denied, code};
    case ERROR_CANT_ACCESS_FILE:
    case ERROR_CANT_RESOLVE_FILENAME:
        return {outcome_kind::not_a_file, code};
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case ERROR_DISK_QUOTA_EXCEEDED:
        return {outcome_kind::no_space, code};
    default:
        return {outcome_kind::failed, code};
    }
}

outcome last_error() {
    DWORD error = GetLastError();
    return from_error(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
}

// Said in our own words (describe: "Not a regular file"): no Windows error says it.
outcome not_a_file() {
    return {outcome_kind::not_a_file, 0};
}

HANDLE handle_of(const host_file& file) {
    return reinterpret_cast<HANDLE>(file.handle);
}

host_file adopt(HANDLE handle) {
    return host_file(reinterpret_cast<native_handle>(handle));
}

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// --- names ---

// Names that Windows takes for a device in every directory, with any extension and trailing
// spaces: opening "C:\MAIL\NUL.TXT" reaches the device, never a file.
bool reserved_device_name(std::string_view name) {
    std::string stem(name.substr(0, name.find('.')));
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    for (char& c : stem)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"})
        if (stem == device)
            return true;
    if (stem.size() < 4 || (stem.compare(0, 3, "COM") != 0 && stem.compare(0, 3, "LPT") != 0))
        return false;
    // COM0 to COM9, and the superscript digits one, two and three (in UTF-8).
    std::string_view port = std::string_view(stem).substr(3);
    return (port.size() == 1 && port[0] >= '0' && port[0] <= '9') || port == "\xC2\xB9" ||
           port == "\xC2\xB2" || port == "\xC2\xB3";
}

// Whether any part of `path` is a device name or names a stream of a file ("a.txt:more").
bool refused_name(std::string_view path) {
    std::size_t start = 0;
    // A drive ("C:") and the \\?\ and \\.\ forms are no names.
    if (path.size() >= 4 && is_separator(path[0]) && is_separator(path[1]) &&
        (path[2] == '?' || path[2] == '.') && is_separator(path[3]))
        start = 4;
    if (path.size() >= start + 2 && path[start + 1] == ':' &&
        ((path[start] >= 'A' && path[start] <= 'Z') || (path[start] >= 'a' && path[start] <= 'z')))
        start += 2;
    while (start < path.size()) {
        std::size_t end = start;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        std::string_view part = path.substr(start, end - start);
        if (part.find(':') != std::string_view::npos || reserved_device_name(part))
            return true;
        start = end + 1;
    }
    return false;
}

bool to_wide(std::string_view text, std::wstring& wide) {
    wide.clear();
    if (text.empty())
        return true;
    int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                   nullptr, 0);
    if (size <= 0)
        return false;
    wide.resize(static_cast<std::size_t>(size));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                               wide.data(), size) == size;
}

std::string to_utf8(const wchar_t* text, std::size_t length) {
    if (length == 0)
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// Win32's limit for a directory's path in the plain form (MAX_PATH less room for a 8.3 name).
constexpr std::size_t plain_path_limit = MAX_PATH - 12;

// The wide form of `path` for the Win32 calls: backslashes, and the \\?\ form (which has no
// length limit) where the plain form would be too long. Device names and streams are refused.
outcome native_path(std::string_view path, std::wstring& wide) {
    if (refused_name(path))
        return not_a_file();
    if (!to_wide(path.empty() ? std::string_view(".") : path, wide))
        return from_error(ERROR_NO_UNICODE_TRANSLATION);
    for (wchar_t& c : wide)
        if (c == L'/')
            c = L'\\';
    if (wide.size() < plain_path_limit || wide.rfind(L"\\\\?\\", 0) == 0 || wide.rfind(L"\\\\.\\", 0) == 0)
        return ok();
    // The \\?\ form takes the path as it is: made absolute and free of "." and ".." first.
    DWORD size = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return last_error();
    std::wstring full(size, L'\0');
    DWORD got = GetFullPathNameW(wide.c_str(), size, full.data(), nullptr);
    if (got == 0 || got >= size)
        return last_error();
    full.resize(got);
    if (full.rfind(L"\\\\", 0) == 0)
        wide = L"\\\\?\\UNC\\" + full.substr(2);
    else
        wide = L"\\\\?\\" + full;
    return ok();
}

// A directory's path without the separator at its end (but for a drive's root, "C:\"), as the
// \\?\ form takes it.
std::string directory_form(std::string path) {
    while (path.size() > 1 && is_separator(path.back()) && !(path.size() == 3 && path[1] == ':'))
        path.pop_back();
    return path;
}

std::string in_directory(const open_directory& dir, const std::string& name) {
    return dir.path + name;
}

// --- times and identity ---

constexpr long long filetime_unix_epoch = 116444736000000000LL; // 1601 to 1970 in 100 ns

long long unix_ns(long long filetime) {
    return filetime == 0 ? 0 : (filetime - filetime_unix_epoch) * 100;
}

long long unix_ns(const FILETIME& time) {
    return unix_ns(static_cast<long long>((static_cast<unsigned long long>(time.dwHighDateTime) << 32) |
                                          time.dwLowDateTime));
}

// Whether a reparse point stands for another name (a symbolic link, a junction), rather than
// for data kept elsewhere (a cloud file), which is the file itself.
bool is_link(DWORD attributes, DWORD tag) {
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

outcome identify_handle(HANDLE handle, file_identity& identity) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info))
        return last_error();
    file_identity found{};
    found.volume = info.dwVolumeSerialNumber;
    // Wine gives 0 for a file renamed since its handle was opened (a published file): the
    // serial is then asked of the volume itself, so that a file is the same by handle and by name.
    if (found.volume == 0) {
        std::wstring name(MAX_PATH, L'\0');
        DWORD length = GetFinalPathNameByHandleW(handle, name.data(), MAX_PATH, VOLUME_NAME_DOS);
        name.resize(length < MAX_PATH ? length : 0);
        std::wstring root(MAX_PATH, L'\0');
        DWORD serial = 0;
        if (!name.empty() && GetVolumePathNameW(name.c_str(), root.data(), MAX_PATH) &&
            GetVolumeInformationW(root.c_str(), nullptr, 0, &serial, nullptr, nullptr, nullptr, 0))
            found.volume = serial;
    }
    found.inode = (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    // No birth time: the creation time can be set by anyone, and NTFS gives a new file the
    // creation time of one removed under the same name just before. The file index needs none:
    // a reused index carries a new sequence number in its upper bits.
    found.birth_ns = 0;
    found.size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                        info.nFileSizeLow);
    found.modified_ns = unix_ns(info.ftLastWriteTime);
    found.changed_ns = found.modified_ns;
    // The change time (a rename or a new link moves it too) where the file system keeps one.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) &&
        basic.ChangeTime.QuadPart != 0)
        found.changed_ns = unix_ns(basic.ChangeTime.QuadPart);
    found.links = info.nNumberOfLinks;
    DWORD tag = 0;
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        FILE_ATTRIBUTE_TAG_INFO tags{};
        if (GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tags, sizeof tags))
            tag = tags.ReparseTag;
    }
    if (is_link(info.dwFileAttributes, tag))
        found.kind = file_kind::link;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        found.kind = file_kind::directory;
    else if (GetFileType(handle) != FILE_TYPE_DISK)
        found.kind = file_kind::other;
    else
        found.kind = file_kind::regular;
    identity = found;
    return ok();
}

// --- opening ---

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct open_request {
    DWORD access = GENERIC_READ;
    DWORD share = share_all;
    DWORD disposition = OPEN_EXISTING;
    DWORD attributes = FILE_ATTRIBUTE_NORMAL;
    bool follow_links = true;
    bool regular_only = true; // a directory, device or link is not_a_file (and left closed)
};

// Opens `path` as `request` says. Directories open too (backup semantics), so that what was
// opened can be told apart afterwards rather than guessed from the error.
outcome open_path(const std::string& path, const open_request& request, host_file& file) {
    std::wstring wide;
    if (outcome named = native_path(path, wide); !named)
        return named;
    DWORD flags = request.attributes | FILE_FLAG_BACKUP_SEMANTICS |
                  (request.follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE handle = CreateFileW(wide.c_str(), request.access, request.share, nullptr, request.disposition,
                                flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    host_file opened = adopt(handle);
    if (request.regular_only) {
        if (GetFileType(handle) != FILE_TYPE_DISK)
            return not_a_file(); // a pipe, a console, a device
        file_identity found{};
        if (outcome known = identify_handle(handle, found); !known)
            return known;
        if (found.kind == file_kind::regular) {
            // A reparse point that is no link (its data kept elsewhere) opened as itself: opened
            // again through it.
            BY_HANDLE_FILE_INFORMATION info{};
            if (!request.follow_links && GetFileInformationByHandle(handle, &info) &&
                (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                open_request through = request;
                through.follow_links = true;
                the_host().close(opened);
                return open_path(path, through, file);
            }
        } else {
            return not_a_file();
        }
    }
    file = std::move(opened);
    return ok();
}

outcome open_for_reading(const std::string& path, host_file& file, read_share share, bool follow_links) {
    open_request request;
    // Sharing no writing: refused while a writer has it open, and no writer gets in meanwhile.
    // Deleting stays shared, so that the file can be removed once it has been carried.
    request.share = share == read_share::no_writer ? FILE_SHARE_READ | FILE_SHARE_DELETE : share_all;
    request.follow_links = follow_links;
    return open_path(path, request, file);
}

// --- locks ---

// Far past any data a reader reads, as Windows enforces byte-range locks on reads and writes.
constexpr unsigned long long lock_offset = 1ULL << 62;

OVERLAPPED at_lock_offset() {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(lock_offset & 0xFFFFFFFFu);
    where.OffsetHigh = static_cast<DWORD>(lock_offset >> 32);
    return where;
}

outcome lock_handle(HANDLE handle, lock_wait wait) {
    OVERLAPPED where = at_lock_offset();
    DWORD flags = LOCKFILE_EXCLUSIVE_LOCK | (wait == lock_wait::yes ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    if (!LockFileEx(handle, flags, 0, 1, 0, &where))
        return last_error();
    return ok();
}

// The name of the file that stands for a directory's lock.
constexpr const char* directory_lock_name = ".gateway-lock";

// --- access checks ---

// Whether this process's token is granted `wanted` on the file or directory `wide`, by its
// security descriptor; true where that cannot be found out (the call itself will tell).
bool token_granted(const std::wstring& wide, DWORD wanted) {
    const SECURITY_INFORMATION parts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD size = 0;
    GetFileSecurityW(wide.c_str(), parts, nullptr, 0, &size);
    if (size == 0)
        return true;
    std::string descriptor(size, '\0');
    auto* security = reinterpret_cast<PSECURITY_DESCRIPTOR>(descriptor.data());
    if (!GetFileSecurityW(wide.c_str(), parts, security, size, &size))
        return true;
    HANDLE process_token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process_token))
        return true;
    HANDLE token = nullptr;
    bool duplicated = DuplicateToken(process_token, SecurityImpersonation, &token);
    CloseHandle(process_token);
    if (!duplicated)
        return true;
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&wanted, &mapping);
    PRIVILEGE_SET privileges{};
    DWORD privileges_size = sizeof privileges;
    DWORD granted = 0;
    BOOL allowed = FALSE;
    bool checked =
        AccessCheck(security, token, wanted, &mapping, &privileges, &privileges_size, &granted, &allowed);
    CloseHandle(token);
    return !checked || allowed;
}

bool read_only_volume(const std::wstring& wide) {
    std::wstring root(wide.size() + 1, L'\0');
    if (!GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size())))
        return false;
    DWORD flags = 0;
    if (!GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0))
        return false;
    return (flags & FILE_READ_ONLY_VOLUME) != 0;
}

std::atomic<unsigned> temp_serial{0};

// What stands behind a shared_mapping here: the mapping object, and the file's handle for
// making the mapped pages durable.
struct mapped_view {
    HANDLE section = nullptr;
    HANDLE file = nullptr;
};

struct win32_host final : host {
    outcome open_read(const std::string& path, host_file& file, read_share share,
                      bool follow_links) override {
        return open_for_reading(path, file, share, follow_links);
    }

    outcome open_read_in(const open_directory& dir, const std::string& name, host_file& file,
                         read_share share, bool follow_links) override {
        return open_for_reading(in_directory(dir, name), file, share, follow_links);
    }

    outcome open_write(const std::string& path, host_file& file, write_open how, unsigned) override {
        open_request request;
        request.follow_links = false;
        request.access = GENERIC_READ | GENERIC_WRITE; // reading too, so that it can be mapped
        switch (how) {
        case write_open::existing:
            break;
        case write_open::append:
            // Writing only at the end: every write lands after what any other writer added.
            // Reading too, which a byte-range lock needs.
            request.access = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            request.disposition = OPEN_ALWAYS;
            break;
        case write_open::fresh:
            // Cut only once it is known to be a regular file (CREATE_ALWAYS would also drop the
            // attributes of the file it finds).
            request.disposition = OPEN_ALWAYS;
            break;
        case write_open::create:
            request.disposition = CREATE_NEW;
            break;
        }
        host_file opened;
        if (outcome got = open_path(path, request, opened); !got)
            return got;
        if (how == write_open::fresh)
            if (outcome cut = truncate(opened, 0); !cut)
                return cut;
        file = std::move(opened);
        return ok();
    }

    outcome read(const host_file& file, void* data, std::size_t size, long long offset,
                 std::size_t& got) override {
        got = 0;
        DWORD wanted = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
        DWORD read_now = 0;
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xFFFFFFFFu);
        where.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
        if (!ReadFile(handle_of(file), data, wanted, &read_now, offset < 0 ? nullptr : &where)) {
            DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE)
                return ok();
            return from_error(error);
        }
        got = read_now;
        return ok();
    }

    outcome write(const host_file& file, const void* data, std::size_t size, long long offset) override {
        const char* bytes = static_cast<const char*>(data);
        while (size > 0) {
            DWORD piece = static_cast<DWORD>(size < (1u << 30) ? size : (1u << 30));
            DWORD written = 0;
            OVERLAPPED where{};
            where.Offset = static_cast<DWORD>(static_cast<unsigned long long>(offset) & 0xFFFFFFFFu);
            where.OffsetHigh = static_cast<DWORD>(static_cast<unsigned long long>(offset) >> 32);
            if (!WriteFile(handle_of(file), bytes, piece, &written, offset < 0 ? nullptr : &where))
                return last_error();
            if (written == 0)
                return from_error(ERROR_DISK_FULL); // nothing taken: the disk has no room
            bytes += written;
            size -= written;
            if (offset >= 0)
                offset += written;
        }
        return ok();
    }

    outcome truncate(const host_file& file, long long size) override {
        // The position stays where it was, as with ftruncate.
        LARGE_INTEGER zero{};
        LARGE_INTEGER position{};
        LARGE_INTEGER end{};
        end.QuadPart = size;
        if (!SetFilePointerEx(handle_of(file), zero, &position, FILE_CURRENT) ||
            !SetFilePointerEx(handle_of(file), end, nullptr, FILE_BEGIN))
            return last_error();
        outcome result = SetEndOfFile(handle_of(file)) ? ok() : last_error();
        if (!SetFilePointerEx(handle_of(file), position, nullptr, FILE_BEGIN) && result)
            result = last_error();
        return result;
    }

    outcome flush(const host_file& file) override {
        return FlushFileBuffers(handle_of(file)) ? ok() : last_error();
    }

    outcome close(host_file& file) override {
        if (!file)
            return ok();
        HANDLE handle = handle_of(file);
        file.handle = no_handle;
        // A lock is dropped at once, not whenever the system gets to it after the close. Most
        // handles hold none, and then this is refused.
        OVERLAPPED where = at_lock_offset();
        UnlockFileEx(handle, 0, 1, 0, &where);
        return CloseHandle(handle) ? ok() : last_error();
    }

    outcome identify(const host_file& file, file_identity& identity) override {
        return identify_handle(handle_of(file), identity);
    }

    outcome identify_path(const std::string& path, file_identity& identity, bool follow_links) override {
        open_request request;
        request.access = FILE_READ_ATTRIBUTES; // opens whatever the share modes of others
        request.follow_links = follow_links;
        request.regular_only = false;
        host_file opened;
        if (outcome got = open_path(path, request, opened); !got)
            return got;
        return identify_handle(handle_of(opened), identity);
    }

    outcome identify_in(const open_directory& dir, const std::string& name,
                        file_identity& identity) override {
        return identify_path(in_directory(dir, name), identity, false);
    }

    outcome open_dir(const std::string& path, open_directory& dir) override {
        dir.path = as_directory(path);
        dir.file = host_file{};
        open_request request;
        request.access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
        request.regular_only = false;
        host_file opened;
        outcome got = open_path(directory_form(dir.path), request, opened);
        // A directory we may write to but not list (a drop box) still takes new files by name.
        if (got == outcome_kind::denied) {
            request.access = FILE_READ_ATTRIBUTES | SYNCHRONIZE;
            got = open_path(directory_form(dir.path), request, opened);
        }
        if (!got)
            return got;
        file_identity found{};
        if (outcome known = identify_handle(handle_of(opened), found); !known)
            return known;
        if (found.kind != file_kind::directory)
            return from_error(ERROR_DIRECTORY);
        dir.file = std::move(opened);
        return ok();
    }

    outcome list_each(const std::string& path, const std::function<void(dir_entry& entry)>& visit) override {
        std::wstring wide;
        if (outcome named = native_path(as_directory(path.empty() ? std::string(".") : path), wide); !named)
            return named;
        std::wstring pattern = wide + L"*";
        WIN32_FIND_DATAW found{};
        HANDLE search = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                         nullptr, FIND_FIRST_EX_LARGE_FETCH);
        if (search == INVALID_HANDLE_VALUE) {
            DWORD error = GetLastError();
            // A drive's root has no "." entry: empty, where the directory itself is there.
            if (error == ERROR_FILE_NOT_FOUND && GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES)
                return ok();
            return from_error(error);
        }
        do {
            std::wstring_view name(found.cFileName);
            if (name == L"." || name == L"..")
                continue;
            dir_entry entry;
            entry.name = to_utf8(name.data(), name.size());
            if (is_link(found.dwFileAttributes, found.dwReserved0))
                entry.kind = entry_kind::other;
            else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                entry.kind = entry_kind::directory;
            else if (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE)
                entry.kind = entry_kind::other;
            else
                entry.kind = entry_kind::regular;
            visit(entry);
        } while (FindNextFileW(search, &found));
        DWORD error = GetLastError();
        FindClose(search);
        if (error != ERROR_NO_MORE_FILES)
            return from_error(error);
        return ok();
    }

    outcome make_directory(const std::string& path, unsigned) override {
        std::wstring wide;
        if (outcome named = native_path(directory_form(path), wide); !named)
            return named;
        return CreateDirectoryW(wide.c_str(), nullptr) ? ok() : last_error();
    }

    bool directory_writable(const open_directory& dir) override {
        std::wstring wide;
        if (!native_path(directory_form(dir.path), wide))
            return false;
        return !read_only_volume(wide) && token_granted(wide, FILE_ADD_FILE);
    }

    outcome may_use(const std::string& path, access_kind kind) override {
        std::wstring wide;
        if (outcome named = native_path(directory_form(path), wide); !named)
            return named;
        DWORD attributes = GetFileAttributesW(wide.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES)
            return last_error();
        bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        DWORD wanted = 0;
        switch (kind) {
        case access_kind::exists:
            return ok();
        case access_kind::read:
            wanted = directory ? FILE_LIST_DIRECTORY : FILE_READ_DATA;
            break;
        case access_kind::write:
            wanted = directory ? FILE_ADD_FILE : FILE_WRITE_DATA;
            break;
        case access_kind::search:
            wanted = FILE_TRAVERSE;
            break;
        case access_kind::write_and_search:
            wanted = (directory ? FILE_ADD_FILE : FILE_WRITE_DATA) | FILE_TRAVERSE;
            break;
        }
        bool writing = kind == access_kind::write || kind == access_kind::write_and_search;
        if (writing && (read_only_volume(wide) || (!directory && (attributes & FILE_ATTRIBUTE_READONLY))))
            return from_error(ERROR_WRITE_PROTECT);
        return token_granted(wide, wanted) ? ok() : from_error(ERROR_ACCESS_DENIED);
    }

    outcome create_new(open_directory& dir, const std::string& name, unsigned, host_file& file) override {
        open_request request;
        request.access = GENERIC_READ | GENERIC_WRITE;
        request.disposition = CREATE_NEW; // refused for the name in any letter case NTFS folds
        request.follow_links = false;
        return open_path(in_directory(dir, name), request, file);
    }

    outcome begin_file(open_directory& dir, pending_file& file, unsigned) override {
        file = pending_file{};
        if (!dir.stale_cleared)
            clear_stale_temporaries(dir);
        // No unnamed files here: a hidden name that no reader picks up (a dot name of ours, not
        // the hidden attribute, which the published file would keep).
        std::string temp =
            dir.temp_prefix + std::to_string(process_id()) + "-" + std::to_string(++temp_serial) + ".tmp";
        host_file created;
        if (outcome got = create_new(dir, temp, 0, created); !got)
            return got;
        file.file = std::move(created);
        file.temp_name = std::move(temp);
        return ok();
    }

    outcome publish(open_directory& dir, pending_file& file, const host_file&,
                    const std::string& name) override {
        if (file.temp_name.empty())
            return from_error(ERROR_INVALID_PARAMETER);
        std::wstring from;
        std::wstring to;
        if (outcome named = native_path(in_directory(dir, file.temp_name), from); !named)
            return named;
        if (outcome named = native_path(in_directory(dir, name), to); !named)
            return named;
        // Never replacing: an existing name in any letter case is refused.
        if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
            return last_error();
        file.temp_name.clear();
        return ok();
    }

    void abandon(open_directory& dir, pending_file& file) override {
        close(file.file);
        if (!file.temp_name.empty())
            remove(dir, file.temp_name); // a leftover is hidden and cleared next run
        file.temp_name.clear();
    }

    outcome move(open_directory& from_dir, const std::string& from, open_directory& to_dir,
                 const std::string& to) override {
        std::wstring source;
        std::wstring target;
        if (outcome named = native_path(in_directory(from_dir, from), source); !named)
            return named;
        if (outcome named = native_path(in_directory(to_dir, to), target); !named)
            return named;
        return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH) ? ok() : last_error();
    }

    outcome replace_small_file(open_directory& dir, const std::string& name, std::string_view content,
                               unsigned, second_names links) override {
        std::wstring target;
        if (outcome named = native_path(in_directory(dir, name), target); !named)
            return named;
        file_identity found{};
        outcome seen = identify_in(dir, name, found);
        if (!seen && seen.kind != outcome_kind::missing)
            return seen;
        if (seen && found.kind != file_kind::regular)
            return not_a_file();
        // Replacing gives this name a file of its own; another name keeps the old one.
        if (seen && found.links > 1 && links == second_names::refused)
            return from_error(ERROR_TOO_MANY_LINKS);
        // A name of its own for each replacement, as threads of one process may replace files
        // side by side.
        std::string temp = dir.temp_prefix + std::to_string(process_id()) + "-" +
                           std::to_string(++temp_serial) + "-replace.tmp";
        std::wstring temp_path;
        if (outcome named = native_path(in_directory(dir, temp), temp_path); !named)
            return named;
        host_file file;
        outcome result = create_new(dir, temp, 0, file);
        // A leftover of an earlier process with this id is removed and the file made anew.
        if (result == outcome_kind::exists && remove(dir, temp))
            result = create_new(dir, temp, 0, file);
        if (!result)
            return result;
        result = write(file, content.data(), content.size(), 0);
        if (result)
            result = flush(file);
        outcome closed = close(file);
        if (result && !closed)
            result = closed;
        if (result)
            result = rename_over(temp_path, target);
        if (!result)
            DeleteFileW(temp_path.c_str());
        return result;
    }

    // Windows replaces no file that is open, not even one opened sharing delete: a reader that
    // has the small file open for a moment is waited for, briefly, and then it is busy.
    outcome rename_over(const std::wstring& from, const std::wstring& to) {
        DWORD error = ERROR_SUCCESS;
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return ok();
            error = GetLastError();
            if (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)
                return from_error(error);
            pause(10);
        }
        // Denied outright, or only while it is open: whether it could be removed tells.
        HANDLE probe = CreateFileW(to.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (probe != INVALID_HANDLE_VALUE) {
            CloseHandle(probe);
            return from_error(ERROR_SHARING_VIOLATION);
        }
        DWORD probed = GetLastError();
        return from_error(probed == ERROR_SHARING_VIOLATION ? probed : error);
    }

    outcome remove(open_directory& dir, const std::string& name) override {
        return remove_path(in_directory(dir, name));
    }

    outcome remove_path(const std::string& path) override {
        std::wstring wide;
        if (outcome named = native_path(path, wide); !named)
            return named;
        if (DeleteFileW(wide.c_str()))
            return ok();
        DWORD error = GetLastError();
        // Windows removes no file that has the read-only attribute, where POSIX asks only the
        // directory (a message once sent would stay, and be sent again once the attribute went,
        // which moves its change time): the attribute goes first, and comes back if it stays.
        DWORD attributes = GetFileAttributesW(wide.c_str());
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
            SetFileAttributesW(wide.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) {
            if (DeleteFileW(wide.c_str()))
                return ok();
            error = GetLastError();
            SetFileAttributesW(wide.c_str(), attributes);
        }
        return from_error(error);
    }

    outcome make_durable(open_directory& dir) override {
        // NTFS journals its directories' changes, and a rename made with write-through is on
        // the disk when it returns; a directory handle is flushed where the file system lets
        // one be (it needs write access to the directory), and else nothing more is needed.
        std::wstring wide;
        if (outcome named = native_path(directory_form(dir.path), wide); !named)
            return named;
        HANDLE handle = CreateFileW(wide.c_str(), GENERIC_WRITE, share_all, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return ok();
        host_file opened = adopt(handle);
        if (FlushFileBuffers(handle))
            return ok();
        DWORD error = GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_INVALID_FUNCTION ||
            error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_HANDLE)
            return ok();
        return from_error(error);
    }

    outcome flush_file_system(open_directory& dir) override {
        // The whole volume can be flushed by an Administrator only; our own files are flushed
        // by their writers, so the directory is what is left.
        std::wstring wide;
        if (outcome named = native_path(dir.path, wide); !named)
            return named;
        std::wstring root(wide.size() + 1, L'\0');
        if (GetVolumePathNameW(wide.c_str(), root.data(), static_cast<DWORD>(root.size()))) {
            root.resize(std::wcslen(root.c_str()));
            if (root.size() == 3 && root[1] == L':') {
                std::wstring volume = L"\\\\.\\" + root.substr(0, 2);
                HANDLE handle = CreateFileW(volume.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                            nullptr, OPEN_EXISTING, 0, nullptr);
                if (handle != INVALID_HANDLE_VALUE) {
                    host_file opened = adopt(handle);
                    // A volume that cannot be flushed so (Wine's, a network share) leaves the
                    // directory to flush, as for an account that may not open the volume.
                    if (!FlushFileBuffers(handle)) {
                        DWORD error = GetLastError();
                        if (error != ERROR_INVALID_FUNCTION && error != ERROR_NOT_SUPPORTED &&
                            error != ERROR_ACCESS_DENIED)
                            return from_error(error);
                    }
                }
            }
        }
        return make_durable(dir);
    }

    outcome set_owner(const host_file&, long, long) override { return ok(); }

    outcome set_mode(const host_file&, unsigned) override { return ok(); }

    // Windows files carry no owner number: every file's owner reads 0, and so does the account.
    long effective_user() override { return 0; }

    bool privileged() override {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return false;
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                        elevation.TokenIsElevated;
        CloseHandle(token);
        return elevated;
    }

    outcome lock(const host_file& file, lock_wait wait) override {
        return lock_handle(handle_of(file), wait);
    }

    outcome lock_directory(const open_directory& dir, host_file& held, lock_wait wait) override {
        // A lock file, never removed: removing it while another process waits on it would let
        // two hold "the" lock at once.
        std::string path = in_directory(dir, directory_lock_name);
        open_request request;
        request.access = GENERIC_READ | GENERIC_WRITE;
        request.disposition = OPEN_ALWAYS;
        request.attributes = FILE_ATTRIBUTE_HIDDEN;
        request.follow_links = false;
        host_file file;
        outcome got = open_path(path, request, file);
        if (got == outcome_kind::denied) {
            // A directory we may not write to: its lock file, made before, is still there to lock.
            request.access = GENERIC_READ;
            request.disposition = OPEN_EXISTING;
            request.attributes = FILE_ATTRIBUTE_NORMAL;
            got = open_path(path, request, file);
        }
        if (!got)
            return got;
        if (outcome locked = lock_handle(handle_of(file), wait); !locked)
            return locked;
        held = std::move(file);
        return ok();
    }

    outcome map_shared(const host_file& file, std::size_t size, shared_mapping& mapping) override {
        file_identity found{};
        if (outcome known = identify_handle(handle_of(file), found); !known)
            return known;
        if (static_cast<unsigned long long>(found.size) < size)
            if (outcome grown = truncate(file, static_cast<long long>(size)); !grown)
                return grown;
        auto held = std::make_unique<mapped_view>();
        // The file's own handle, kept for flushing: the caller may close its handle meanwhile.
        if (!DuplicateHandle(GetCurrentProcess(), handle_of(file), GetCurrentProcess(), &held->file, 0, FALSE,
                             DUPLICATE_SAME_ACCESS))
            return last_error();
        unsigned long long whole = size;
        held->section =
            CreateFileMappingW(handle_of(file), nullptr, PAGE_READWRITE, static_cast<DWORD>(whole >> 32),
                               static_cast<DWORD>(whole & 0xFFFFFFFFu), nullptr);
        if (held->section == nullptr) {
            outcome failed = last_error();
            CloseHandle(held->file);
            return failed;
        }
        void* at = MapViewOfFile(held->section, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, size);
        if (at == nullptr) {
            outcome failed = last_error();
            CloseHandle(held->section);
            CloseHandle(held->file);
            return failed;
        }
        unmap(mapping);
        mapping.data = static_cast<char*>(at);
        mapping.size = size;
        mapping.mapping = reinterpret_cast<native_handle>(held.release());
        return ok();
    }

    outcome flush_mapping(const shared_mapping& mapping) override {
        if (mapping.data == nullptr || mapping.mapping == no_handle)
            return from_error(ERROR_INVALID_PARAMETER);
        // The pages to the file, then the file to the disk: FlushViewOfFile alone does not wait
        // for the disk.
        if (!FlushViewOfFile(mapping.data, mapping.size))
            return last_error();
        auto* held = reinterpret_cast<mapped_view*>(mapping.mapping);
        return FlushFileBuffers(held->file) ? ok() : last_error();
    }

    void unmap(shared_mapping& mapping) override {
        if (mapping.data != nullptr)
            UnmapViewOfFile(mapping.data); // nothing is lost: the pages are the file's
        if (mapping.mapping != no_handle) {
            std::unique_ptr<mapped_view> held(reinterpret_cast<mapped_view*>(mapping.mapping));
            CloseHandle(held->section);
            CloseHandle(held->file);
        }
        mapping.data = nullptr;
        mapping.size = 0;
        mapping.mapping = no_handle;
    }

    unsigned processor_count() override {
        DWORD_PTR process_mask = 0;
        DWORD_PTR system_mask = 0;
        if (GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask) && process_mask != 0) {
            unsigned count = 0;
            for (; process_mask != 0; process_mask &= process_mask - 1)
                ++count;
            return count;
        }
        DWORD active = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
        return active > 0 ? static_cast<unsigned>(active) : 1u;
    }

    long process_id() override { return static_cast<long>(GetCurrentProcessId()); }

    bool process_alive(long pid) override {
        if (pid <= 0)
            return false;
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
        if (process == nullptr)
            return GetLastError() == ERROR_ACCESS_DENIED; // there, but another account's
        DWORD status = 0;
        bool running = GetExitCodeProcess(process, &status) && status == STILL_ACTIVE;
        CloseHandle(process);
        return running;
    }

    bool boot_id(std::string& id) override {
        // Windows names no boot: the boot time, to the minute, does. A clock set while the
        // machine runs moves it by as much, so it is rounded.
        long long booted = 0;
        if (!boot_time(booted))
            return false;
        id = "boot-time-" + std::to_string((booted + 30) / 60);
        return true;
    }

    bool boot_time(long long& seconds) override {
        long long now = 0;
        if (!clock_now(now))
            return false;
        long long up_ms = static_cast<long long>(GetTickCount64());
        seconds = (now / 1000000 - up_ms) / 1000;
        return true;
    }

    bool clock_now(long long& ns) override {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        ns = unix_ns(now);
        return true;
    }

    void pause(long milliseconds) override {
        if (milliseconds > 0)
            Sleep(static_cast<DWORD>(milliseconds));
    }

    unsigned set_creation_mask(unsigned) override {
        return 0; // no umask: a file's rights come from its directory
    }

    unsigned long raise_open_files_limit() override {
        return 1UL << 24; // handles have no small limit here, and the C runtime's table is not used
    }

    std::string describe_code(int code) override {
        wchar_t* text = nullptr;
        DWORD length = FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        std::string words = length > 0 ? to_utf8(text, length) : std::string();
        if (text != nullptr)
            LocalFree(text);
        // One line, as the POSIX host's words are: without the line end and the full stop.
        while (!words.empty() &&
               (words.back() == '\r' || words.back() == '\n' || words.back() == ' ' || words.back() == '.'))
            words.pop_back();
        return words.empty() ? "Windows error " + std::to_string(static_cast<unsigned>(code)) : words;
    }
};

} // namespace

host& native_host() {
    static win32_host the_win32_host;
    return the_win32_host;
}

char path_separator() {
    return '\\';
}

bool ends_in_separator(std::string_view path) {
    // "C:" names the drive's current directory: "C:NAME" is in it, "C:\NAME" would not be.
    return !path.empty() && (is_separator(path.back()) || (path.size() == 2 && path[1] == ':'));
}
