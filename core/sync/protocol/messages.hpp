// The two messages of the record exchange, `SyncRequest` (sent by the dialling side) and
// `SyncAnswer` (sent back by the accepting side). Both have the same body:
//
//   {"records":[record,record,...]}
//
// each record being a sealed record in its own JSON form. Writing is compact (no whitespace
// between tokens); an empty store gives exactly {"records":[]}.
//
// Reading is strict: the body is one JSON document, an object whose "records" member is an
// array of sealed records. Other members are ignored. A missing "records", a member repeated in
// any object of the document (a second "records" included), text after the document, or a
// record that does not read as a sealed record makes the whole message unreadable. In place of
// the object the reader also takes an array whose single element is the records array. Nesting
// deeper than the strict reader's bound makes the message unreadable too.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "vault/record.hpp"

namespace skiv::sync::protocol {

// The body for `records`: `SyncFrameTooLarge` as soon as it grows past the frame limit,
// `SyncFrameEncode` when a record cannot be written as JSON.
Result<std::string, DataError> encode_records(std::span<const vault::Sealed> records);

// Why a body did not read.
enum class MessageError {
    Json,    // not one JSON document, a repeated member, or text after it
    Shape,   // neither {"records": [...]} nor [[...]]
    Record,  // an element of the records array is not a sealed record
};

// Reads a body into its records. Reading costs the records plus a small part of the body's
// size (nesting is bounded, other members are passed over without being kept) and time linear
// in the body; at most `kParallelReads` readings run at once in the process, later ones wait
// for a place, so that a few peers sending maximal bodies together cannot exhaust memory.
Result<std::vector<vault::Sealed>, MessageError> read_records(std::string_view body);

inline constexpr std::size_t kParallelReads = 2;
// The most readings that ran at once since the process started.
std::size_t parallel_reads_peak();

}  // namespace skiv::sync::protocol
