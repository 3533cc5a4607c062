// The error type of the vault store and the data plane, `DataError`, with its six kinds, the
// cases of its invalid kind (`InvalidError`) and of its content kind (`ContentError`). At the
// core's exported interface each kind becomes one `SkivDataError` variant carrying the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

#include "common/result.hpp"
#include "skiv/skiv.hpp"

namespace skiv {

struct SkivDataError;

// Sealing, opening or key handling of vault content failed.
enum class ContentError {
    Random,    // "no random bytes are available"
    Seal,      // "the content could not be sealed"
    Open,      // "the content could not be opened"
    Encoding,  // "the content is not valid base64"
    Expand,    // "the content key expansion failed"
    Json,      // "the metadata is not valid JSON"
    Identity,  // "the metadata does not match its record"
};
std::string_view content_error_message(ContentError error);

// A rule of the vault or the data plane is broken. `NotAFile` and `MissingName` name the path
// they concern; the other cases carry nothing.
struct InvalidError {
    enum Case : std::uint8_t {
        NotAFile,
        MissingName,
        FileNotInGroup,
        FileNotAvailable,
        Name,
        BlobChunk,
        Metadata,
        MetadataWrite,
        SyncNotRunning,
        EndpointKey,
        Random,
        PeerEndpointId,
        SyncAnswerInvalid,
        SyncFrameTooLarge,
        SyncFrameEncode,
        NoDirectAddress,
        PeerNotKnown,
    };

    InvalidError(Case kind) : kind(kind) {}  // implicit: `fail(InvalidError::FileNotInGroup)`
    static InvalidError not_a_file(std::string path) { return {NotAFile, std::move(path)}; }
    static InvalidError missing_name(std::string path) { return {MissingName, std::move(path)}; }

    std::string message() const;
    bool operator==(const InvalidError&) const = default;

    Case kind;
    std::string path;  // for NotAFile and MissingName

private:
    InvalidError(Case kind, std::string path) : kind(kind), path(std::move(path)) {}
};

class DataError {
public:
    enum class Kind {
        Invalid,        // an InvalidError case
        Content,        // a ContentError case
        FileSystem,     // a file-system operation failed
        BlobStoreOpen,  // the group's blob store could not be opened
        BlobStore,      // an operation of the blob store failed
        Other,          // task runtime, endpoint, connection or stream failure
    };

    DataError(InvalidError invalid) : kind_(Kind::Invalid), detail_(std::move(invalid)) {}
    DataError(InvalidError::Case invalid) : DataError(InvalidError(invalid)) {}
    DataError(ContentError content) : kind_(Kind::Content), detail_(content) {}
    // The system's description of the failure (e.g. "No such file or directory").
    DataError(std::error_code code) : DataError(Kind::FileSystem, code.message()) {}
    static DataError file_system(std::string description) {
        return {Kind::FileSystem, std::move(description)};
    }
    static DataError blob_store_open(std::string text) {
        return {Kind::BlobStoreOpen, std::move(text)};
    }
    static DataError blob_store(std::string text) { return {Kind::BlobStore, std::move(text)}; }
    static DataError other(std::string text) { return {Kind::Other, std::move(text)}; }

    Kind kind() const { return kind_; }
    // The case of an Invalid or Content error; null for the other kinds.
    const InvalidError* invalid() const { return std::get_if<InvalidError>(&detail_); }
    const ContentError* content() const { return std::get_if<ContentError>(&detail_); }
    std::string message() const;

    bool operator==(const DataError&) const = default;

private:
    DataError(Kind kind, std::string text) : kind_(kind), detail_(std::move(text)) {}

    Kind kind_;
    std::variant<InvalidError, ContentError, std::string> detail_;
};

// The one-to-one mapping onto the exported error: Invalid -> Invalid, Content -> Crypto,
// FileSystem -> Io, BlobStoreOpen -> Open, BlobStore -> Store, Other -> Sync.
SkivDataError to_skiv_data_error(const DataError& error);

// A store or data-plane result as the exported operation's result.
template <class T>
SkivResult<T, SkivDataError> exported(Result<T, DataError>&& result) {
    if (!result) return fail(to_skiv_data_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

}  // namespace skiv
