// Sync message bodies (`SyncRequest`, `SyncAnswer`): any body reads or is refused; records
// that read are written again and read back the same.
#include "fuzz_support.hpp"
#include "sync/protocol/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skiv;
    auto records = sync::protocol::read_records(fuzz::text_of(data, size));
    if (!records) return 0;
    auto body = sync::protocol::encode_records(*records);
    fuzz::require(static_cast<bool>(body), "records that were read can be written");
    auto back = sync::protocol::read_records(*body);
    fuzz::require(back && *back == *records, "written records read back the same");
    return 0;
}
