// Helpers of the protocol tests: running coroutines to completion on one io_context, vault
// stores in temporary roots, and records and blobs to put into them.
#pragma once

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../vault/vault_fixture.hpp"
#include "vault/store.hpp"

namespace skiv::sync::protocol::testing {

namespace fs = std::filesystem;
using vault::testing::TempDir;

// Runs `task` on `io` until everything spawned on it is done; answers the task's result.
template <class T>
T run(asio::io_context& io, asio::awaitable<T> task) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        asio::detached);
    io.run();
    io.restart();
    EXPECT_TRUE(out.has_value()) << "the task did not finish";
    return std::move(*out);
}

// Starts `task` on `io`, keeping its result in `*out` once it finishes.
template <class T>
void spawn(asio::io_context& io, asio::awaitable<T> task, std::shared_ptr<std::optional<T>> out) {
    asio::co_spawn(
        io,
        [task = std::move(task), out]() mutable -> asio::awaitable<void> {
            out->emplace(co_await std::move(task));
        },
        asio::detached);
}

// One device's store of a group in a temporary root.
struct Device {
    explicit Device(std::uint8_t master = 1, std::uint8_t device = 1, std::uint8_t group = 1)
        : store(*vault::SkivStore::open(root.path(), vault::testing::group_id(group), 1,
                                        vault::testing::master_key(master),
                                        vault::testing::device_key(device))) {}

    // Imports a file of `size` pattern bytes named `name`; answers its record's metadata.
    vault::FileMetadata import(const std::string& name, std::size_t size, std::uint8_t seed = 1) {
        const fs::path source = root.path() / "sources" / name;
        vault::testing::write_bytes(source, vault::testing::pattern_bytes(size, seed));
        auto imported = store.import_files({source.string()});
        EXPECT_TRUE(imported) << imported.error().message();
        return imported->front();
    }

    // Writes a record for a file whose blob this device does not hold.
    vault::FileMetadata record_only(const std::string& name, std::uint64_t size,
                                    std::uint8_t id_fill) {
        std::array<std::uint8_t, 32> id{};
        id.fill(id_fill);
        auto written = store.store_imported(keys::FileId::from_bytes(id),
                                            *keys::FileName::parse(name), size,
                                            *vault::FileKey::random(), *vault::FileNonce::random());
        EXPECT_TRUE(written) << written.error().message();
        return *written;
    }

    std::vector<vault::Sealed> records() const {
        auto all = store.records();
        EXPECT_TRUE(all) << all.error().message();
        return *all;
    }

    // The digests of every stored record, sorted.
    std::vector<std::string> digests() const {
        std::vector<std::string> out;
        for (const auto& record : records()) out.push_back(record.digest());
        std::sort(out.begin(), out.end());
        return out;
    }

    bool complete(const keys::FileId& id) const {
        auto answer = store.blobs().is_complete(id);
        EXPECT_TRUE(answer) << answer.error().message();
        return answer && *answer;
    }

    TempDir root;
    vault::SkivStore store;
};

inline std::vector<std::string> sorted_union(std::vector<std::string> a,
                                             const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    a.erase(std::unique(a.begin(), a.end()), a.end());
    return a;
}

}  // namespace skiv::sync::protocol::testing
