// The exported vault operations' work on an open store, answering the records of the core's
// interface. The data-plane session runs these on its store; `skiv_adopt` runs `adopt`.
#pragma once

#include <string>
#include <vector>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/identifiers.hpp"
#include "skiv/skiv.hpp"
#include "vault/store.hpp"

namespace skiv::vault {

SkivFile to_skiv_file(const FileMetadata& metadata, bool available);

Result<std::vector<SkivFile>, DataError> files_of(const SkivStore& store);
Result<SkivFileListing, DataError> listing_of(const SkivStore& store, const std::string& known);
// The imported files are available (their blobs were just stored).
Result<std::vector<SkivFile>, DataError> import_into(const SkivStore& store,
                                                     const std::vector<std::string>& paths);
Result<void, DataError> export_from(const SkivStore& store, const keys::FileId& id,
                                    const std::string& destination);
Result<bool, DataError> rename_in(const SkivStore& store, const keys::FileId& id,
                                  const keys::FileName& name);
Result<bool, DataError> delete_in(const SkivStore& store, const keys::FileId& id);
Result<SkivFile, DataError> copy_in(const SkivStore& store, const keys::FileId& id);
Result<SkivFile, DataError> replace_in(const SkivStore& store, const keys::FileId& id,
                                       const std::string& path);

}  // namespace skiv::vault
