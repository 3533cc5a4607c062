/*
 * Runs the vault operations on an open SkivStore and turns their results into interface records.
 * Each function makes one store call, hands a failure on unchanged as the DataError, and otherwise
 * flattens the metadata through to_skiv_file. Nothing is kept between calls, so state and its
 * rules stay with the store.
 */
#include "vault/exported.hpp"

namespace skiv::vault {

// The caller supplies available because the metadata doesn't carry it: listings take it from the
// store's entry, while import, copy and replace pass true.
SkivFile to_skiv_file(const FileMetadata& metadata, bool available) {
    return SkivFile{metadata.id.text(),    metadata.name.text(),        metadata.size,
                    metadata.imported_at, metadata.device.to_base64(), available};
}

Result<std::vector<SkivFile>, DataError> files_of(const SkivStore& store) {
    auto files = store.files();
    if (!files) return fail(std::move(files).error());
    std::vector<SkivFile> out;
    out.reserve(files->size());
    for (const auto& file : *files) out.push_back(to_skiv_file(file.metadata, file.available));
    return out;
}

// An absent file list and an empty one differ: absent sets unchanged and leaves out.files empty,
// while an empty list means the vault has no files. Callers must therefore test unchanged before
// reading files.
Result<SkivFileListing, DataError> listing_of(const SkivStore& store, const std::string& known) {
    auto listing = store.listing(known);
    if (!listing) return fail(std::move(listing).error());
    SkivFileListing out;
    out.generation = std::move(listing->generation);
    out.unchanged = !listing->files;
    if (listing->files) {
        out.files.reserve(listing->files->size());
        for (const auto& file : *listing->files)
            out.files.push_back(to_skiv_file(file.metadata, file.available));
    }
    return out;
}

Result<std::vector<SkivFile>, DataError> import_into(const SkivStore& store,
                                                     const std::vector<std::string>& paths) {
    auto imported = store.import_files(paths);
    if (!imported) return fail(std::move(imported).error());
    std::vector<SkivFile> out;
    out.reserve(imported->size());
    for (const auto& metadata : *imported) out.push_back(to_skiv_file(metadata, true));
    return out;
}

Result<void, DataError> export_from(const SkivStore& store, const keys::FileId& id,
                                    const std::string& destination) {
    return store.export_file(id, destination);
}

// The bool is true on each success; a failure arrives as the error, never as false. The same holds
// for delete_in.
Result<bool, DataError> rename_in(const SkivStore& store, const keys::FileId& id,
                                  const keys::FileName& name) {
    auto renamed = store.rename(id, name);
    if (!renamed) return fail(std::move(renamed).error());
    return true;
}

Result<bool, DataError> delete_in(const SkivStore& store, const keys::FileId& id) {
    auto deleted = store.delete_file(id);
    if (!deleted) return fail(std::move(deleted).error());
    return true;
}

// The record describes the metadata the store answers for the copy, not the file named by id.
Result<SkivFile, DataError> copy_in(const SkivStore& store, const keys::FileId& id) {
    auto copied = store.copy(id);
    if (!copied) return fail(std::move(copied).error());
    return to_skiv_file(*copied, true);
}

Result<SkivFile, DataError> replace_in(const SkivStore& store, const keys::FileId& id,
                                       const std::string& path) {
    auto replaced = store.replace(id, path);
    if (!replaced) return fail(std::move(replaced).error());
    return to_skiv_file(*replaced, true);
}

}  // namespace skiv::vault
