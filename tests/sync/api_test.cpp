// The exported vault and data-plane operations on a running session: every vault operation
// reaches the session's store, moves go through the session, and everything fails with "the
// sync is not running" once stopped.

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "keys/base64.hpp"
#include "skiv/skiv.hpp"
#include "sync/session.hpp"

namespace skiv {
namespace {

namespace fs = std::filesystem;

std::string random_text(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    return keys::base64url_encode(raw);
}

template <class T>
const SkivDataError* data_error(const SkivResult<T, SkivDataError>& result) {
    if (result) return nullptr;
    return std::get_if<SkivDataError>(&result.error());
}

class ExportedPlane : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/skiv-api-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
        root_ = (base_ / "vault").string();
    }
    void TearDown() override {
        skiv_sync_stop();
        fs::remove_all(base_);
    }

    fs::path base_;
    std::string root_;
    std::string group_ = random_text(16);
    std::string other_group_ = random_text(16);
    std::string key_ = random_text(32);
    std::string other_key_ = random_text(32);
    std::string device_ = random_text(32);
};

TEST_F(ExportedPlane, RunsTheVaultOperationsOnTheSessionStore) {
    auto started = skiv_sync_start(root_, group_, 1, key_, device_);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->endpoint_id.size(), 64u);
    auto info = skiv_sync_info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->endpoint_id, started->endpoint_id);
    ASSERT_TRUE(skiv_sync_peers({}));

    const fs::path source = base_ / "a.txt";
    std::ofstream(source) << "alpha";
    auto imported = skiv_import({source.string()});
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->size(), 1u);
    const std::string id = (*imported)[0].id;
    EXPECT_TRUE(*skiv_rename(id, "b.txt"));
    auto copy = skiv_copy(id);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->name, "b.txt copy");
    ASSERT_TRUE(skiv_export(id, (base_ / "out.txt").string()));
    std::ifstream exported(base_ / "out.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(exported), {}), "alpha");
    EXPECT_TRUE(*skiv_delete(copy->id));
    auto files = skiv_files();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].name, "b.txt");

    // The listing with its generation: unchanged while the vault is.
    auto listing = skiv_files_since("");
    ASSERT_TRUE(listing);
    EXPECT_FALSE(listing->unchanged);
    EXPECT_EQ(listing->files, *files);
    auto same = skiv_files_since(listing->generation);
    ASSERT_TRUE(same);
    EXPECT_EQ(*same, (SkivFileListing{listing->generation, true, {}}));

    // Moves: to its own group, then to another group (a new file there, gone here).
    EXPECT_TRUE(*skiv_move(group_, 1, key_, id));
    EXPECT_EQ(skiv_files()->size(), 1u);
    EXPECT_TRUE(*skiv_move(other_group_, 2, other_key_, id));
    EXPECT_TRUE(skiv_files()->empty());
    auto again = skiv_move(other_group_, 2, other_key_, id);
    ASSERT_NE(data_error(again), nullptr);
    EXPECT_EQ(data_error(again)->message, "the file is not in this group");

    // The moved file is there when the plane runs for the other group.
    ASSERT_TRUE(skiv_sync_start(root_, other_group_, 2, other_key_, device_));
    auto moved = skiv_files();
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->size(), 1u);
    EXPECT_EQ((*moved)[0].name, "b.txt");
    // A generation of the other group's listing is not this one's.
    auto there = skiv_files_since(listing->generation);
    ASSERT_TRUE(there);
    EXPECT_FALSE(there->unchanged);
    EXPECT_EQ(there->files, *moved);

    skiv_sync_stop();
    const SkivDataError not_running{SkivDataError::Kind::Invalid, "the sync is not running"};
    EXPECT_EQ(*data_error(skiv_files()), not_running);
    EXPECT_EQ(*data_error(skiv_files_since(listing->generation)), not_running);
    EXPECT_EQ(*data_error(skiv_import({source.string()})), not_running);
    EXPECT_EQ(*data_error(skiv_rename(id, "c")), not_running);
    EXPECT_EQ(*data_error(skiv_delete(id)), not_running);
    EXPECT_EQ(*data_error(skiv_copy(id)), not_running);
    EXPECT_EQ(*data_error(skiv_replace(id, source.string())), not_running);
    EXPECT_EQ(*data_error(skiv_export(id, (base_ / "x").string())), not_running);
    EXPECT_EQ(*data_error(skiv_move(other_group_, 2, other_key_, id)), not_running);
    EXPECT_EQ(*data_error(skiv_sync_info()), not_running);
    EXPECT_EQ(*data_error(skiv_sync_peers({})), not_running);
}

TEST_F(ExportedPlane, ReportsStartFailuresAsTheirKinds) {
    fs::create_directories(root_);
    std::ofstream(fs::path(root_) / "endpoint.key") << std::string(31, 'x');
    auto started = skiv_sync_start(root_, group_, 1, key_, device_);
    ASSERT_NE(data_error(started), nullptr);
    EXPECT_EQ(*data_error(started),
              (SkivDataError{SkivDataError::Kind::Invalid, "the endpoint key is not 32 bytes"}));

    // A root that cannot be created is a file-system failure.
    std::ofstream(base_ / "plain") << "x";
    auto blocked = skiv_sync_start((base_ / "plain" / "vault").string(), group_, 1, key_, device_);
    ASSERT_NE(data_error(blocked), nullptr);
    EXPECT_EQ(data_error(blocked)->kind, SkivDataError::Kind::Io);
}

// A vault operation that took the session before a stop (say a listing or a rename on another
// thread) can still write when the shell goes on to re-key: the re-keying waits for it, so the
// old group's directory is not re-created after it was renamed and the late record is re-keyed.
TEST_F(ExportedPlane, AdoptWaitsUntilNoOperationOfTheStoppedSessionCanWrite) {
    ASSERT_TRUE(skiv_sync_start(root_, group_, 1, key_, device_));
    const fs::path source = base_ / "early.txt";
    std::ofstream(source) << "content";
    auto imported = skiv_import({source.string()});
    ASSERT_TRUE(imported);
    const auto id = *keys::FileId::parse((*imported)[0].id);
    auto held = *sync::current();
    skiv_sync_stop();

    auto adopted = std::async(std::launch::async, [&] {
        return skiv_adopt(root_, group_, other_group_, 2, key_, other_key_);
    });
    // Give a re-keying that does not wait the time to finish before the late write.
    (void)adopted.wait_for(std::chrono::milliseconds(500));
    ASSERT_TRUE(held->store().rename(id, *keys::FileName::parse("late.txt")));
    held.reset();
    ASSERT_TRUE(adopted.get());

    EXPECT_FALSE(fs::exists(fs::path(root_) / "groups" / group_));
    ASSERT_TRUE(skiv_sync_start(root_, other_group_, 2, other_key_, device_));
    auto files = skiv_files();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].name, "late.txt");
}

}  // namespace
}  // namespace skiv
