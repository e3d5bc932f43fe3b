// The parser of pmtoka's progress record (.pmtoka.progress) on any bytes: no crash, no sanitizer
// report, and what it gives back could have been written by the record itself: each entry a
// message name in the gateway directory (no path, no NUL) with job numbers from 1 to
// 999,999,999. An entry of a well-formed record built from the fuzz bytes comes back exactly.
#include "outbound/sent_record.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

void check_entries(const std::vector<sent_entry>& entries) {
    for (const sent_entry& entry : entries) {
        check(!entry.name.empty() && entry.name.size() <= 255);
        check(entry.name.find('/') == std::string::npos && entry.name.find('\0') == std::string::npos);
        check(entry.name != "." && entry.name != "..");
        check(!entry.jobs.empty());
        for (long job : entry.jobs)
            check(job >= 1 && job <= 999999999);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool damaged = false;
    check_entries(parse_sent_record(bytes, damaged));
    // The same bytes after the record's first line, where its entries are.
    std::string record = "pmtoka progress\n" + std::string(bytes);
    check_entries(parse_sent_record(record, damaged));

    // A well-formed entry whose numbers come from the bytes is read back as written.
    unsigned long long numbers[6] = {};
    for (std::size_t i = 0; i < size && i < 48; ++i)
        numbers[i / 8] = numbers[i / 8] << 8 | data[i];
    long job = static_cast<long>(numbers[0] % 99999999) + 1;
    std::string line = "sent " + std::to_string(numbers[1]) + " " + std::to_string(numbers[2]) + " " +
                       std::to_string(static_cast<long long>(numbers[3] >> 1)) + " 0 -" +
                       std::to_string(numbers[4] >> 2) + " " + std::to_string(numbers[5] >> 1) + " " +
                       std::to_string(job) + " MSG.TXT\nsynced\n";
    std::vector<sent_entry> entries = parse_sent_record("pmtoka progress\nboot x\n" + line, damaged);
    check(!damaged && entries.size() == 1 && entries[0].name == "MSG.TXT" && entries[0].jobs.size() == 1 &&
          entries[0].jobs[0] == job && entries[0].identity.volume == numbers[1] &&
          entries[0].identity.inode == numbers[2] &&
          entries[0].identity.modified_ns == -static_cast<long long>(numbers[4] >> 2));
    return 0;
}
