// The core's exported interface: every record, callback interface, error and operation that
// the native shell uses. Nothing else of the core is meant to be called from outside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace skiv {

// ---------------------------------------------------------------------------------------------
// Script host

// One change of the native interface, decoded from a command text that the interface script
// passed to `__commit`.
namespace render {
struct Create {
    std::uint64_t id = 0;
    std::string kind;
    bool operator==(const Create&) const = default;
};
struct Attribute {
    std::uint64_t id = 0;
    std::string name;
    std::string value;
    bool operator==(const Attribute&) const = default;
};
struct SetChildren {
    std::uint64_t parent = 0;
    std::vector<std::uint64_t> children;
    bool operator==(const SetChildren&) const = default;
};
struct SetupEventListener {
    std::uint64_t id = 0;
    std::string event;
    bool listening = false;
    bool operator==(const SetupEventListener&) const = default;
};
struct Remove {
    std::uint64_t id = 0;
    bool operator==(const Remove&) const = default;
};
}  // namespace render

using RenderCommand = std::variant<render::Create, render::Attribute, render::SetChildren,
                                   render::SetupEventListener, render::Remove>;

// Receives every render command of one entry operation in one call, in emission order.
class RenderCallback {
public:
    virtual ~RenderCallback() = default;
    virtual void commit(std::vector<RenderCommand> commands, bool settled) = 0;
};

// Performs a capability the script asked for and answers with JSON text ("null" for no value).
class CapabilityCallback {
public:
    virtual ~CapabilityCallback() = default;
    virtual std::string capability(const std::string& name, const std::string& payload) = 0;
};

struct BootReport {
    std::vector<std::string> logs;
    bool failed = false;
};

// Boots the embedded interface script on the calling thread, replacing any earlier realm of
// this thread. Either callback may be null.
BootReport boot(std::shared_ptr<RenderCallback> callback,
                std::shared_ptr<CapabilityCallback> capabilities);

// Delivers a native event ("press", "close") to element `id` of the script booted on this
// thread; returns the log lines recorded during the call.
std::vector<std::string> send_event(std::uint64_t id, const std::string& event);

// Delivers the answer of asynchronous capability `id`; returns the recorded log lines.
std::vector<std::string> capability_event(std::uint64_t id, const std::string& payload);

// ---------------------------------------------------------------------------------------------
// Records
//
// Identifier and key fields cross the interface as their text forms: file ids as 64 lower-case
// hexadecimal characters, device keys as 43 characters of base64url, endpoint ids as given,
// socket addresses as "a.b.c.d:port" or "[v6]:port".

struct SkivFile {
    std::string id;                 // the hash of the file's sealed content blob
    std::string name;               // the file's current name
    std::uint64_t size = 0;         // size in bytes before sealing
    std::uint64_t imported_at = 0;  // seconds since the Unix epoch when the content entered
    std::string device;             // public key of the device that brought the content in
    bool available = false;         // this device holds the sealed content completely
    bool operator==(const SkivFile&) const = default;
};

// The vault's files with the generation of the listing: the same generation, within one run of
// the process, only for the same list. `unchanged` (and no files) when the caller's generation
// was this one.
struct SkivFileListing {
    std::string generation;
    bool unchanged = false;
    std::vector<SkivFile> files;
    bool operator==(const SkivFileListing&) const = default;
};

struct SkivPeer {
    std::string endpoint_id;
    std::vector<std::string> addresses;
    bool operator==(const SkivPeer&) const = default;
};

struct SkivEndpointInfo {
    std::string endpoint_id;             // this device's endpoint identifier
    std::vector<std::string> addresses;  // this device's direct socket addresses
    bool operator==(const SkivEndpointInfo&) const = default;
};

// ---------------------------------------------------------------------------------------------
// Errors (variants in their declared order)

// The error of every vault and data-plane operation.
struct SkivDataError {
    enum class Kind {
        Invalid,  // a rule of the vault or the data plane is broken, or an epoch of 0
        Crypto,   // sealing, opening or key derivation of vault content failed
        Io,       // a file-system operation failed (the system's description)
        Open,     // the group's blob store could not be opened
        Store,    // an operation of the blob store failed
        Sync,     // the data plane's task runtime, endpoint or a connection failed
    };
    Kind kind = Kind::Invalid;
    std::string message;
    bool operator==(const SkivDataError&) const = default;
};

// The error of the key derivations. Only the variant crosses the interface;
// `skiv_key_error_message` gives the core's display message for logs.
enum class SkivKeyError {
    InvalidGroupId,   // "the group id is not valid"
    InvalidEpoch,     // "the group epoch is not valid"
    InvalidPasscode,  // "the passcode is shorter than the minimum length"
    Derivation,       // "the group key could not be derived"
    Check,            // "the passphrase check could not be derived"
};
std::string_view skiv_key_error_message(SkivKeyError error);

// The error of update-signature verification; its single variant `Invalid` carries the message
// of the verification failure.
struct UpdateVerifyError {
    enum class Kind { Invalid };
    Kind kind = Kind::Invalid;
    std::string message;
    bool operator==(const UpdateVerifyError&) const = default;
};

// An internal failure of the interface itself, not one of the operation's errors: an argument
// whose text its type rejects (the message names the operation and the argument and gives the
// type's reason, e.g. `skiv_copy: argument "id": the file id is not a blob hash`), or an
// internal fault that aborted the operation.
struct InternalFailure {
    std::string message;
    bool operator==(const InternalFailure&) const = default;
};

// How operation results are represented: `SkivResult<T, E>` holds the value, or a
// `SkivError<E>`, which is either the operation's declared error `E` or an `InternalFailure`.
// For example:
//
//     auto file = skiv::skiv_copy(id);
//     if (!file) {
//         if (auto* failure = std::get_if<skiv::InternalFailure>(&file.error())) ...
//         else if (auto* data = std::get_if<skiv::SkivDataError>(&file.error())) ...
//     }
template <class E>
using SkivError = std::variant<E, InternalFailure>;
template <class T, class E>
using SkivResult = Result<T, SkivError<E>>;

// ---------------------------------------------------------------------------------------------
// Keys. Pure functions; any thread, concurrently. Each derivation holds 19 MiB for the
// duration of the call.

// The group's master key (43 characters of base64url) for a passphrase (at least 12
// characters), a group identifier (read here: a bad one is `InvalidGroupId`) and an epoch (>= 1).
SkivResult<std::string, SkivKeyError> skiv_master_key(const std::string& passcode,
                                                      const std::string& group_id,
                                                      std::uint64_t epoch);

// The passphrase check (43 characters of base64url), the same for every group and epoch.
SkivResult<std::string, SkivKeyError> skiv_passcode_check(const std::string& passcode);

// Verifies an update archive (standard base64 with padding) against its signature (base64url
// without padding) with the built-in update public key: true when it verifies, false when a
// well-formed signature does not match.
SkivResult<bool, UpdateVerifyError> verify_update_signature(const std::string& contents_base64,
                                                            const std::string& signature_base64);

// ---------------------------------------------------------------------------------------------
// Vault and data plane. Synchronous, any thread, concurrently: each call blocks until its work
// is done. Arguments of identifier and key types are read first (a rejected text is an
// `InternalFailure`); then an epoch of 0 fails with `Invalid` "the group epoch is not valid";
// then every operation but `skiv_adopt` needs the running data plane and fails with `Invalid`
// "the sync is not running" without one.

// Re-keys the vault in `root` from the old group and key to the new ones.
SkivResult<void, SkivDataError> skiv_adopt(const std::string& root,
                                           const std::string& old_group_id,
                                           const std::string& new_group_id,
                                           std::uint64_t new_epoch,
                                           const std::string& old_master_key,
                                           const std::string& new_master_key);
SkivResult<std::vector<SkivFile>, SkivDataError> skiv_files();
// The files as `skiv_files` lists them, with the listing's generation; only "unchanged" when
// `known` (a generation an earlier call answered, or empty) is the current one, so that a
// caller that polls builds nothing while the vault stays the same.
SkivResult<SkivFileListing, SkivDataError> skiv_files_since(const std::string& known);
SkivResult<std::vector<SkivFile>, SkivDataError> skiv_import(const std::vector<std::string>& paths);
SkivResult<void, SkivDataError> skiv_export(const std::string& id, const std::string& destination);
SkivResult<bool, SkivDataError> skiv_rename(const std::string& id, const std::string& name);
SkivResult<bool, SkivDataError> skiv_delete(const std::string& id);
SkivResult<SkivFile, SkivDataError> skiv_copy(const std::string& id);
SkivResult<SkivFile, SkivDataError> skiv_replace(const std::string& id, const std::string& path);
SkivResult<bool, SkivDataError> skiv_move(const std::string& target_group_id,
                                          std::uint64_t target_epoch,
                                          const std::string& target_master_key,
                                          const std::string& id);

SkivResult<SkivEndpointInfo, SkivDataError> skiv_sync_start(const std::string& root,
                                                            const std::string& group_id,
                                                            std::uint64_t epoch,
                                                            const std::string& master_key,
                                                            const std::string& device);
SkivResult<SkivEndpointInfo, SkivDataError> skiv_sync_info();
SkivResult<void, SkivDataError> skiv_sync_peers(const std::vector<SkivPeer>& peers);
// Stops the running data plane, if any; returns normally when none runs.
void skiv_sync_stop();

}  // namespace skiv
