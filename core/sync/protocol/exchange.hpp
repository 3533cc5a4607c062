// The record exchange of one sync connection, on its one bidirectional stream, and the two
// steps around it that work on the store: the merge of received records and the list of files
// to fetch afterwards.
//
//   dialling side                         accepting side
//   write SyncRequest, finish         ->  read SyncRequest, merge its records
//   read SyncAnswer, merge its records <- write SyncAnswer (all records, the new ones
//                                         included), finish
//
// Each side then fetches the blobs of its fetch list from the other (see fetch.hpp). Connecting,
// admission and closing are the session's; these functions only see the stream and the store.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/identifiers.hpp"
#include "sync/protocol/byte_stream.hpp"
#include "vault/record.hpp"
#include "vault/store.hpp"

namespace skiv::sync::protocol {

// One blob to fetch: the file's identifier and the plaintext size its record gives, from which
// the blob's sealed size follows.
struct FetchItem {
    keys::FileId id;
    std::uint64_t size = 0;
    bool operator==(const FetchItem&) const = default;
};

// Inserts the received records (`SkivStore::insert_all`: their flushes taken together a batch
// at a time), each only when no record of its digest is stored. A large merge stores two halves
// of the records at once, each in the order received on a thread of its own (a record received
// twice falls in one half); a small one is one half. The first failing insert of a half ends
// that half with its failure, which the merge answers once both halves are done; the records
// inserted before it stay, and so does all of the other half. Answers how many records were new.
Result<std::size_t, DataError> merge_records(const vault::SkivStore& store,
                                             const std::vector<vault::Sealed>& received);

// The fetch list: for each received record, in order, that opens with the group's keys, its
// file identifier and size. Records that do not open are left out silently; deletion records
// count like the others, and several records of one file put it on the list several times.
std::vector<FetchItem> fetch_list(const vault::ContentKeys& keys,
                                  const std::vector<vault::Sealed>& received);

// The dialling side's exchange on an open stream: sends every record of the store, reads the
// answer and merges it. Answers the fetch list of the received records.
//   own body too large: `SyncFrameTooLarge` (nothing sent); not encodable: `SyncFrameEncode`;
//   answer length over the limit: `SyncFrameTooLarge` (body not read); answer that does not
//   read: `SyncAnswerInvalid`; stream failures with the stream's text; store failures as is.
asio::awaitable<Result<std::vector<FetchItem>, DataError>> request_records(
    ByteStream& stream, const vault::SkivStore& store);

// The accepting side's exchange on an accepted stream: reads the request and merges it, then
// answers with every record of the store. On any failure no answer is sent. Once the whole
// answer is written, a failure to finish the stream (the dialler closes the connection as soon
// as it has read the answer) is no failure of the exchange. Answers the fetch list of the
// received records. A request that does not read fails with
// `SyncAnswerInvalid` when its shape is wrong and `Metadata` when one of its records is.
asio::awaitable<Result<std::vector<FetchItem>, DataError>> answer_records(
    ByteStream& stream, const vault::SkivStore& store);

}  // namespace skiv::sync::protocol
