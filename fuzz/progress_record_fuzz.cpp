// Arbitrary bytes as katopm's progress record. The parser must refuse or accept without a crash
// or a sanitizer report; a record it accepts must be consistent (durable <= next <= size, a
// pending file within the taken file) and must come back the same when written and read again.
#include "inbound/split_mailbox.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool holds) {
    if (!holds)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    progress_record record;
    if (!parse_progress_record(text, record))
        return 0;
    check(size <= progress_record_size);
    check(record.durable >= 0 && record.durable <= record.next && record.next <= record.size);
    check(!record.pending || (record.pending_next >= record.next && record.pending_next <= record.size));
    check(record.head.size() <= 128 && record.head.size() % 2 == 0);
    std::string written = progress_record_text(record);
    check(written.size() == progress_record_size);
    progress_record again;
    check(parse_progress_record(written, again));
    check(progress_record_text(again) == written);
    return 0;
}
