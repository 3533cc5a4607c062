// The record exchange on "skiv/sync/2": the two sides first find out which records each lacks
// by reconciling their record digests (reconcile.hpp), then send each other just those records.
// One bidirectional stream carries it all, in frames as on "skiv/sync/1" (frames.hpp: a 4-byte
// big-endian body length, at most 16 MiB of body), each body beginning with one byte of kind:
//
//   kind 1  reconciliation   the rest is one reconciliation message (reconcile.hpp)
//   kind 2  records          the rest is {"records":[record,...]} exactly as the bodies of
//                            "skiv/sync/1" (messages.hpp), with at least one record
//   kind 3  end of records   nothing follows the kind byte
//
//   dialling side                              accepting side
//   reconciliation (first message)         ->
//                                          <-  reconciliation
//   ...  (turns alternate until a message asks for no answer)
//   records ..., end of records            ->  merges each frame's records as it arrives
//   merges each frame's records           <-  records ..., end of records; finishes
//   finishes its direction after its end of records
//
// Each side sends the records of its digests that the reconciliation found the peer lacking,
// read from the store `kRecordsPerLoad` digests at a time (the next load read while one is
// sent), each load in a frame of its own (more than one only if it is over the limit): the
// receiver stores the first records while later ones are still read and sent.
// The dialler sends first and the acceptor reads all of them before it answers, so neither side
// waits on a peer that is itself stuck writing.
//
// A receiver refuses, and the sync ends on it with nothing of that frame stored: a frame of
// another kind than expected (`kReconcileInvalidText` while reconciling, `SyncAnswerInvalid`
// after), a records body that does not read (the dialler: `SyncAnswerInvalid`; the acceptor:
// `SyncAnswerInvalid` or `Metadata` as on "skiv/sync/1"), an empty records frame, and a record
// outside the ranges where the peer announced records or beyond the number it announced
// (`kRecordNotAnnouncedText`). A frame's records are stored only after all of them passed; the
// frames that passed before a refused one are stored.
// Lengths over the frame limit are refused before the body is read, and record bodies are read
// under the same limit on parallel readings as "skiv/sync/1". A receiver stores records in
// batches while it reads the next frames, up to two batches at once: frames that arrive while
// no batch can start go together in the next batch, which starts when either batch being stored
// ends. The batches being stored and the frames waiting for the next one hold at most one
// frame's worth of bytes between them, so memory beyond the two digest sets is at most that and
// the frame being read, two frames and their records at a time.
//
// Merge, fetch list and failures keep their meaning from "skiv/sync/1": records are inserted if
// absent, in the order received; the fetch list is built from the records received.
#pragma once

#include <asio/awaitable.hpp>

#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "sync/protocol/byte_stream.hpp"
#include "sync/protocol/exchange.hpp"
#include "vault/store.hpp"

namespace skiv::sync::protocol {

inline constexpr std::uint8_t kKindReconcile = 1;
inline constexpr std::uint8_t kKindRecords = 2;
inline constexpr std::uint8_t kKindRecordsEnd = 3;

inline constexpr std::size_t kRecordsPerLoad = 1024;

inline constexpr const char* kRecordNotAnnouncedText =
    "the peer sent a record it had not announced";

// The dialling side's exchange on an open stream. Answers the fetch list of the records
// received.
asio::awaitable<Result<std::vector<FetchItem>, DataError>> request_reconciled(
    ByteStream& stream, const vault::SkivStore& store);

// The accepting side's exchange on an accepted stream. A failure to finish the stream after
// the last frame is no failure (as on "skiv/sync/1"). Answers the fetch list of the records
// received.
asio::awaitable<Result<std::vector<FetchItem>, DataError>> answer_reconciled(
    ByteStream& stream, const vault::SkivStore& store);

}  // namespace skiv::sync::protocol
