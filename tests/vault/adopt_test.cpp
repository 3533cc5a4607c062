// Re-keying a vault: in place, to a new group id, twice, with tombstones and foreign records.
#include "vault/adopt.hpp"

#include <gtest/gtest.h>

#include "vault/store.hpp"
#include "vault_fixture.hpp"

namespace skiv::vault {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

class AdoptTest : public ::testing::Test {
protected:
    const keys::GroupId old_group = testing::group_id(1);
    const keys::GroupId new_group = testing::group_id(2);
    const keys::MasterKey old_key = testing::master_key(1);
    const keys::MasterKey new_key = testing::master_key(2);

    void SetUp() override {
        auto store = open(old_group, 1, old_key);
        for (int i = 0; i < 3; ++i) {
            const auto path = dir.path() / "in" / ("file" + std::to_string(i));
            write_bytes(path, pattern_bytes(1000 + i, static_cast<std::uint8_t>(i)));
            ASSERT_TRUE(store.import_files({path.string()}));
        }
        before = *store.files();
        // One file deleted before the re-keying, one renamed.
        deleted = before.back().metadata.id;
        ASSERT_TRUE(store.delete_file(deleted));
        ASSERT_TRUE(store.rename(before.front().metadata.id, *keys::FileName::parse("renamed")));
        before = *store.files();
        ASSERT_EQ(before.size(), 2u);
    }

    SkivStore open(const keys::GroupId& group, std::uint64_t epoch, const keys::MasterKey& key) {
        auto store = SkivStore::open(dir.path(), group, epoch, key, testing::device_key(1));
        EXPECT_TRUE(store);
        return std::move(*store);
    }
    std::size_t record_files(const keys::GroupId& group) {
        return vault::record_files(group_directory(dir.path(), group) / "metadata")->size();
    }
    // The listing under the new key and epoch equals the one before, file for file.
    void expect_same_files(const keys::GroupId& group) {
        auto store = open(group, 2, new_key);
        const auto after = *store.files();
        ASSERT_EQ(after.size(), before.size());
        for (std::size_t i = 0; i < after.size(); ++i) {
            const auto& a = after[i].metadata;
            const auto& b = before[i].metadata;
            EXPECT_EQ(a.id, b.id);
            EXPECT_EQ(a.name, b.name);
            EXPECT_EQ(a.size, b.size);
            EXPECT_EQ(a.imported_at, b.imported_at);
            EXPECT_EQ(a.revision, b.revision);
            EXPECT_NE(a.key, b.key);  // wrapped again
            EXPECT_TRUE(after[i].available);
            // The content still opens with the re-wrapped key.
            const auto out = dir.path() / "out" / a.id.text();
            ASSERT_TRUE(store.export_file(a.id, out.string()));
            EXPECT_EQ(read_bytes(out).size(), a.size);
        }
        EXPECT_FALSE(*store.find(deleted));  // the tombstone survived
    }

    TempDir dir;
    std::vector<ListedFile> before;
    keys::FileId deleted = *keys::FileId::parse(std::string(64, '0'));
};

TEST_F(AdoptTest, InPlaceWithANewEpoch) {
    const std::size_t records = record_files(old_group);  // 3 imports, 1 deletion, 1 rename
    ASSERT_EQ(records, 5u);
    ASSERT_TRUE(adopt(dir.path(), old_group, old_group, 2, old_key, new_key));
    EXPECT_EQ(record_files(old_group), 2 * records);
    expect_same_files(old_group);

    // None of the new records opens under the old key.
    const auto old_keys = *content_keys(old_key);
    auto store = open(old_group, 1, old_key);
    std::size_t new_epoch = 0;
    const auto records_now = *store.records();
    for (const auto& record : records_now) {
        if (record.epoch != 2) continue;
        ++new_epoch;
        EXPECT_FALSE(old_keys.open_metadata(record));
    }
    EXPECT_EQ(new_epoch, records);
}

TEST_F(AdoptTest, ToANewGroupIdMovesTheDirectory) {
    const std::size_t records = record_files(old_group);
    ASSERT_TRUE(adopt(dir.path(), old_group, new_group, 2, old_key, new_key));
    EXPECT_FALSE(fs::exists(group_directory(dir.path(), old_group)));
    EXPECT_EQ(record_files(new_group), 2 * records);
    expect_same_files(new_group);
}

TEST_F(AdoptTest, WithoutTheOldDirectoryReKeysTheNewOne) {
    fs::rename(group_directory(dir.path(), old_group), group_directory(dir.path(), new_group));
    ASSERT_TRUE(adopt(dir.path(), old_group, new_group, 2, old_key, new_key));
    expect_same_files(new_group);
}

TEST_F(AdoptTest, TwiceGivesTheSameListing) {
    const std::size_t records = record_files(old_group);
    ASSERT_TRUE(adopt(dir.path(), old_group, new_group, 2, old_key, new_key));
    ASSERT_TRUE(adopt(dir.path(), old_group, new_group, 2, old_key, new_key));
    EXPECT_EQ(record_files(new_group), 3 * records);
    expect_same_files(new_group);
}

TEST_F(AdoptTest, SkipsRecordsItCannotOpen) {
    const auto group = group_directory(dir.path(), old_group) / "metadata";
    testing::write_text(group / before[0].metadata.id.text() / "junk.meta", "{");
    auto foreign = *content_keys(testing::master_key(7));
    const auto sealed = *foreign.seal_metadata(1, before[0].metadata);
    ASSERT_TRUE(write_record_file(group / before[0].metadata.id.text() / (sealed.digest() + ".meta"), sealed));
    const std::size_t files = record_files(old_group);
    ASSERT_TRUE(adopt(dir.path(), old_group, old_group, 2, old_key, new_key));
    EXPECT_EQ(record_files(old_group), files + 5);  // only the 5 records of the old key
    expect_same_files(old_group);
}

TEST_F(AdoptTest, AnOccupiedNewDirectoryFailsAndTouchesNothing) {
    write_bytes(group_directory(dir.path(), new_group) / "something", {1});
    const std::size_t records = record_files(old_group);
    auto failed = adopt(dir.path(), old_group, new_group, 2, old_key, new_key);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DataError::Kind::FileSystem);
    EXPECT_EQ(record_files(old_group), records);
    EXPECT_EQ(entries(group_directory(dir.path(), new_group)), std::vector<std::string>{"something"});
}

}  // namespace
}  // namespace skiv::vault
