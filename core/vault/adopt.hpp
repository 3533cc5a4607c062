// Re-keying a group's vault for a new epoch and possibly a new group identifier.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "keys/derive.hpp"
#include "keys/identifiers.hpp"

namespace skiv::vault {

// Moves root/"groups"/old id to root/"groups"/new id (when they differ and the old one exists),
// then writes, beside every record that opens under the old key, a twin sealed under the new
// key and epoch: same metadata, the file key wrapped again under the new wrapping key. Blobs,
// file ids, file keys and nonces stay as they are; old records stay on disk and lose to their
// twins by epoch. Needs no running data plane and takes no lock: nothing else may write into the
// group directory while it runs. Running it again re-keys the old records once more, which
// changes no file.
Result<void, DataError> adopt(const std::filesystem::path& root,
                              const keys::GroupId& old_group_id,
                              const keys::GroupId& new_group_id, std::uint64_t new_epoch,
                              const keys::MasterKey& old_master_key,
                              const keys::MasterKey& new_master_key);

}  // namespace skiv::vault
