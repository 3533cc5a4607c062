/*
 * Turns the error values of the vault store and the data plane into text and into the exported
 * error. `to_skiv_data_error` picks the exported kind and takes the text from
 * `DataError::message`, which asks the variant what it holds and passes on to the text of that
 * case, or returns the stored string. The switches have no `default`, so a compiler that warns
 * about unhandled enumerators points at a newly added one. A value outside an enum still gets an
 * answer: a general sentence, or the kind `Sync`.
 */
#include "common/data_error.hpp"

#include "skiv/skiv.hpp"

namespace skiv {

std::string_view content_error_message(ContentError error) {
    switch (error) {
        case ContentError::Random: return "no random bytes are available";
        case ContentError::Seal: return "the content could not be sealed";
        case ContentError::Open: return "the content could not be opened";
        case ContentError::Encoding: return "the content is not valid base64";
        case ContentError::Expand: return "the content key expansion failed";
        case ContentError::Json: return "the metadata is not valid JSON";
        case ContentError::Identity: return "the metadata does not match its record";
    }
    return "the content could not be processed";
}

// The path is appended as it stands, so a `NotAFile` or `MissingName` has to come from its
// factory: `not_a_file("a/b")` gives "the picked path is not a file: a/b", while the constructor
// that takes only a case leaves `path` empty.
std::string InvalidError::message() const {
    switch (kind) {
        case NotAFile: return "the picked path is not a file: " + path;
        case MissingName: return "the picked path has no name: " + path;
        case FileNotInGroup: return "the file is not in this group";
        case FileNotAvailable: return "the file is not available on this device";
        case Name: return "the file name is empty or carries a forbidden character";
        case BlobChunk: return "the blob chunk is not valid";
        case Metadata: return "the metadata is not valid";
        case MetadataWrite: return "the metadata could not be written";
        case SyncNotRunning: return "the sync is not running";
        case EndpointKey: return "the endpoint key is not 32 bytes";
        case Random: return "no random bytes are available";
        case PeerEndpointId: return "the peer endpoint id is not valid";
        case SyncAnswerInvalid: return "the sync answer is not valid";
        case SyncFrameTooLarge: return "the sync frame is too large";
        case SyncFrameEncode: return "the sync frame could not be encoded";
        case NoDirectAddress: return "the endpoint has no direct address";
        case PeerNotKnown: return "the peer is not in this group's presence";
    }
    return "the request is not valid";
}

std::string DataError::message() const {
    // The two `get_if` tests rule out the other alternatives, which is why the `std::get` at the
    // end finds a string. A new alternative in `detail_` needs its own test here, or that
    // `std::get` throws.
    if (const auto* invalid = std::get_if<InvalidError>(&detail_)) return invalid->message();
    if (const auto* content = std::get_if<ContentError>(&detail_))
        return std::string(content_error_message(*content));
    return std::get<std::string>(detail_);
}

SkivDataError to_skiv_data_error(const DataError& error) {
    SkivDataError::Kind kind = SkivDataError::Kind::Sync;
    switch (error.kind()) {
        case DataError::Kind::Invalid: kind = SkivDataError::Kind::Invalid; break;
        case DataError::Kind::Content: kind = SkivDataError::Kind::Crypto; break;
        case DataError::Kind::FileSystem: kind = SkivDataError::Kind::Io; break;
        case DataError::Kind::BlobStoreOpen: kind = SkivDataError::Kind::Open; break;
        case DataError::Kind::BlobStore: kind = SkivDataError::Kind::Store; break;
        case DataError::Kind::Other: kind = SkivDataError::Kind::Sync; break;
    }
    return SkivDataError{kind, error.message()};
}

}  // namespace skiv
