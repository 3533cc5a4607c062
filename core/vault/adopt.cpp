#include "vault/adopt.hpp"

#include <cerrno>
#include <cstdio>

#include "vault/io.hpp"
#include "vault/record.hpp"
#include "vault/record_index.hpp"
#include "vault/store.hpp"

namespace skiv::vault {

namespace fs = std::filesystem;

Result<void, DataError> adopt(const fs::path& root, const keys::GroupId& old_group_id,
                              const keys::GroupId& new_group_id, std::uint64_t new_epoch,
                              const keys::MasterKey& old_master_key,
                              const keys::MasterKey& new_master_key) {
    const fs::path old_directory = group_directory(root, old_group_id);
    const fs::path new_directory = group_directory(root, new_group_id);
    std::error_code code;
    if (old_directory != new_directory) {
        const bool old_exists = fs::exists(old_directory, code);
        if (code) return fail(DataError(code));
        if (old_exists) {
            fs::create_directories(new_directory.parent_path(), code);
            if (code) return fail(DataError(code));
            // rename(2) replaces an empty directory; an existing new directory with contents
            // makes it fail with the file system's error, and nothing moves.
            if (std::rename(old_directory.c_str(), new_directory.c_str()) != 0)
                return fail(errno_error());
            // The record index moved with the directory; an index this process held for the
            // old path no longer describes anything there.
            RecordIndex::forget(old_directory);
        }
    }

    auto old_keys = content_keys(old_master_key);
    if (!old_keys) return fail(old_keys.error());
    auto new_keys = content_keys(new_master_key);
    if (!new_keys) return fail(new_keys.error());

    const fs::path metadata = new_directory / "metadata";
    fs::create_directories(metadata, code);
    if (code) return fail(DataError(code));

    // The twins are written through the group's record index, as every store write is.
    auto index = RecordIndex::acquire(new_directory, nullptr);
    if (!index) return fail(std::move(index).error());
    auto paths = record_files(metadata);
    if (!paths) return fail(std::move(paths).error());
    for (const auto& path : *paths) {
        auto sealed = read_record_file(path);
        if (!sealed) continue;
        auto opened = old_keys->open_metadata(*sealed);
        if (!opened) continue;
        auto file_key = old_keys->unwrap(opened->key);
        if (!file_key) return fail(file_key.error());
        auto wrapped = new_keys->wrap(*file_key);
        if (!wrapped) return fail(wrapped.error());
        FileMetadata twin = std::move(*opened);
        twin.key = std::move(*wrapped);
        auto resealed = new_keys->seal_metadata(new_epoch, twin);
        if (!resealed) return fail(resealed.error());
        if (auto written = (*index)->write(*resealed, resealed->digest_bytes(), nullptr); !written)
            return fail(written.error());
    }
    return {};
}

}  // namespace skiv::vault
