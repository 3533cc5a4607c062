/*
 * Checks how the internal DataError is turned into the exported SkivDataError, and which message
 * each case carries. An error is built from an enumerator, an error code or a factory function,
 * then compared by kind and exact text. The first test covers the conversion to the exported type;
 * the other two walk through the invalid and content cases on the internal type itself. The texts
 * are compared literally, so a reworded message has to be changed here as well.
 */
#include "common/data_error.hpp"

#include <gtest/gtest.h>

#include "skiv/skiv.hpp"

namespace skiv {
namespace {

using Kind = SkivDataError::Kind;

TEST(DataError, MapsEachKindToItsExportedVariant) {
    // Both members are built in place from the table rows, so the test also relies on the implicit
    // conversions from InvalidError, ContentError and std::error_code to DataError.
    struct Case {
        DataError error;
        SkivDataError exported;
    };
    // The exported kinds do not mirror the internal names: content errors come out as Crypto, and
    // DataError::other comes out as Sync. File system errors map to Io whether they start as an
    // error code or as a text. The wording for the error code comes from the C library, while the
    // file_system text passes through unchanged. Where a path is given, it follows the fixed text
    // after a colon and is not quoted, even with a blank in it.
    const Case cases[] = {
        {InvalidError::FileNotInGroup, {Kind::Invalid, "the file is not in this group"}},
        {InvalidError::not_a_file("/tmp/x y"), {Kind::Invalid, "the picked path is not a file: /tmp/x y"}},
        {InvalidError::missing_name("/"), {Kind::Invalid, "the picked path has no name: /"}},
        {ContentError::Open, {Kind::Crypto, "the content could not be opened"}},
        {ContentError::Json, {Kind::Crypto, "the metadata is not valid JSON"}},
        {std::make_error_code(std::errc::no_such_file_or_directory),
         {Kind::Io, "No such file or directory"}},
        {DataError::file_system("disk full"), {Kind::Io, "disk full"}},
        {DataError::blob_store_open("the blob directory is locked"),
         {Kind::Open, "the blob directory is locked"}},
        {DataError::blob_store("the blob is missing"), {Kind::Store, "the blob is missing"}},
        {DataError::other("connection lost"), {Kind::Sync, "connection lost"}},
    };
    // The comparison covers kind and message together, so the right text under the wrong kind
    // still fails.
    for (const auto& c : cases) EXPECT_EQ(to_skiv_data_error(c.error), c.exported);
}

TEST(DataError, EveryInvalidCaseHasItsMessage) {
    const std::pair<InvalidError::Case, std::string_view> cases[] = {
        {InvalidError::FileNotInGroup, "the file is not in this group"},
        {InvalidError::FileNotAvailable, "the file is not available on this device"},
        {InvalidError::Name, "the file name is empty or carries a forbidden character"},
        {InvalidError::BlobChunk, "the blob chunk is not valid"},
        {InvalidError::Metadata, "the metadata is not valid"},
        {InvalidError::MetadataWrite, "the metadata could not be written"},
        {InvalidError::SyncNotRunning, "the sync is not running"},
        {InvalidError::EndpointKey, "the endpoint key is not 32 bytes"},
        {InvalidError::Random, "no random bytes are available"},
        {InvalidError::PeerEndpointId, "the peer endpoint id is not valid"},
        {InvalidError::SyncAnswerInvalid, "the sync answer is not valid"},
        {InvalidError::SyncFrameTooLarge, "the sync frame is too large"},
        {InvalidError::SyncFrameEncode, "the sync frame could not be encoded"},
        {InvalidError::NoDirectAddress, "the endpoint has no direct address"},
        {InvalidError::PeerNotKnown, "the peer is not in this group's presence"},
    };
    for (const auto& [kind, message] : cases) {
        // Copy initialization compiles only while the conversion from the enumerator stays
        // implicit.
        const DataError error = kind;
        EXPECT_EQ(error.kind(), DataError::Kind::Invalid);
        // The pointer is checked with an assertion because the next line dereferences it.
        ASSERT_NE(error.invalid(), nullptr);
        EXPECT_EQ(error.invalid()->kind, kind);
        EXPECT_EQ(error.message(), message);
    }
}

TEST(DataError, ContentMessages) {
    const std::pair<ContentError, std::string_view> cases[] = {
        {ContentError::Random, "no random bytes are available"},
        {ContentError::Seal, "the content could not be sealed"},
        {ContentError::Open, "the content could not be opened"},
        {ContentError::Encoding, "the content is not valid base64"},
        {ContentError::Expand, "the content key expansion failed"},
        {ContentError::Json, "the metadata is not valid JSON"},
        {ContentError::Identity, "the metadata does not match its record"},
    };
    for (const auto& [content, message] : cases) {
        const DataError error = content;
        // The kind matters beside the message: Random has the same text here as in InvalidError,
        // so the text alone would not tell the two apart.
        EXPECT_EQ(error.kind(), DataError::Kind::Content);
        EXPECT_EQ(*error.content(), content);
        EXPECT_EQ(error.message(), message);
    }
}

}  // namespace
}  // namespace skiv
