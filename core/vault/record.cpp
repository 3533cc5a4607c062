#include "vault/record.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <memory>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/strict_json.hpp"
#include "keys/base64.hpp"
#include "vault/io.hpp"

namespace skiv::vault {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kContentSalt = "skiv.content";
constexpr std::string_view kMetadataInfo = "skiv.metadata";
constexpr std::string_view kWrappingInfo = "skiv.wrapping";
constexpr std::string_view kFileKeyData = "skiv.file-key";
constexpr std::string_view kMetadataData = "skiv.metadata";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

void put_u64_be(std::uint8_t* out, std::uint64_t value) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value);
        value >>= 8;
    }
}

// "skiv.metadata" || epoch, big-endian.
std::array<std::uint8_t, 21> metadata_associated_data(std::uint64_t epoch) {
    std::array<std::uint8_t, 21> out{};
    std::memcpy(out.data(), kMetadataData.data(), kMetadataData.size());
    put_u64_be(out.data() + 13, epoch);
    return out;
}

// Parses one JSON object strictly (a repeated member anywhere rejects the text).
std::optional<json> parse_object(std::string_view text) {
    std::optional<json> value = parse_strict_json(text);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

const json* member(const json& object, const char* name) {
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::uint64_t> unsigned_member(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<bool> bool_member(const json& object, const char* name) {
    const json* value = member(object, name);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
    auto bytes = keys::base64url_decode(text);
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<std::uint8_t, N> out;
    std::memcpy(out.data(), bytes->data(), N);
    return out;
}

}  // namespace

// --- HKDF and the content keys ----------------------------------------------------------------

std::array<std::uint8_t, 32> hkdf_sha256(std::span<const std::uint8_t> salt,
                                         std::span<const std::uint8_t> input_key,
                                         std::span<const std::uint8_t> info) {
    sodium_ready();
    std::array<std::uint8_t, 32> prk{}, out{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, salt.data(), salt.size());
    crypto_auth_hmacsha256_update(&state, input_key.data(), input_key.size());
    crypto_auth_hmacsha256_final(&state, prk.data());
    const std::uint8_t counter = 1;
    crypto_auth_hmacsha256_init(&state, prk.data(), prk.size());
    crypto_auth_hmacsha256_update(&state, info.data(), info.size());
    crypto_auth_hmacsha256_update(&state, &counter, 1);
    crypto_auth_hmacsha256_final(&state, out.data());
    sodium_memzero(prk.data(), prk.size());
    sodium_memzero(&state, sizeof state);
    return out;
}

Result<ContentKeys, ContentError> content_keys(const keys::MasterKey& master) {
    ContentKeys keys;
    keys.metadata_ = hkdf_sha256(bytes_of(kContentSalt), master.bytes(), bytes_of(kMetadataInfo));
    keys.wrapping_ = hkdf_sha256(bytes_of(kContentSalt), master.bytes(), bytes_of(kWrappingInfo));
    return keys;
}

ContentKeys::~ContentKeys() {
    sodium_memzero(metadata_.data(), metadata_.size());
    sodium_memzero(wrapping_.data(), wrapping_.size());
}

Result<WrappedKey, ContentError> ContentKeys::wrap(const FileKey& key) const {
    sodium_ready();
    std::array<std::uint8_t, 24> nonce;
    if (!os_random(nonce)) return fail(ContentError::Random);
    std::array<std::uint8_t, 32 + 16> sealed;
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            sealed.data(), &length, key.bytes().data(), key.bytes().size(),
            bytes_of(kFileKeyData).data(), kFileKeyData.size(), nullptr, nonce.data(),
            wrapping_.data()) != 0 ||
        length != sealed.size())
        return fail(ContentError::Seal);
    return WrappedKey{keys::base64url_encode(nonce), keys::base64url_encode(sealed)};
}

Result<FileKey, ContentError> ContentKeys::unwrap(const WrappedKey& wrapped) const {
    sodium_ready();
    const auto nonce = decode_exact<24>(wrapped.nonce);
    auto sealed = keys::base64url_decode(wrapped.ciphertext);
    if (!nonce || !sealed) return fail(ContentError::Encoding);
    if (sealed->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return fail(ContentError::Open);
    std::vector<std::uint8_t> plain(sealed->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    const bool opened = crypto_aead_xchacha20poly1305_ietf_decrypt(
                            plain.data(), &length, nullptr, sealed->data(), sealed->size(),
                            bytes_of(kFileKeyData).data(), kFileKeyData.size(), nonce->data(),
                            wrapping_.data()) == 0;
    if (!opened || length != 32) {
        sodium_memzero(plain.data(), plain.size());
        return fail(ContentError::Open);
    }
    FileKey key = FileKey::from_bytes(std::span<const std::uint8_t, 32>(plain.data(), 32));
    sodium_memzero(plain.data(), plain.size());
    return key;
}

Result<Sealed, ContentError> ContentKeys::seal_metadata(std::uint64_t epoch,
                                                        const FileMetadata& metadata) const {
    sodium_ready();
    auto text = metadata_json(metadata);
    if (!text) return fail(text.error());
    std::array<std::uint8_t, 24> nonce;
    if (!os_random(nonce)) return fail(ContentError::Random);
    const auto ad = metadata_associated_data(epoch);
    std::vector<std::uint8_t> sealed(text->size() + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(
            sealed.data(), &length, bytes_of(*text).data(), text->size(), ad.data(), ad.size(),
            nullptr, nonce.data(), metadata_.data()) != 0 ||
        length != sealed.size())
        return fail(ContentError::Seal);
    return Sealed{metadata.id, epoch, keys::base64url_encode(nonce),
                  keys::base64url_encode(sealed)};
}

Result<FileMetadata, ContentError> ContentKeys::open_metadata(const Sealed& sealed) const {
    sodium_ready();
    const auto nonce = decode_exact<24>(sealed.nonce);
    auto cipher = keys::base64url_decode(sealed.ciphertext);
    if (!nonce || !cipher) return fail(ContentError::Encoding);
    if (cipher->size() < crypto_aead_xchacha20poly1305_ietf_ABYTES) return fail(ContentError::Open);
    const auto ad = metadata_associated_data(sealed.epoch);
    std::string plain(cipher->size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
    unsigned long long length = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(
            reinterpret_cast<std::uint8_t*>(plain.data()), &length, nullptr, cipher->data(),
            cipher->size(), ad.data(), ad.size(), nonce->data(), metadata_.data()) != 0)
        return fail(ContentError::Open);
    plain.resize(length);
    auto metadata = read_metadata_json(plain);
    if (!metadata) return fail(metadata.error());
    if (metadata->id != sealed.id) return fail(ContentError::Identity);
    return std::move(*metadata);
}

// --- JSON -------------------------------------------------------------------------------------

Result<std::string, ContentError> metadata_json(const FileMetadata& metadata) {
    try {
        ordered_json key = ordered_json::object();
        key["nonce"] = metadata.key.nonce;
        key["ciphertext"] = metadata.key.ciphertext;
        ordered_json object = ordered_json::object();
        object["id"] = metadata.id.text();
        object["name"] = metadata.name.text();
        object["size"] = metadata.size;
        object["key"] = std::move(key);
        object["nonce"] = metadata.nonce.text();
        object["importedAt"] = metadata.imported_at;
        object["device"] = metadata.device.to_base64();
        object["revision"] = metadata.revision;
        object["deleted"] = metadata.deleted;
        return object.dump();
    } catch (const std::exception&) {
        return fail(ContentError::Json);
    }
}

Result<FileMetadata, ContentError> read_metadata_json(std::string_view text) {
    const auto object = parse_object(text);
    if (!object) return fail(ContentError::Json);
    const auto id_text = string_member(*object, "id");
    const auto name_text = string_member(*object, "name");
    const auto size = unsigned_member(*object, "size");
    const json* key = member(*object, "key");
    const auto nonce_text = string_member(*object, "nonce");
    const auto imported_at = unsigned_member(*object, "importedAt");
    const auto device_text = string_member(*object, "device");
    const auto revision = unsigned_member(*object, "revision");
    const auto deleted = bool_member(*object, "deleted");
    if (!id_text || !name_text || !size || !key || !key->is_object() || !nonce_text ||
        !imported_at || !device_text || !revision || !deleted)
        return fail(ContentError::Json);
    const auto key_nonce = string_member(*key, "nonce");
    const auto key_cipher = string_member(*key, "ciphertext");
    if (!key_nonce || !key_cipher) return fail(ContentError::Json);
    auto id = keys::FileId::parse(*id_text);
    auto name = keys::FileName::parse(*name_text);
    auto nonce = FileNonce::parse(*nonce_text);
    auto device = keys::DeviceKey::parse(*device_text);
    if (!id || !name || !nonce || !device) return fail(ContentError::Json);
    return FileMetadata{*id,           *name,   *size,     WrappedKey{*key_nonce, *key_cipher},
                        *nonce,        *imported_at, *device, *revision, *deleted};
}

std::string Sealed::json() const {
    // Texts that need no escaping (base64url always) are written as they are; others go through
    // the JSON library, which escapes them and refuses text that is not UTF-8. Both write the
    // same members in the same order with no spaces.
    const auto plain = [](const std::string& text) {
        return std::all_of(text.begin(), text.end(), [](char c) {
            return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
        });
    };
    if (plain(nonce) && plain(ciphertext)) {
        const std::string id_text = id.text();
        const std::string epoch_text = std::to_string(epoch);
        std::string out;
        out.reserve(48 + id_text.size() + epoch_text.size() + nonce.size() + ciphertext.size());
        out.append("{\"id\":\"").append(id_text);
        out.append("\",\"epoch\":").append(epoch_text);
        out.append(",\"nonce\":\"").append(nonce);
        out.append("\",\"ciphertext\":\"").append(ciphertext).append("\"}");
        return out;
    }
    ordered_json object = ordered_json::object();
    object["id"] = id.text();
    object["epoch"] = epoch;
    object["nonce"] = nonce;
    object["ciphertext"] = ciphertext;
    return object.dump();
}

std::array<std::uint8_t, 32> Sealed::digest_bytes() const {
    // The four parts put together and hashed at once by GnuTLS, whose SHA-256 uses the
    // processor's SHA instructions where it has them (several times faster than libsodium's
    // portable one): a sync digests every record it receives.
    const std::string id_text = id.text();
    std::string input;
    input.reserve(id_text.size() + 8 + nonce.size() + ciphertext.size());
    input.append(id_text);
    std::uint8_t epoch_bytes[8];
    put_u64_be(epoch_bytes, epoch);
    input.append(reinterpret_cast<const char*>(epoch_bytes), sizeof epoch_bytes);
    input.append(nonce);
    input.append(ciphertext);
    std::array<std::uint8_t, 32> out;
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, input.data(), input.size(), out.data()) != 0) {
        sodium_ready();
        crypto_hash_sha256(out.data(), reinterpret_cast<const std::uint8_t*>(input.data()),
                           input.size());
    }
    return out;
}

std::string Sealed::digest() const { return keys::hex_encode(digest_bytes()); }

Result<Sealed, InvalidError> read_sealed_json(std::string_view text) {
    SealedEvents events;
    if (!read_json_events(text, events)) return fail(InvalidError::Metadata);
    auto sealed = events.take();
    if (!sealed) return fail(InvalidError::Metadata);
    return std::move(*sealed);
}

std::optional<Sealed> SealedEvents::take() {
    if (!done_ || bad_ || !id_ || !epoch_ || !nonce_ || !ciphertext_) return std::nullopt;
    auto id = keys::FileId::parse(*id_);
    if (!id) return std::nullopt;
    return Sealed{*id, *epoch_, std::move(*nonce_), std::move(*ciphertext_)};
}

bool SealedEvents::open() {
    if (done_) return false;
    // A container as the value of one of the four members does not read as that member.
    if (depth_ == 1 && member_ != Member::Other) bad_ = true;
    ++depth_;
    return true;
}

bool SealedEvents::close() {
    if (--depth_ == 0) done_ = true;
    return true;
}

// A scalar outside the record, or in place of it, is not a record.
bool SealedEvents::scalar() { return depth_ > 0 && !done_; }

bool SealedEvents::begin_object() { return open(); }
bool SealedEvents::end_object() { return close(); }
// The record itself must be an object.
bool SealedEvents::begin_array() { return depth_ > 0 && open(); }
bool SealedEvents::end_array() { return close(); }

bool SealedEvents::key(std::string_view decoded, std::string_view) {
    if (depth_ != 1) return true;
    if (decoded == "id") member_ = Member::Id;
    else if (decoded == "epoch") member_ = Member::Epoch;
    else if (decoded == "nonce") member_ = Member::Nonce;
    else if (decoded == "ciphertext") member_ = Member::Ciphertext;
    else member_ = Member::Other;
    return true;
}

bool SealedEvents::string(std::string_view decoded, std::string_view) {
    if (!scalar()) return false;
    if (depth_ != 1) return true;
    switch (member_) {
        case Member::Id: id_.emplace(decoded); break;
        case Member::Nonce: nonce_.emplace(decoded); break;
        case Member::Ciphertext: ciphertext_.emplace(decoded); break;
        case Member::Epoch: bad_ = true; break;
        case Member::Other: break;
    }
    return true;
}

bool SealedEvents::number(const JsonNumber& value) {
    if (!scalar()) return false;
    if (depth_ != 1 || member_ == Member::Other) return true;
    if (member_ == Member::Epoch && value.kind == JsonNumber::Kind::Unsigned)
        epoch_ = value.unsigned_value;
    else
        bad_ = true;
    return true;
}

bool SealedEvents::boolean(bool) {
    if (!scalar()) return false;
    if (depth_ == 1 && member_ != Member::Other) bad_ = true;
    return true;
}

bool SealedEvents::null() { return boolean(false); }

// --- Record files -------------------------------------------------------------------------------

Result<Sealed, DataError> read_record_file(const std::filesystem::path& path) {
    auto file = File::open(path, O_RDONLY);
    if (!file) return fail(std::move(file).error());
    std::string text;
    std::array<std::uint8_t, 4096> block;
    for (;;) {
        auto got = file->read(block);
        if (!got) return fail(std::move(got).error());
        if (*got == 0) break;
        text.append(reinterpret_cast<const char*>(block.data()), *got);
    }
    auto sealed = read_sealed_json(text);
    if (!sealed) return fail(sealed.error());
    return std::move(*sealed);
}

bool is_record_temporary(std::string_view name) {
    return name.size() > 1 && name.front() == '.' && name.ends_with(".tmp");
}

namespace {

// On Linux a batch is flushed by one flush of the whole file system (syncfs), which also covers
// the entries of file folders the batch created; elsewhere each file and directory is flushed.
#if defined(__linux__)
constexpr bool kOneFlushForTheBatch = true;
#else
constexpr bool kOneFlushForTheBatch = false;
#endif

// A record's temporary beside its place, written and locked, not yet flushed. A temporary
// without a path (not locked: no sweep can see it) is a file without a name in the record's
// folder (O_TMPFILE), given its record's name once flushed: it leaves nothing behind when the
// process dies, and placing it costs one new entry in the folder instead of a temporary entry
// and a rename.
struct Temporary {
    std::filesystem::path path;
    File file;
};

// A name beside the record for its temporary, which no scan takes for a record.
std::filesystem::path temporary_name(const std::filesystem::path& path) {
    static std::atomic<std::uint64_t> counter{0};
    return path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) +
                                 "-" + std::to_string(counter.fetch_add(1)) + ".tmp");
}

// The temporary of the record `text` beside `path`, whose folder `directory` is there (see
// `write_temporary`).
Result<Temporary, DataError> write_temporary_in(const std::filesystem::path& path,
                                                const std::filesystem::path& directory,
                                                const std::string& text, bool unnamed) {
    if (unnamed) {
        auto file = open_unnamed(directory, O_WRONLY, 0644);
        if (file) {
            if (auto put = file->write(bytes_of(text)); !put) return fail(std::move(put).error());
            return Temporary{{}, std::move(*file)};
        }
        // A file system without unnamed files takes a named temporary.
    }
    // Written beside the record under a name that no scan takes for a record; the temporary
    // is locked while it lives, so that the sweep of crash leftovers when a store opens passes
    // it by.
    const auto temporary = temporary_name(path);
    auto file = File::open(temporary, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!file) return fail(std::move(file).error());
    RemoveOnExit cleanup(temporary);
    if (auto locked = file->try_lock(); !locked) return fail(std::move(locked).error());
    if (auto put = file->write(bytes_of(text)); !put) return fail(std::move(put).error());
    cleanup.keep();
    return Temporary{temporary, std::move(*file)};
}

// How many file folders a batch remembers as there (see `write_temporary`).
constexpr std::size_t kReadyFolders = 4096;

// `flush_new_directory`: whether a file folder created here has its entry flushed at once;
// a batch whose one flush of the file system follows (before any rename) leaves it to that.
// `unnamed`: an unnamed file where the file system has them. `ready`, when given, holds the
// file folders that an earlier record of the same batch made sure of, and receives this one's.
Result<Temporary, DataError> write_temporary(const std::filesystem::path& path,
                                             const Sealed& sealed, bool flush_new_directory,
                                             bool unnamed = false,
                                             std::set<std::filesystem::path>* ready = nullptr) {
    std::string text;
    try {
        text = sealed.json();
    } catch (const std::exception&) {
        return fail(InvalidError::MetadataWrite);
    }
    auto directory = path.parent_path();
    if (ready && ready->contains(directory))
        return write_temporary_in(path, directory, text, unnamed);
    // Most received records are the first of their file: one mkdir tells whether the file's
    // folder is there already.
    bool created = ::mkdir(directory.c_str(), 0777) == 0;
    if (!created && errno == ENOENT) {
        std::error_code code;
        std::filesystem::create_directories(directory, code);
        if (code) return fail(DataError(code));
        created = true;
    } else if (!created && errno != EEXIST) {
        return fail(errno_error());
    }
    // The new directory's own entry must last too.
    if (created && flush_new_directory) {
        if (auto synced = sync_directory(directory.parent_path()); !synced)
            return fail(std::move(synced).error());
    }
    auto temporary = write_temporary_in(path, directory, text, unnamed);
    if (temporary && ready) {
        // Held to a bound: a batch of records of as many files would otherwise keep a path
        // for each, for nothing.
        if (ready->size() >= kReadyFolders) ready->clear();
        ready->insert(std::move(directory));
    }
    return temporary;
}

}  // namespace

Result<void, DataError> write_record_file(const std::filesystem::path& path,
                                          const Sealed& sealed) {
    // Written beside the record, flushed, then renamed over it, so that a record file is
    // always whole, also after a crash or a power loss.
    auto temporary = write_temporary(path, sealed, true);
    if (!temporary) return fail(std::move(temporary).error());
    RemoveOnExit cleanup(temporary->path);
    step("record.written");
    if (auto synced = temporary->file.sync_data(); !synced) return synced;
    std::error_code code;
    if (std::filesystem::rename(temporary->path, path, code); code) return fail(DataError(code));
    cleanup.keep();
    step("record.renamed");
    return sync_directory(path.parent_path());
}

Result<void, DataError> flush_record_directories(std::vector<std::filesystem::path> directories) {
    if (directories.empty()) return {};
#if defined(__linux__)
    auto directory = File::open(directories.front(), O_RDONLY | O_DIRECTORY);
    if (!directory) return fail(std::move(directory).error());
    if (::syncfs(directory->fd()) != 0) return fail(errno_error());
#else
    std::sort(directories.begin(), directories.end());
    directories.erase(std::unique(directories.begin(), directories.end()), directories.end());
    for (const auto& directory : directories)
        if (auto synced = sync_directory(directory); !synced) return synced;
#endif
    return {};
}

std::size_t record_group_size() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kFlushTogetherAt;
    if (limit.rlim_cur == RLIM_INFINITY) return kMaxRecordGroup;
    return std::clamp<std::size_t>(limit.rlim_cur / (4 * kRecordWritersAtOnce), kFlushTogetherAt,
                                   kMaxRecordGroup);
}

void reserve_record_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    std::size_t wanted = 2 * kRecordWritersAtOnce * record_group_size() + 128;
    if (limit.rlim_cur != RLIM_INFINITY) wanted = std::min<std::size_t>(wanted, limit.rlim_cur);
    if (wanted < 2) return;
    // A descriptor at the top of the range makes the kernel size its table for all of them.
    const int base = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (base < 0) return;
    const int top = ::fcntl(base, F_DUPFD_CLOEXEC, static_cast<int>(wanted - 1));
    if (top >= 0) ::close(top);
    ::close(base);
}

namespace {

// One group of a batch: the temporaries of its records (the first `first` records of the batch
// come before it), and the flush that covers them once it has been started.
struct RecordGroup {
    std::size_t first = 0;
    std::vector<Temporary> temporaries;
    std::vector<std::unique_ptr<RemoveOnExit>> cleanups;
    // Last, so that it is waited for before the files it flushes are closed.
    std::future<int> flushed;
};

// Writes the temporaries of up to `size` records from `files[first]` on (`ready`: as
// `write_temporary` takes it). A temporary that cannot be written ends the group (and the
// batch) there, with `failure` set.
RecordGroup write_group(std::span<const RecordFile> files, std::size_t first,
                        std::size_t size, std::optional<DataError>& failure,
                        std::set<std::filesystem::path>& ready) {
    RecordGroup group;
    group.first = first;
    const std::size_t count = std::min(size, files.size() - first);
    group.temporaries.reserve(count);
    group.cleanups.reserve(count);
    for (std::size_t i = first; i < first + count; ++i) {
        auto temporary =
            write_temporary(files[i].path, *files[i].sealed, !kOneFlushForTheBatch, true, &ready);
        if (!temporary) {
            failure = std::move(temporary).error();
            break;
        }
        group.cleanups.push_back(temporary->path.empty()
                                     ? nullptr
                                     : std::make_unique<RemoveOnExit>(temporary->path));
        group.temporaries.push_back(std::move(*temporary));
        step("record.written");
    }
    return group;
}

// Starts the flush of a group's temporaries: on Linux one flush of the file system, on a thread
// of its own (the flush is mostly a wait for the disk, during which the next group's temporaries
// are written); elsewhere each file's flush, when the group is placed. Answers 0 or an errno.
std::future<int> start_flush(const RecordGroup& group) {
#if defined(__linux__)
    const int fd = group.temporaries.front().file.fd();
    const auto flush = [fd] { return ::syncfs(fd) == 0 ? 0 : errno; };
    try {
        return std::async(std::launch::async, flush);
    } catch (const std::system_error&) {
        // No thread to be had: the flush runs when the group is placed.
        return std::async(std::launch::deferred, flush);
    }
#else
    return std::async(std::launch::deferred, [&group] {
        for (const auto& temporary : group.temporaries)
            if (!temporary.file.sync_data()) return EIO;
        return 0;
    });
#endif
}

// Gives a flushed unnamed file the record's name. A file already there under that name (one
// that did not read back as its record) is replaced: the unnamed file is named beside it first,
// then renamed over it.
Result<void, DataError> name_unnamed(const File& file, const std::filesystem::path& path) {
    const int linked = link_unnamed(file, path);
    if (linked == 0) return {};
    if (linked != EEXIST) return fail(errno_error(linked));
    const auto beside = temporary_name(path);
    if (const int error = link_unnamed(file, beside); error != 0)
        return fail(errno_error(error));
    RemoveOnExit cleanup(beside);
    std::error_code code;
    std::filesystem::rename(beside, path, code);
    if (code) return fail(DataError(code));
    cleanup.keep();
    return {};
}

// Waits for a group's flush, then renames its temporaries into place in order, counting each in
// `placed` and noting its directory. Answers the failure that stopped it, if any.
std::optional<DataError> place_group(RecordGroup& group, std::span<const RecordFile> files,
                                     std::size_t& placed,
                                     std::vector<std::filesystem::path>& directories) {
    if (const int error = group.flushed.get(); error != 0)
        return errno_error(error);
    for (std::size_t i = 0; i < group.temporaries.size(); ++i) {
        const auto& file = files[group.first + i];
        auto& temporary = group.temporaries[i];
        if (temporary.path.empty()) {
            if (auto named = name_unnamed(temporary.file, file.path); !named) return named.error();
        } else {
            std::error_code code;
            std::filesystem::rename(temporary.path, file.path, code);
            if (code) return DataError(code);
            group.cleanups[i]->keep();
        }
        ++placed;
#if defined(__linux__)
        // One flush of the file system covers every directory; one of them names it.
        if (directories.empty()) directories.push_back(file.path.parent_path());
#else
        directories.push_back(file.path.parent_path());
#endif
        step("record.renamed");
    }
    return std::nullopt;
}

}  // namespace

Result<void, DataError> write_record_files(std::span<const RecordFile> files,
                                           std::size_t& placed,
                                           std::vector<std::filesystem::path>* unflushed) {
    placed = 0;
    // A few records are flushed one by one: a flush of the whole file system also writes
    // whatever else waits for it, which a small batch should not pay for.
    if (files.size() < kFlushTogetherAt) {
        for (const auto& file : files) {
            if (auto written = write_record_file(file.path, *file.sealed); !written)
                return written;
            ++placed;
        }
        return {};
    }
    static std::once_flag reserved;
    std::call_once(reserved, reserve_record_descriptors);
    // On Linux one flush of the file system (syncfs) covers every temporary of a group, then
    // every rename: a flush of each file or directory costs a commit of the file system's
    // journal and a flush of the disk's cache each, which one record after the other made the
    // cost of a received record. It also writes whatever else waits for that file system, which
    // is why small batches do not come here. Elsewhere each file and directory is flushed.
    //
    // Groups go through in a pipeline: while one group's flush runs, the next group's
    // temporaries are written; a group is renamed into place only once its own flush, started
    // after its last temporary was written, has finished. A record whose temporary cannot be
    // written, or whose rename fails, ends the batch with that failure; the records before it
    // are still placed (and their directories flushed or handed on), as one by one they would
    // have been.
    std::optional<DataError> failure;
    std::vector<std::filesystem::path> directories;
    std::optional<RecordGroup> pending;
    // The file folders made sure of so far: many records of a batch share one.
    std::set<std::filesystem::path> ready;
    const std::size_t size = record_group_size();
    std::size_t next = 0;
    for (;;) {
        std::optional<RecordGroup> group;
        if (!failure && next < files.size()) {
            group = write_group(files, next, size, failure, ready);
            next += group->temporaries.size();
        }
        if (pending) {
            auto stopped = place_group(*pending, files, placed, directories);
            pending.reset();
            if (stopped) {
                failure = std::move(stopped);
                break;  // `group`'s temporaries are removed with it
            }
        }
        if (!group || group->temporaries.empty()) break;
        // Started once the group has its place in `pending`: where the flush runs later it
        // refers to the group where it then is.
        pending = std::move(group);
        pending->flushed = start_flush(*pending);
    }
    if (placed == 0 && failure) return fail(std::move(*failure));
    if (unflushed) {
        // Flushed by the caller later; on Linux the next batch's first flush covers them too.
        unflushed->insert(unflushed->end(), directories.begin(), directories.end());
    } else if (auto flushed = flush_record_directories(std::move(directories)); !flushed) {
        return flushed;
    }
    if (failure) return fail(std::move(*failure));
    return {};
}

bool outranks(const OpenedRecord& candidate, const OpenedRecord& current) {
    if (candidate.sealed.epoch != current.sealed.epoch)
        return candidate.sealed.epoch > current.sealed.epoch;
    if (candidate.metadata.revision != current.metadata.revision)
        return candidate.metadata.revision > current.metadata.revision;
    return candidate.digest > current.digest;
}

}  // namespace skiv::vault
