// The exported vault operations. Each reads its identifier and key arguments (a rejected text
// is an internal failure of the interface), checks the epoch where it takes one, and then runs
// its body; a `DataError` of the body leaves as the matching `SkivDataError`.

#include <string>
#include <vector>

#include "common/data_error.hpp"
#include "keys/boundary.hpp"
#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "skiv/skiv.hpp"
#include "sync/session.hpp"
#include "vault/adopt.hpp"
#include "vault/exported.hpp"

namespace skiv {
namespace detail {

// The bodies, called with arguments already read and checked. Every body but `adopt_body` works
// on the store of the running data-plane session, which it holds until it returns.

Result<void, DataError> adopt_body(const std::string& root, const keys::GroupId& old_group_id,
                                   const keys::GroupId& new_group_id, std::uint64_t new_epoch,
                                   const keys::MasterKey& old_master_key,
                                   const keys::MasterKey& new_master_key) {
    // The caller stopped the data plane, but an operation that still holds the old session
    // could write a record into the old group's directory after it was renamed (re-creating
    // it): the re-keying starts once nothing of a stopped session can write any more.
    sync::wait_for_stopped_sessions();
    // The root is handed over because this runs without a session whose store would know the
    // directory. Of the two groups just the new one comes with an epoch.
    return vault::adopt(root, old_group_id, new_group_id, new_epoch, old_master_key,
                        new_master_key);
}

// The pattern shared by the bodies below: fetch the current session, pass its error on if there is
// none, then call the vault with its store. `session` has to stay a named local, because it keeps
// the store in use until the vault call has returned.
Result<std::vector<SkivFile>, DataError> files_body() {
    auto session = sync::current();
    if (!session) return fail(session.error());
    return vault::files_of((*session)->store());
}

// `known` reaches the listing as the caller's raw text; no typed reading comes before it, so
// judging its content is left to listing_of.
Result<SkivFileListing, DataError> files_since_body(const std::string& known) {
    auto session = sync::current();
    if (!session) return fail(session.error());
    return vault::listing_of((*session)->store(), known);
}

// The paths are passed on as a whole list, so what happens when one of several cannot be imported
// is decided in import_into, not here.
Result<std::vector<SkivFile>, DataError> import_body(const std::vector<std::string>& paths) {
    auto session = sync::current();
    if (!session) return fail(session.error());
    return vault::import_into((*session)->store(), paths);
}

// The destination is a plain string that no step before this one has checked; the id has already
// been read as a FileId.
Result<void, DataError> export_body(const keys::FileId& id, const std::string& destination) {
    auto session = sync::current();
    if (!session) return fail(session.error());
    return vault::export_from((*session)->store(), id, destination);
}

// The bool is the vault's own answer and is separate from failure: a result holding false is still
// a success and leaves the interface as one.
Result<bool, DataError> rename_body(const keys::FileId& id, const keys::FileName& name) {
    auto session = sync::current();
    if (!session) return fail(session.error());
    return vault::rename_in((*session)->store(), id, name);
}

// As with renaming, a false from the vault is passed on as a value, not turned into an error.
Result<bool, DataError> delete_body(const keys::FileId& id) {
    auto session = sync::current();
    if (!session) return fail(session.error());
    return vault::delete_in((*session)->store(), id);
}

// The SkivFile returned is the one copy_in answers with; nothing is looked up again afterwards.
Result<SkivFile, DataError> copy_body(const keys::FileId& id) {
    auto session = sync::current();
    if (!session) return fail(session.error());
    return vault::copy_in((*session)->store(), id);
}

// The id is typed but the path is still raw text, so a path that cannot be used shows up as a
// DataError of replace_in, after the session was found.
Result<SkivFile, DataError> replace_body(const keys::FileId& id, const std::string& path) {
    auto session = sync::current();
    if (!session) return fail(session.error());
    return vault::replace_in((*session)->store(), id, path);
}

// Calls the session itself, not a vault function on its store, since the move involves a second
// group with its own epoch and key. The value of a successful move is dropped and replaced by
// true, so this body gives either true or an error, never false.
Result<bool, DataError> move_body(const keys::GroupId& target_group_id,
                                  std::uint64_t target_epoch,
                                  const keys::MasterKey& target_master_key,
                                  const keys::FileId& id) {
    auto session = sync::current();
    if (!session) return fail(session.error());
    auto moved = (*session)->move_to(target_group_id, target_epoch, target_master_key, id);
    if (!moved) return fail(moved.error());
    return true;
}

}  // namespace detail

// Checks run in a fixed order: old group, new group, old key, new key, epoch. The first failure
// ends the call, so adopt_body, which waits for stopped sessions and then re-keys, starts only
// with a full set of accepted arguments. Old and new values share their types, so the compiler
// would not notice a swapped pair in the call below.
SkivResult<void, SkivDataError> skiv_adopt(const std::string& root,
                                           const std::string& old_group_id,
                                           const std::string& new_group_id,
                                           std::uint64_t new_epoch,
                                           const std::string& old_master_key,
                                           const std::string& new_master_key) {
    constexpr std::string_view op = "skiv_adopt";
    return keys::guard_operation(op, [&]() -> SkivResult<void, SkivDataError> {
        auto old_group = keys::read_argument<keys::GroupId>(op, "old_group_id", old_group_id);
        if (!old_group) return fail(old_group.error());
        auto new_group = keys::read_argument<keys::GroupId>(op, "new_group_id", new_group_id);
        if (!new_group) return fail(new_group.error());
        auto old_key = keys::read_argument<keys::MasterKey>(op, "old_master_key", old_master_key);
        if (!old_key) return fail(old_key.error());
        auto new_key = keys::read_argument<keys::MasterKey>(op, "new_master_key", new_master_key);
        if (!new_key) return fail(new_key.error());
        // Tested last although it stands before the keys in the parameter list: epoch 0 together
        // with a bad key reports the key.
        if (new_epoch == 0) return fail(keys::invalid_epoch());
        return exported(detail::adopt_body(root, *old_group, *new_group, new_epoch, *old_key,
                                           *new_key));
    });
}

// With no argument to check, the lambda has a single return, so its type can be deduced and need
// not be written out.
SkivResult<std::vector<SkivFile>, SkivDataError> skiv_files() {
    return keys::guard_operation("skiv_files", [&] { return exported(detail::files_body()); });
}

// `known` is not read through read_argument, so a text the listing cannot use does not count as a
// rejected argument at this level.
SkivResult<SkivFileListing, SkivDataError> skiv_files_since(const std::string& known) {
    return keys::guard_operation("skiv_files_since",
                                 [&] { return exported(detail::files_since_body(known)); });
}

// Paths have no typed form here, so an empty list or an unusable path goes straight to the body
// and is answered there.
SkivResult<std::vector<SkivFile>, SkivDataError> skiv_import(const std::vector<std::string>& paths) {
    return keys::guard_operation("skiv_import",
                                 [&] { return exported(detail::import_body(paths)); });
}

// The id is read before the body asks for the session, so a malformed id is reported as such even
// when no session is running.
SkivResult<void, SkivDataError> skiv_export(const std::string& id, const std::string& destination) {
    constexpr std::string_view op = "skiv_export";
    return keys::guard_operation(op, [&]() -> SkivResult<void, SkivDataError> {
        auto file = keys::read_argument<keys::FileId>(op, "id", id);
        if (!file) return fail(file.error());
        return exported(detail::export_body(*file, destination));
    });
}

// Both the id and the new name must be accepted before the session is fetched. A bad name is
// therefore refused without touching the store, and when both are bad the id is the one reported.
SkivResult<bool, SkivDataError> skiv_rename(const std::string& id, const std::string& name) {
    constexpr std::string_view op = "skiv_rename";
    return keys::guard_operation(op, [&]() -> SkivResult<bool, SkivDataError> {
        auto file = keys::read_argument<keys::FileId>(op, "id", id);
        if (!file) return fail(file.error());
        auto new_name = keys::read_argument<keys::FileName>(op, "name", name);
        if (!new_name) return fail(new_name.error());
        return exported(detail::rename_body(*file, *new_name));
    });
}

// The caller gets two levels of answer: an error when the id was rejected or the body failed,
// otherwise the bool the vault gave.
SkivResult<bool, SkivDataError> skiv_delete(const std::string& id) {
    constexpr std::string_view op = "skiv_delete";
    return keys::guard_operation(op, [&]() -> SkivResult<bool, SkivDataError> {
        auto file = keys::read_argument<keys::FileId>(op, "id", id);
        if (!file) return fail(file.error());
        return exported(detail::delete_body(*file));
    });
}

// The argument is the id of the file to copy; no name or target is taken, so the copy's details
// come from the vault and reach the caller in the returned SkivFile.
SkivResult<SkivFile, SkivDataError> skiv_copy(const std::string& id) {
    constexpr std::string_view op = "skiv_copy";
    return keys::guard_operation(op, [&]() -> SkivResult<SkivFile, SkivDataError> {
        auto file = keys::read_argument<keys::FileId>(op, "id", id);
        if (!file) return fail(file.error());
        return exported(detail::copy_body(*file));
    });
}

// Of the two strings just `id` is checked here. Swapping them in a call still compiles, and is
// noticed only if the path does not read as a FileId.
SkivResult<SkivFile, SkivDataError> skiv_replace(const std::string& id, const std::string& path) {
    constexpr std::string_view op = "skiv_replace";
    return keys::guard_operation(op, [&]() -> SkivResult<SkivFile, SkivDataError> {
        auto file = keys::read_argument<keys::FileId>(op, "id", id);
        if (!file) return fail(file.error());
        return exported(detail::replace_body(*file, path));
    });
}

// The target group, its epoch and its key describe where the file goes; the source is the group of
// the running session, so it is not named. Nothing here compares the two groups.
SkivResult<bool, SkivDataError> skiv_move(const std::string& target_group_id,
                                          std::uint64_t target_epoch,
                                          const std::string& target_master_key,
                                          const std::string& id) {
    constexpr std::string_view op = "skiv_move";
    return keys::guard_operation(op, [&]() -> SkivResult<bool, SkivDataError> {
        auto group = keys::read_argument<keys::GroupId>(op, "target_group_id", target_group_id);
        if (!group) return fail(group.error());
        auto key = keys::read_argument<keys::MasterKey>(op, "target_master_key", target_master_key);
        if (!key) return fail(key.error());
        auto file = keys::read_argument<keys::FileId>(op, "id", id);
        if (!file) return fail(file.error());
        // Comes after the three texts, so an epoch of 0 is reported only once group, key and file
        // id have been accepted. The lowest epoch that passes is 1.
        if (target_epoch == 0) return fail(keys::invalid_epoch());
        return exported(detail::move_body(*group, target_epoch, *key, *file));
    });
}

}  // namespace skiv
