// The record index behind the store's listing and record digests: it always agrees with the
// record files, is rebuilt from them when its files on the disk are missing or damaged, and is
// shared by every store of the process opened on one group directory.
#include "vault/record_index.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "keys/base64.hpp"
#include "vault/adopt.hpp"
#include "vault/store.hpp"
#include "vault_fixture.hpp"

namespace skiv::vault {
namespace {

namespace fs = std::filesystem;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::temporaries;
using testing::TempDir;
using testing::write_bytes;

// A listing as comparable text: one line per file with everything listed about it.
std::vector<std::string> lines(const std::vector<ListedFile>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) {
        const auto& m = file.metadata;
        out.push_back(m.id.text() + " " + m.name.text() + " " + std::to_string(m.size) + " " +
                      std::to_string(m.imported_at) + " r" + std::to_string(m.revision) +
                      (file.available ? " available" : ""));
    }
    return out;
}

// The digests of the record files on the disk, from their names, sorted.
std::vector<std::string> digests_on_disk(const fs::path& group) {
    std::vector<std::string> out;
    for (const auto& path : *record_files(group / "metadata")) out.push_back(path.stem().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> texts(const std::vector<RecordDigest>& digests) {
    std::vector<std::string> out;
    for (const auto& digest : digests) out.push_back(keys::hex_encode(digest));
    return out;
}

class RecordIndexTest : public ::testing::Test {
protected:
    fs::path root() const { return dir.path() / "root"; }
    fs::path group() const { return group_directory(root(), testing::group_id(1)); }
    fs::path index_file(const char* name) const { return group() / "index" / name; }

    SkivStore open(std::uint8_t key = 1) {
        auto store = SkivStore::open(root(), testing::group_id(1), 1, testing::master_key(key),
                                     testing::device_key(1));
        EXPECT_TRUE(store) << store.error().message();
        store->set_clock([this] { return clock++; });
        return std::move(*store);
    }
    FileMetadata import(const SkivStore& store, const std::string& name, std::uint8_t seed) {
        const auto path = dir.path() / "in" / name;
        write_bytes(path, pattern_bytes(10 + seed, seed));
        auto imported = store.import_files({path.string()});
        EXPECT_TRUE(imported) << imported.error().message();
        return imported->at(0);
    }
    // The store's listing and digests equal what the record files say.
    void expect_agrees(const SkivStore& store) {
        auto files = store.files();
        ASSERT_TRUE(files) << files.error().message();
        auto reference = files_from_record_files(group(), store.keys(), store.blobs());
        ASSERT_TRUE(reference) << reference.error().message();
        EXPECT_EQ(lines(*files), lines(*reference));
        EXPECT_EQ(texts(*store.record_digests()), digests_on_disk(group()));
    }

    TempDir dir;
    std::uint64_t clock = 1000;
};

// A vault with renames, a tombstone and a record of another key, as the damage cases start.
TEST_F(RecordIndexTest, DamagedOrMissingIndexFilesAreRebuiltToTheSameListing) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& index)> damage;
        RecordIndex::Load load;
    };
    const auto overwrite = [](const fs::path& path, std::size_t at, std::uint8_t byte) {
        auto bytes = read_bytes(path);
        ASSERT_LT(at, bytes.size());
        bytes[at] ^= byte;
        write_bytes(path, bytes);
    };
    const auto cut = [](const fs::path& path, std::size_t keep) {
        fs::resize_file(path, std::min<std::uintmax_t>(keep, fs::file_size(path)));
    };
    const std::vector<Case> cases = {
        {"intact", [](const fs::path&) {}, RecordIndex::Load::Trusted},
        {"index deleted", [](const fs::path& index) { fs::remove_all(index); },
         RecordIndex::Load::Rebuilt},
        {"snapshot deleted", [](const fs::path& index) { fs::remove((index / "records")); },
         RecordIndex::Load::Rebuilt},
        {"snapshot truncated",
         [&](const fs::path& index) { cut((index / "records"), 100); },
         RecordIndex::Load::Rebuilt},
        {"snapshot emptied", [&](const fs::path& index) { cut((index / "records"), 0); },
         RecordIndex::Load::Rebuilt},
        {"snapshot entry changed",
         [&](const fs::path& index) { overwrite((index / "records"), 30, 0x40); },
         RecordIndex::Load::Rebuilt},
        {"snapshot garbage",
         [](const fs::path& index) {
             testing::write_bytes((index / "records"), pattern_bytes(5000, 3));
         },
         RecordIndex::Load::Rebuilt},
        {"journal deleted", [](const fs::path& index) { fs::remove((index / "journal")); },
         RecordIndex::Load::Rebuilt},
        {"journal cut inside an entry",
         [&](const fs::path& index) {
             cut((index / "journal"), fs::file_size((index / "journal")) - 5);
         },
         RecordIndex::Load::Rebuilt},
        {"journal entry changed",
         [&](const fs::path& index) { overwrite((index / "journal"), 40, 0x01); },
         RecordIndex::Load::Rebuilt},
        // What a power loss can leave: a journal of an earlier boot of the machine, whose end
        // may be lost, here with its last record missing from it.
        {"journal of another boot, its end lost",
         [&](const fs::path& index) {
             overwrite((index / "journal"), 20, 0x01);
             cut((index / "journal"), fs::file_size((index / "journal")) - 72);
         },
         RecordIndex::Load::Rebuilt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root());
        std::vector<std::string> before;
        std::vector<std::string> digests_before;
        {
            const auto store = open();
            const auto a = import(store, "a.txt", 1);
            import(store, "b.txt", 2);
            const auto gone = import(store, "gone.txt", 3);
            ASSERT_TRUE(store.rename(a.id, *keys::FileName::parse("renamed.txt")));
            ASSERT_TRUE(store.delete_file(gone.id));
            auto foreign = *content_keys(testing::master_key(9));
            ASSERT_TRUE(store.insert(*foreign.seal_metadata(1, a)));
            before = lines(*store.files());
            digests_before = texts(*store.record_digests());
            ASSERT_EQ(before.size(), 2u);
            ASSERT_EQ(digests_before.size(), 6u);
        }
        // The journal holds the records written since the store first opened.
        ASSERT_EQ(fs::file_size(index_file("journal")), 32u + 6 * 72);
        c.damage(group() / "index");
        {
            const auto store = open();
            EXPECT_EQ(store.index().last_load(), c.load);
            EXPECT_EQ(lines(*store.files()), before);
            EXPECT_EQ(texts(*store.record_digests()), digests_before);
            expect_agrees(store);
            import(store, "after.txt", 4);
            expect_agrees(store);
        }
        // A rebuilt index was saved again and is trusted next time.
        const auto store = open();
        EXPECT_EQ(store.index().last_load(), RecordIndex::Load::Trusted);
        EXPECT_EQ(store.files()->size(), 3u);
        expect_agrees(store);
    }
}

// Record files that the index did not hear of: a record received again from a peer is noted
// at once; one put there by hand is found once the journal is no longer trusted (as after a
// power loss, which a new boot id stands for here).
TEST_F(RecordIndexTest, RecordFilesWrittenBehindTheIndexAreFound) {
    auto keys = *content_keys(testing::master_key(1));
    std::optional<FileMetadata> base;
    const auto behind = [&](std::uint8_t id, const std::string& name) {
        FileMetadata metadata = *base;
        metadata.id = keys::FileId::from_bytes(std::array<std::uint8_t, 32>{id});
        metadata.name = *keys::FileName::parse(name);
        const Sealed sealed = *keys.seal_metadata(1, metadata);
        EXPECT_TRUE(write_record_file(
            group() / "metadata" / metadata.id.text() / (sealed.digest() + ".meta"), sealed));
        return sealed;
    };
    {
        const auto store = open();
        base = import(store, "mine.txt", 1);
        const Sealed theirs = behind(7, "theirs.txt");
        // Inserting the record that is already there does not write it again, but notes it.
        EXPECT_FALSE(*store.insert(theirs));
        EXPECT_EQ(store.files()->size(), 2u);
        expect_agrees(store);
        behind(8, "hidden.txt");
    }
    auto journal = read_bytes(index_file("journal"));
    journal[16] ^= 1;  // the boot id
    write_bytes(index_file("journal"), journal);
    const auto store = open();
    EXPECT_EQ(store.index().last_load(), RecordIndex::Load::Rebuilt);
    EXPECT_EQ(store.files()->size(), 3u);
    expect_agrees(store);
}

TEST_F(RecordIndexTest, StoresOnOneDirectorySeeEachOthersWritesAndKeepTheirOwnKeys) {
    const auto first = open();
    const auto second = open();
    const auto copy = second;  // a copy shares the index too
    const auto a = import(first, "a.txt", 1);
    EXPECT_EQ(second.files()->size(), 1u);
    ASSERT_TRUE(second.rename(a.id, *keys::FileName::parse("b.txt")));
    EXPECT_EQ(first.files()->front().metadata.name.text(), "b.txt");
    ASSERT_TRUE(copy.delete_file(a.id));
    EXPECT_TRUE(first.files()->empty());
    EXPECT_EQ(first.record_digests()->size(), 3u);

    // A store of another key on the same directory lists only what opens under its key.
    const auto other = open(2);
    import(other, "other.txt", 2);
    EXPECT_EQ(lines(*other.files()).size(), 1u);
    EXPECT_TRUE(first.files()->empty());
    EXPECT_EQ(first.record_digests()->size(), 4u);
    expect_agrees(first);
    expect_agrees(other);
}

// Writers on several threads through copies of one store and a second store, while others
// list: every record is listed and the listing agrees with the files.
TEST_F(RecordIndexTest, ConcurrentWritersAndReadersAgreeWithTheFiles) {
    const auto store = open();
    const auto second = open();
    const auto seed = import(store, "seed.txt", 1);
    const FileMetadata base = seed;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const SkivStore& writer = t % 2 ? second : store;
            for (int i = 0; i < 25; ++i) {
                FileMetadata metadata = base;
                std::array<std::uint8_t, 32> id{};
                id[0] = static_cast<std::uint8_t>(t + 1);
                id[1] = static_cast<std::uint8_t>(i);
                metadata.id = keys::FileId::from_bytes(id);
                metadata.name = *keys::FileName::parse("f" + std::to_string(t) + "-" +
                                                       std::to_string(i));
                EXPECT_TRUE(writer.write_record(metadata));
                EXPECT_TRUE(store.files());
                EXPECT_TRUE(second.record_digests());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(store.files()->size(), 101u);
    EXPECT_EQ(second.record_digests()->size(), 101u);
    expect_agrees(store);
}

// The generation names the index's records: any store on the directory that adds a record
// (imports, changes, records received one by one or in a batch, a record found behind the
// index) gives a new one; reading, opening more stores and receiving records already held do
// not. The listing's generation also follows the availability of the files.
TEST_F(RecordIndexTest, GenerationChangesWhenARecordIsAddedAndOnlyThen) {
    const auto store = open();
    const auto second = open();
    const auto imported = import(store, "a.txt", 1);
    // A device of the group elsewhere: its records come here without their blobs.
    const TempDir elsewhere;
    auto peer = *SkivStore::open(elsewhere.path(), testing::group_id(1), 1, testing::master_key(1),
                                 testing::device_key(2));
    const auto source = dir.path() / "in" / "peer.txt";
    write_bytes(source, pattern_bytes(30, 9));
    const auto theirs = peer.import_files({source.string()})->front();
    const auto their_records = *peer.records();

    const auto generation = [&] { return store.index().generation(); };
    const auto listed = [&](const std::string& known) {
        auto listing = store.listing(known);
        EXPECT_TRUE(listing) << listing.error().message();
        return std::move(*listing);
    };
    struct Case {
        const char* name;
        std::function<void()> act;
        bool adds;
    };
    const auto foreign = *content_keys(testing::master_key(2));
    FileMetadata other = imported;
    other.id = keys::FileId::from_bytes(std::array<std::uint8_t, 32>{9});
    const std::vector<Case> cases = {
        {"listing and reading", [&] {
             (void)store.files();
             (void)second.record_digests();
             (void)store.find(imported.id);
             (void)store.records();
         }, false},
        {"another store opened on the directory", [&] { (void)open(); }, false},
        {"an import", [&] { import(store, "b.txt", 2); }, true},
        {"a rename through another store", [&] {
             ASSERT_TRUE(second.rename(imported.id, *keys::FileName::parse("c.txt")));
         }, true},
        {"a record received", [&] { ASSERT_TRUE(*store.insert(their_records.front())); }, true},
        {"the same record received again", [&] { ASSERT_FALSE(*store.insert(their_records.front())); }, false},
        {"a batch of records received, one of another key", [&] {
             const std::vector<Sealed> batch = {*foreign.seal_metadata(1, other),
                                                their_records.front()};
             ASSERT_EQ(*second.insert_all(batch), 1u);
         }, true},
        {"a batch of records all held", [&] { ASSERT_EQ(*store.insert_all(their_records), 0u); }, false},
        {"a record found behind the index", [&] {
             FileMetadata hidden = imported;
             hidden.id = keys::FileId::from_bytes(std::array<std::uint8_t, 32>{8});
             const Sealed sealed = *store.keys().seal_metadata(1, hidden);
             ASSERT_TRUE(write_record_file(
                 group() / "metadata" / hidden.id.text() / (sealed.digest() + ".meta"), sealed));
             ASSERT_FALSE(*store.insert(sealed));
         }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = generation();
        const auto listing = listed("");
        ASSERT_TRUE(listing.files);
        c.act();
        EXPECT_EQ(generation() != before, c.adds);
        const auto after = listed(listing.generation);
        EXPECT_EQ(after.generation != listing.generation, c.adds);
        EXPECT_EQ(after.files.has_value(), c.adds) << "unchanged: the files are left out";
        if (after.files) {
            EXPECT_EQ(lines(*after.files), lines(*store.files()));
        }
    }

    // The peer's file becomes available here once its blob is complete: same records, a new
    // listing.
    const auto before = listed("");
    const auto record_generation = generation();
    fs::create_directories(store.blobs().complete_path(theirs.id).parent_path());
    fs::copy_file(peer.blobs().complete_path(theirs.id), store.blobs().complete_path(theirs.id));
    const auto after = listed(before.generation);
    EXPECT_EQ(generation(), record_generation);
    ASSERT_TRUE(after.files);
    EXPECT_NE(after.generation, before.generation);
    EXPECT_EQ(listed(after.generation).files, std::nullopt);
}

// Records received beyond one flush group: each is written once, a record already
// there is only noted, a damaged record file is replaced, revisions of one new file share its
// new folder, and the index agrees with the files.
TEST_F(RecordIndexTest, RecordsInsertedInBatchesAgreeWithTheFiles) {
    const auto store = open();
    const auto seed = import(store, "seed.txt", 1);
    const std::size_t batch = record_group_size();
    std::vector<Sealed> records;
    for (std::size_t i = 0; i < batch * 2 + 5; ++i) {
        FileMetadata metadata = seed;
        std::array<std::uint8_t, 32> id{};
        id[0] = static_cast<std::uint8_t>(i % 7 + 1);
        id[1] = static_cast<std::uint8_t>(i >> 8);
        id[2] = static_cast<std::uint8_t>(i);
        metadata.id = keys::FileId::from_bytes(id);
        metadata.name = *keys::FileName::parse("f" + std::to_string(i));
        records.push_back(*store.keys().seal_metadata(1, metadata));
    }
    const auto path_of = [&](const Sealed& sealed) {
        return group() / "metadata" / sealed.id.text() / (sealed.digest() + ".meta");
    };
    // One record is there behind the index, one is a damaged file, one comes twice.
    ASSERT_TRUE(write_record_file(path_of(records[3]), records[3]));
    write_bytes(path_of(records[batch + 1]), {'{'});
    records.push_back(records[10]);
    // Revisions of one file that this store does not have, spread over the batch.
    FileMetadata revised = seed;
    revised.id = keys::FileId::from_bytes(std::array<std::uint8_t, 32>{0xEE});
    for (std::uint64_t revision = 0; revision < 20; ++revision) {
        revised.revision = revision;
        revised.name = *keys::FileName::parse("revised " + std::to_string(revision));
        const auto at = records.begin() + static_cast<std::ptrdiff_t>(revision * 97 % records.size());
        records.insert(at, *store.keys().seal_metadata(1, revised));
    }
    auto added = store.insert_all(records);
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ(*added, batch * 2 + 4 + 20);
    EXPECT_EQ(store.files()->size(), batch * 2 + 7);
    const auto found = store.find(revised.id);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->metadata.name.text(), "revised 19");
    EXPECT_EQ(*read_record_file(path_of(records[batch + 1])), records[batch + 1]);
    EXPECT_EQ(temporaries(root()), std::vector<std::string>{});
    expect_agrees(store);
    EXPECT_EQ(*store.insert_all(records), 0u);
}

TEST_F(RecordIndexTest, AdoptWritesThroughTheIndexOfTheNewDirectory) {
    {
        const auto store = open();
        import(store, "a.txt", 1);
        import(store, "b.txt", 2);
    }
    // In place, with a store of the old key still open on the directory.
    const auto old_store = open();
    ASSERT_TRUE(adopt(root(), testing::group_id(1), testing::group_id(1), 2,
                      testing::master_key(1), testing::master_key(2)));
    auto rekeyed = *SkivStore::open(root(), testing::group_id(1), 2, testing::master_key(2),
                                    testing::device_key(1));
    EXPECT_EQ(rekeyed.files()->size(), 2u);
    EXPECT_EQ(old_store.record_digests()->size(), 4u);
    expect_agrees(rekeyed);

    // To a new group id: the index moves with the directory and is trusted there.
    ASSERT_TRUE(adopt(root(), testing::group_id(1), testing::group_id(3), 3,
                      testing::master_key(2), testing::master_key(3)));
    auto moved = *SkivStore::open(root(), testing::group_id(3), 3, testing::master_key(3),
                                  testing::device_key(1));
    EXPECT_EQ(moved.files()->size(), 2u);
    EXPECT_EQ(moved.record_digests()->size(), 6u);
    EXPECT_EQ(texts(*moved.record_digests()),
              digests_on_disk(group_directory(root(), testing::group_id(3))));
}

}  // namespace
}  // namespace skiv::vault
