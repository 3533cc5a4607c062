// The group store: every operation on a real directory, its errors, and the files it leaves.
#include "vault/store.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <thread>

#include "keys/base64.hpp"
#include "vault/exported.hpp"
#include "vault_fixture.hpp"

namespace skiv::vault {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// The amount of plaintext in one full frame of a sealed blob; the sizes in the tests are chosen
// around it.
constexpr std::size_t MiB = 1024 * 1024;

// Gives each test a fresh store of one device under "root", with sources in "in" and exports in
// "out" beside it, so that the tests can look at the store's directory without their own files in
// it. The directory is declared before the store, so the store is destroyed first.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = SkivStore::open(dir.path() / "root", testing::group_id(1), 1,
                                      testing::master_key(1), testing::device_key(1));
        // A fatal failure here keeps the test body from running, so the bodies use the store
        // without checking that it exists.
        ASSERT_TRUE(opened) << opened.error().message();
        store.emplace(std::move(*opened));
        // The function reads the member at each call, so a test sets the import time by assigning
        // to clock before the operation. Stores that a test opens itself do not use this clock.
        store->set_clock([this] { return clock; });
    }

    // Writes a source file named `name` and imports it.
    FileMetadata import(const std::string& name, const std::vector<std::uint8_t>& content) {
        const auto path = dir.path() / "in" / name;
        write_bytes(path, content);
        auto imported = store->import_files({path.string()});
        // Non-fatal, because a fatal check cannot be used in a function that returns a value.
        EXPECT_TRUE(imported) << imported.error().message();
        return imported->at(0);
    }
    std::vector<std::string> listed_names() {
        std::vector<std::string> names;
        const auto files = *store->files();
        for (const auto& file : files) names.push_back(file.metadata.name.text());
        return names;
    }
    // Exports to a path named by the id, so files with equal names do not overwrite each other.
    // The "out" directory need not exist: the export creates it.
    std::vector<std::uint8_t> exported(const keys::FileId& id) {
        const auto path = dir.path() / "out" / id.text();
        auto done = store->export_file(id, path.string());
        EXPECT_TRUE(done) << done.error().message();
        return read_bytes(path);
    }
    fs::path group() const { return store->group_directory(); }
    // Counts every entry of the id's directory, so it also shows a temporary or stray file left
    // there, not just records.
    std::size_t record_count(const keys::FileId& id) {
        return entries(group() / "metadata" / id.text()).size();
    }

    TempDir dir;
    std::optional<SkivStore> store;
    std::uint64_t clock = 1000;
};

// The sizes cover no content, a single byte, exactly one full frame and one byte more, which needs
// a second frame.
TEST_F(StoreTest, ImportListAndExportRoundTrip) {
    const struct {
        const char* name;
        std::size_t size;
    } cases[] = {{"empty.txt", 0}, {"one.bin", 1}, {"chunk.bin", MiB}, {"chunk+1.bin", MiB + 1}};
    std::vector<FileMetadata> imported;
    for (const auto& c : cases) {
        // Each import gets a second of its own, which makes the newest-first order of the listing
        // below certain.
        ++clock;
        imported.push_back(import(c.name, pattern_bytes(c.size, static_cast<std::uint8_t>(c.size))));
        const auto& file = imported.back();
        EXPECT_EQ(file.name.text(), c.name);
        EXPECT_EQ(file.size, c.size);
        EXPECT_EQ(file.imported_at, clock);
        EXPECT_EQ(file.device, testing::device_key(1));
        EXPECT_EQ(file.revision, 0u);
        EXPECT_FALSE(file.deleted);
        // The id is the BLAKE3 hash of the stored sealed stream, sized as framed.
        const auto blob = read_bytes(store->blobs().complete_path(file.id));
        EXPECT_EQ(blake3_of(blob), file.id);
        // A frame adds 20 bytes to its plaintext, and an empty file still has one frame. So 0
        // bytes become 20, MiB becomes MiB + 20, and MiB + 1 needs two frames and becomes MiB +
        // 41.
        EXPECT_EQ(blob.size(), c.size + 20 * std::max<std::size_t>(1, (c.size + MiB - 1) / MiB));
        EXPECT_EQ(record_count(file.id), 1u);
        EXPECT_EQ(exported(file.id), pattern_bytes(c.size, static_cast<std::uint8_t>(c.size)));
    }
    auto files = store->files();
    ASSERT_TRUE(files);
    // Fatal, as the loop below indexes four entries.
    ASSERT_EQ(files->size(), 4u);
    // Newest first.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ((*files)[i].metadata, imported[3 - i]);
        EXPECT_TRUE((*files)[i].available);
    }
    // Imports are built up in "importing"; a finished one leaves nothing behind there.
    EXPECT_TRUE(entries(group() / "importing").empty());

    // The same through the interface records.
    auto listed = files_of(*store);
    ASSERT_TRUE(listed);
    // The clock has not moved since the last import, so its present value is that file's import
    // time.
    EXPECT_EQ((*listed)[0], (SkivFile{imported[3].id.text(), "chunk+1.bin", MiB + 1, clock,
                                      testing::device_key(1).to_base64(), true}));
}

TEST_F(StoreTest, ImportingTheSameFileTwiceMakesTwoFiles) {
    const auto a = import("same.txt", pattern_bytes(10));
    const auto b = import("same.txt", pattern_bytes(10));
    // The id is the hash of the sealed stream, not of the plaintext, and each import seals anew.
    // Equal contents are therefore not merged, and a name may appear twice in the listing.
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"same.txt", "same.txt"}));
}

TEST_F(StoreTest, ImportNamesAndErrors) {
    write_bytes(dir.path() / "in" / "good.txt", pattern_bytes(3));
    write_bytes(dir.path() / "in" / "  padded.txt  ", pattern_bytes(3));
    // File names on Linux may hold bytes that are not UTF-8. The escape \xfe ends where it should
    // because the next letter, n, is no hex digit; a letter from a to f would be taken into it.
    write_bytes(dir.path() / "in" / "bad\xff\xfename", pattern_bytes(3));
    write_bytes(dir.path() / "in" / "   ", pattern_bytes(3));
    fs::create_directories(dir.path() / "in" / "folder");
    // Opening a fifo for reading waits until a writer appears, so the import has to refuse it
    // without such an open, or this test would hang.
    ASSERT_EQ(::mkfifo((dir.path() / "in" / "fifo").c_str(), 0600), 0);
    // The link's target is relative and is resolved from the directory "in", where good.txt lies.
    ASSERT_EQ(::symlink("good.txt", (dir.path() / "in" / "link").c_str()), 0);

    auto imported = store->import_files({(dir.path() / "in" / "  padded.txt  ").string(),
                                         (dir.path() / "in" / "bad\xff\xfename").string(),
                                         (dir.path() / "in" / "link").string()});
    ASSERT_TRUE(imported);
    EXPECT_EQ(imported->at(0).name.text(), "padded.txt");
    // Each invalid byte becomes one replacement character, U+FFFD, which is EF BF BD in UTF-8. Two
    // bad bytes therefore give two of them.
    EXPECT_EQ(imported->at(1).name.text(), "bad\xEF\xBF\xBD\xEF\xBF\xBDname");
    EXPECT_EQ(imported->at(2).name.text(), "link");  // links are followed, the link's name kept

    const std::string folder = (dir.path() / "in" / "folder").string();
    const std::string fifo = (dir.path() / "in" / "fifo").string();
    const std::string missing = (dir.path() / "in" / "missing").string();
    // A missing path gets the same message and kind as a directory or a fifo. The blank name
    // belongs to an ordinary readable file, so there only the name can be the cause.
    const struct {
        const char* name;
        std::string path;
        std::string message;
    } cases[] = {
        {"a directory", folder, "the picked path is not a file: " + folder},
        {"a fifo", fifo, "the picked path is not a file: " + fifo},
        {"a missing file", missing, "the picked path is not a file: " + missing},
        {"a blank name", (dir.path() / "in" / "   ").string(),
         "the file name is empty or carries a forbidden character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = store->import_files({c.path});
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind(), DataError::Kind::Invalid);
        EXPECT_EQ(failed.error().message(), c.message);
    }
    // The three files of the successful import remain; none of the refused paths added a record.
    EXPECT_EQ(store->files()->size(), 3u);
    EXPECT_TRUE(entries(group() / "importing").empty());
}

TEST_F(StoreTest, ImportStopsAtTheFirstFailureAndKeepsWhatCameBefore) {
    write_bytes(dir.path() / "in" / "first", pattern_bytes(5));
    write_bytes(dir.path() / "in" / "third", pattern_bytes(5));
    // "second" is never written, so the failure comes between two files that could be imported.
    auto failed = store->import_files({(dir.path() / "in" / "first").string(),
                                       (dir.path() / "in" / "second").string(),
                                       (dir.path() / "in" / "third").string()});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(),
              "the picked path is not a file: " + (dir.path() / "in" / "second").string());
    // A list of paths is not taken back as a whole: "first" stays, and "third" is not tried
    // although it is a good file.
    EXPECT_EQ(listed_names(), std::vector<std::string>{"first"});
}

TEST_F(StoreTest, UnreadableSourceIsAFileSystemErrorAndLeavesNothing) {
    // A regular file whose reading fails with an input/output error.
    auto failed_read = store->import_files({"/proc/self/mem"});
    ASSERT_FALSE(failed_read);
    EXPECT_EQ(failed_read.error().kind(), DataError::Kind::FileSystem);
    EXPECT_TRUE(entries(group() / "importing").empty());
    EXPECT_TRUE(store->files()->empty());

    // The superuser can read a file without any permissions, so the second half would not fail as
    // expected. The first half has been checked by then.
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
    const auto path = dir.path() / "in" / "secret";
    write_bytes(path, pattern_bytes(5));
    fs::permissions(path, fs::perms::none);
    auto failed = store->import_files({path.string()});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), DataError::Kind::FileSystem);
    EXPECT_TRUE(entries(group() / "importing").empty());
    EXPECT_TRUE(store->files()->empty());
}

TEST_F(StoreTest, FilesOfOneSecondAreListedByName) {
    // Three imports share one second and come in the order b, c, a, so neither the import time nor
    // the order of arrival can explain the sorted names.
    clock = 5;
    import("b", {});
    import("c", {});
    import("a", {});
    clock = 6;
    import("z", {});
    // Time goes first, newest to oldest, and the name only decides within the same second; that is
    // why z leads.
    EXPECT_EQ(listed_names(), (std::vector<std::string>{"z", "a", "b", "c"}));
}

TEST_F(StoreTest, RenameAddsARecordAndKeepsTheId) {
    const auto file = import("old.txt", pattern_bytes(10));
    // The clock moves before the rename, so an unchanged import time below shows that renaming
    // does not stamp the file anew.
    ++clock;
    auto renamed = store->rename(file.id, *keys::FileName::parse("new.txt"));
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->revision, 1u);
    EXPECT_EQ(renamed->imported_at, file.imported_at);
    // The key stays the same, so the blob is neither sealed again nor moved; the id, which is its
    // hash, stays too.
    EXPECT_EQ(renamed->key, file.key);
    const auto files = *store->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].metadata.id, file.id);
    EXPECT_EQ(files[0].metadata.name.text(), "new.txt");
    // The old record is kept beside the new one, and the higher revision wins when files are
    // listed.
    EXPECT_EQ(record_count(file.id), 2u);
    EXPECT_EQ(exported(file.id), pattern_bytes(10));
}

TEST_F(StoreTest, RecordDigestsAreSortedAndSelectTheirRecords) {
    const auto a = import("a.txt", pattern_bytes(10));
    import("b.txt", pattern_bytes(20));
    ++clock;
    ASSERT_TRUE(store->rename(a.id, *keys::FileName::parse("c.txt")));
    // A stray file in a record directory is not a record.
    write_bytes(group() / "metadata" / a.id.text() / "notes.txt", pattern_bytes(3));

    const auto records = *store->records();
    std::vector<std::string> expected;
    for (const auto& record : records) expected.push_back(record.digest());
    // Sorting the hex texts gives the same order as sorting the bytes, because in lower-case hex
    // the digits come before the letters in ASCII, as they do in value.
    std::sort(expected.begin(), expected.end());
    const auto digests = *store->record_digests();
    std::vector<std::string> listed;
    for (const auto& digest : digests) listed.push_back(keys::hex_encode(digest));
    EXPECT_EQ(listed, expected);
    // Two imports and one rename make three records; the superseded one counts too.
    ASSERT_EQ(digests.size(), 3u);

    RecordDigest unknown{};
    unknown.fill(0xee);
    // The digests are asked for out of order and with an unknown one among them. The unknown one
    // is passed over without an error.
    const std::vector<RecordDigest> wanted{digests[2], unknown, digests[0]};
    const auto chosen = *store->records_with_digests(wanted);
    std::vector<std::string> chosen_digests;
    for (const auto& record : chosen) chosen_digests.push_back(record.digest());
    // Sorted before the comparison, so the test does not depend on the order in which the records
    // come back.
    std::sort(chosen_digests.begin(), chosen_digests.end());
    EXPECT_EQ(chosen_digests, (std::vector<std::string>{expected[0], expected[2]}));
    EXPECT_TRUE(store->records_with_digests({})->empty());
}

TEST_F(StoreTest, DeletedFileIsGoneForEveryOperation) {
    const auto file = import("gone.txt", pattern_bytes(10));
    auto deleted = store->delete_file(file.id);
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(deleted->deleted);
    // Deleting adds a record of the next revision with the deleted flag set. This tombstone
    // outranks the earlier record of the file, which stays on disk.
    EXPECT_EQ(deleted->revision, 1u);
    EXPECT_TRUE(store->files()->empty());
    // The outer result must be a success; what is false is the optional in it. A file that is not
    // there is an answer, not an error.
    EXPECT_FALSE(*store->find(file.id));
    EXPECT_TRUE(*store->blobs().is_complete(file.id));  // the blob stays

    const auto unknown = *keys::FileId::parse(std::string(64, 'e'));
    // Replacing gets a source that could be imported, so its failure below can only come from the
    // id.
    write_bytes(dir.path() / "in" / "other", pattern_bytes(1));
    const auto other = (dir.path() / "in" / "other").string();
    const auto destination = (dir.path() / "out" / "gone.txt").string();
    // A deleted id and one that never existed must look the same to the caller, down to the
    // message.
    for (const auto& id : {file.id, unknown}) {
        const std::vector<std::pair<const char*, Result<int, DataError>>> attempts = [&] {
            // The operations return different types, so each result is reduced to success or error
            // to fit into one table.
            auto code = [](auto result) -> Result<int, DataError> {
                if (!result) return fail(result.error());
                return 0;
            };
            return std::vector<std::pair<const char*, Result<int, DataError>>>{
                {"rename", code(store->rename(id, *keys::FileName::parse("x")))},
                {"delete", code(store->delete_file(id))},
                {"export", code(store->export_file(id, destination))},
                {"copy", code(store->copy(id))},
                {"replace", code(store->replace(id, other))},
            };
        }();
        for (const auto& [name, result] : attempts) {
            SCOPED_TRACE(name);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message(), "the file is not in this group");
        }
    }
    EXPECT_FALSE(fs::exists(destination));
    // The import and the tombstone. A second delete must not add another tombstone.
    EXPECT_EQ(record_count(file.id), 2u);  // no failed attempt wrote anything
    EXPECT_TRUE(store->files()->empty());
}

TEST_F(StoreTest, CopiesAreNamedAfterTheFilesThatExist) {
    // Two full frames and a short third one, so copying is tried across frame boundaries.
    const auto report = import("report.pdf", pattern_bytes(2 * MiB + 3));
    auto first = store->copy(report.id);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name.text(), "report.pdf copy");
    EXPECT_NE(first->id, report.id);
    // A copy has its own key and is sealed anew, which also gives it its own id. Deleting or
    // replacing either file leaves the other alone.
    EXPECT_NE(first->key, report.key);
    EXPECT_EQ(first->size, report.size);
    EXPECT_EQ(first->revision, 0u);
    EXPECT_EQ(exported(first->id), pattern_bytes(2 * MiB + 3));
    // The first name tried is "report.pdf copy", then the number counts up from 2 until a name is
    // free. The suffix goes after the extension.
    EXPECT_EQ(store->copy(report.id)->name.text(), "report.pdf copy 2");
    EXPECT_EQ(store->copy(report.id)->name.text(), "report.pdf copy 3");
    ASSERT_TRUE(store->delete_file(first->id));
    // Only files that still exist occupy a name. With the first copy deleted, "report.pdf copy" is
    // free again and is taken before any number, although "copy 2" and "copy 3" are still there.
    EXPECT_EQ(store->copy(report.id)->name.text(), "report.pdf copy");
    // The copy of a copy takes the whole name as its base.
    EXPECT_EQ(store->copy(first->id).error().message(), "the file is not in this group");
    // The name is worked out from the listed names alone; no file called a.txt has to exist.
    EXPECT_EQ(store->copy_name(*keys::FileName::parse("a.txt"))->text(), "a.txt copy");
    EXPECT_TRUE(entries(group() / "importing").empty());
    auto copied = copy_in(*store, report.id);
    ASSERT_TRUE(copied);
    EXPECT_TRUE(copied->available);
}

TEST_F(StoreTest, ReplaceKeepsTheNameAndLeavesATombstone) {
    const auto old_file = import("notes.txt", pattern_bytes(100, 1));
    const auto path = dir.path() / "in" / "other name.txt";
    write_bytes(path, pattern_bytes(200, 2));
    // An absolute jump, so the import time of the new file cannot be mistaken for the old one.
    clock = 2000;
    auto replaced = store->replace(old_file.id, path.string());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->name.text(), "notes.txt");
    // Replacing is an import under the old name followed by a tombstone for the old id. The new
    // file therefore starts at revision 0 with the present time, and the old id keeps its two
    // records.
    EXPECT_NE(replaced->id, old_file.id);
    EXPECT_EQ(replaced->imported_at, 2000u);
    EXPECT_EQ(replaced->revision, 0u);
    EXPECT_EQ(exported(replaced->id), pattern_bytes(200, 2));
    EXPECT_FALSE(*store->find(old_file.id));
    EXPECT_EQ(record_count(old_file.id), 2u);
    const auto files = *store->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].metadata.id, replaced->id);

    // Replacing with a directory changes nothing.
    auto failed = store->replace(replaced->id, (dir.path() / "in").string());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the picked path is not a file: " + (dir.path() / "in").string());
    // Still one record: a replacement that fails must not have written the tombstone, or the user
    // would lose the old file without getting a new one.
    EXPECT_EQ(record_count(replaced->id), 1u);
    EXPECT_TRUE(entries(group() / "importing").empty());
}

TEST_F(StoreTest, ExportReplacesTheDestinationAndFailuresLeaveNoPart) {
    const auto file = import("data.bin", pattern_bytes(MiB + 10));
    const auto out = dir.path() / "out" / "deep" / "data.bin";
    write_bytes(out, {1, 2, 3});
    ASSERT_TRUE(store->export_file(file.id, out.string()));
    EXPECT_EQ(read_bytes(out), pattern_bytes(MiB + 10));

    // A destination that is a directory: the rename fails, the directory stays as it was.
    fs::create_directories(dir.path() / "out" / "folder" / "inside");
    // A file cannot be renamed over a directory. The failure comes at the last step of the export,
    // after the content has been written elsewhere.
    auto onto_folder = store->export_file(file.id, (dir.path() / "out" / "folder").string());
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().kind(), DataError::Kind::FileSystem);
    EXPECT_EQ(entries(dir.path() / "out" / "folder"), std::vector<std::string>{"inside"});

    // A damaged blob on disk: opening fails midway, the old destination is kept.
    const auto blob = store->blobs().complete_path(file.id);
    auto damaged = read_bytes(blob);
    // The first frame takes MiB + 20 bytes and the whole blob has MiB + 50, so this offset lies in
    // the second frame. The first chunk opens without complaint before the fault is met.
    damaged[MiB + 40] ^= 1;  // inside the second frame
    // The write on the next line needs the owner's write permission on the blob.
    fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
    write_bytes(blob, damaged);
    write_bytes(out, {9});
    auto broken = store->export_file(file.id, out.string());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(), "the content could not be opened");
    EXPECT_EQ(read_bytes(out), std::vector<std::uint8_t>{9});
    // The listing would show a part file left beside the destination, so it checks the clean-up as
    // well as the kept content.
    EXPECT_EQ(entries(out.parent_path()), std::vector<std::string>{"data.bin"});
    EXPECT_EQ(entries(dir.path() / "out"), (std::vector<std::string>{"deep", "folder"}));
}

// A second device of the group: its records reach this store by `insert`, its blobs do not.
TEST_F(StoreTest, RecordsFromElsewhereAreListedAndUnavailableUntilTheirBlobArrives) {
    TempDir other_dir;
    // The peer shares the group id and the master key and differs only in its device key, so each
    // store can open the other's records.
    auto peer = *SkivStore::open(other_dir.path(), testing::group_id(1), 1,
                                 testing::master_key(1), testing::device_key(2));
    write_bytes(other_dir.path() / "f.txt", pattern_bytes(33));
    auto remote_files = peer.import_files({(other_dir.path() / "f.txt").string()});
    ASSERT_TRUE(remote_files) << remote_files.error().message();
    const auto remote = remote_files->at(0);
    const auto records = *peer.records();
    for (const auto& record : records) {
        // The value tells whether something was written: true the first time, false for a record
        // already held. Inserting twice is not an error.
        EXPECT_TRUE(*store->insert(record));
        EXPECT_FALSE(*store->insert(record));  // already there
    }
    const auto files = *store->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].metadata, remote);
    EXPECT_FALSE(files[0].available);

    const auto destination = dir.path() / "out" / "f.txt";
    auto export_failed = store->export_file(remote.id, destination.string());
    ASSERT_FALSE(export_failed);
    // The file is known from its record, so the message differs from the one for an unknown id.
    EXPECT_EQ(export_failed.error().message(), "the file is not available on this device");
    auto copy_failed = store->copy(remote.id);
    ASSERT_FALSE(copy_failed);
    EXPECT_EQ(copy_failed.error().message(), "the file is not available on this device");
    EXPECT_FALSE(fs::exists(destination.parent_path()));  // nothing was created

    // The blob arrives through a verified partial write.
    auto partial = *store->blobs().begin_partial(remote.id);
    ASSERT_TRUE(partial.write(read_bytes(peer.blobs().complete_path(remote.id))));
    ASSERT_TRUE(partial.commit());
    // Availability follows from the blob being there when the files are listed; no record had to
    // change.
    EXPECT_TRUE(store->files()->at(0).available);
    EXPECT_EQ(exported(remote.id), pattern_bytes(33));
}

TEST_F(StoreTest, ForeignAndBrokenRecordFilesAreKeptButNeverListed) {
    const auto mine = import("mine.txt", pattern_bytes(4));
    // A record of another group key, for a file of its own and beside one of mine.
    auto foreign_keys = *content_keys(testing::master_key(9));
    // The foreign record copies my metadata, so one of the two has the same id, epoch and revision
    // as my own. If it took part in the ranking, the digest could let it win.
    FileMetadata foreign = mine;
    foreign.id = *keys::FileId::parse(std::string(64, 'c'));
    for (const auto& metadata : {foreign, mine}) {
        auto sealed = *foreign_keys.seal_metadata(1, metadata);
        // Inserting does not require that this store can open the record, so records under another
        // key are stored and handed on like the rest.
        EXPECT_TRUE(*store->insert(sealed));
    }
    // Files that are not records at all.
    testing::write_text(group() / "metadata" / mine.id.text() / "junk.meta", "not json");
    // A directory with the ending of a record file, next to a file of junk and, below, a file
    // where a directory named by an id belongs. None of these may make the listing fail.
    fs::create_directories(group() / "metadata" / mine.id.text() / "folder.meta");
    testing::write_text(group() / "metadata" / "stray-file", "x");

    // Records are counted by what reads as a sealed record, whether it opens or not; junk.meta and
    // folder.meta are passed over.
    EXPECT_EQ(store->records()->size(), 3u);  // mine and two foreign records
    const auto files = *store->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].metadata, mine);
    // The foreign record beside mine cannot be opened and so does not compete.
    EXPECT_EQ(store->find(mine.id)->value().metadata, mine);
    EXPECT_FALSE(*store->find(foreign.id));
    EXPECT_EQ(entries(group() / "metadata" / foreign.id.text()).size(), 1u);
}

// This device and another rename the same revision; once both hold both records, both choose
// the same winner: the record with the greater digest.
TEST_F(StoreTest, RenamesOfOneRevisionOnTwoDevicesAgreeOnOneWinner) {
    const auto file = import("start", pattern_bytes(4));
    TempDir other_dir;
    auto peer = *SkivStore::open(other_dir.path(), testing::group_id(1), 1,
                                 testing::master_key(1), testing::device_key(2));
    const auto mine = *store->records();
    // The peer gets the first record before either side renames, so both renames start from
    // revision 0 and both produce revision 1. This checks that the insert succeeded, not whether
    // it wrote.
    for (const auto& record : mine) ASSERT_TRUE(peer.insert(record));
    ASSERT_TRUE(store->rename(file.id, *keys::FileName::parse("here")));
    ASSERT_TRUE(peer.rename(file.id, *keys::FileName::parse("there")));
    const auto here = *store->records();
    const auto there = *peer.records();
    // The exchanged lists include the first record, which the receiver already has. Its insert
    // answers false but is still a success, and the check looks only at the latter.
    for (const auto& record : here) ASSERT_TRUE(peer.insert(record));
    for (const auto& record : there) ASSERT_TRUE(store->insert(record));

    const auto a = store->find(file.id)->value();
    const auto b = peer.find(file.id)->value();
    EXPECT_EQ(a.sealed, b.sealed);
    EXPECT_EQ(a.metadata.revision, 1u);
    // Works out the expected winner without the store's ranking. The digests are lower-case hex of
    // equal length, so comparing the texts picks the greatest.
    std::string greatest;
    const auto all = *store->records();
    for (const auto& record : all)
        if (store->keys().open_metadata(record)->revision == 1)
            greatest = std::max(greatest, record.digest());
    EXPECT_EQ(a.sealed.digest(), greatest);
    // The first record and both renames; the losing rename is kept.
    EXPECT_EQ(record_count(file.id), 3u);
}

TEST(StoreOpen, FailuresOfTheGroupDirectory) {
    TempDir dir;
    const auto group = group_directory(dir.path(), testing::group_id(1));
    // A file where the store needs a directory makes opening fail whatever the user's permissions
    // are, so the test also holds for the superuser.
    write_bytes(group / "blobs", {1});
    auto no_blobs = SkivStore::open(dir.path(), testing::group_id(1), 1, testing::master_key(1),
                                    testing::device_key(1));
    ASSERT_FALSE(no_blobs);
    EXPECT_EQ(no_blobs.error().kind(), DataError::Kind::BlobStoreOpen);

    // A second root, because the file named "blobs" in the first would cause the earlier failure
    // again.
    TempDir other;
    write_bytes(group_directory(other.path(), testing::group_id(1)) / "metadata", {1});
    auto no_metadata = SkivStore::open(other.path(), testing::group_id(1), 1,
                                       testing::master_key(1), testing::device_key(1));
    ASSERT_FALSE(no_metadata);
    EXPECT_EQ(no_metadata.error().kind(), DataError::Kind::FileSystem);
}

}  // namespace
}  // namespace skiv::vault

namespace skiv::vault {
namespace {

// What a crash or a power loss can leave under a record's own name: the record must still be
// taken when a peer (or a re-run) brings it again.
TEST_F(StoreTest, InsertReplacesARecordFileThatDoesNotReadBackAsTheRecord) {
    // The record comes from another store, so this one has never held it and its directory can be
    // arranged freely.
    TempDir other_root;
    auto other = *SkivStore::open(other_root.path(), testing::group_id(1), 1,
                                  testing::master_key(1), testing::device_key(2));
    const auto source = dir.path() / "in" / "peer.txt";
    write_bytes(source, pattern_bytes(40, 7));
    const auto imported = other.import_files({source.string()})->front();
    const Sealed record = other.records()->front();
    // A second genuine record from the same peer. It reads well and opens under the same key, but
    // belongs to another file and has another digest.
    const Sealed another = [&] {
        const auto second = dir.path() / "in" / "second.txt";
        write_bytes(second, pattern_bytes(41, 8));
        EXPECT_TRUE(other.import_files({second.string()}));
        for (const auto& r : *other.records())
            if (r != record) return r;
        return record;
    }();
    const fs::path path = group() / "metadata" / record.id.text() / (record.digest() + ".meta");
    struct Case {
        const char* name;
        std::string content;
    };
    // The first two contents cannot be read as a record at all. The third can, so a check that the
    // file merely parses would take it for the wanted record; what is read has to be compared with
    // the record itself.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"cut short", record.json().substr(0, record.json().size() / 2)},
        {"another record", another.json()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without the record that the previous one stored, or the insert would
        // find it in place.
        fs::remove_all(group() / "metadata" / record.id.text());
        testing::write_text(path, c.content);
        auto inserted = store->insert(record);
        ASSERT_TRUE(inserted) << inserted.error().message();
        // True, because the file under the record's name did not count as the record and was
        // written again.
        EXPECT_TRUE(*inserted);
        EXPECT_EQ(*read_record_file(path), record);
        ASSERT_EQ(listed_names(), std::vector<std::string>{"peer.txt"});
        // The same record once more: stored, nothing written.
        EXPECT_FALSE(*store->insert(record));
        // The bad file was replaced in place, with no second file or temporary beside it.
        EXPECT_EQ(entries(path.parent_path()).size(), 1u);
    }
    (void)imported;
}

// A blob in "data" is verified when it is stored, so a cut one can only come from the disk
// itself; opening stops at a frame boundary without a failure, so the length is what tells.
TEST_F(StoreTest, ABlobCutAtAFrameBoundaryIsNeverExportedOrCopiedAsWhole) {
    const auto content = pattern_bytes(2 * MiB + 5, 9);
    const auto file = import("big.bin", content);
    const fs::path blob = store->blobs().complete_path(file.id);
    const auto sealed = read_bytes(blob);
    // A full frame: 4 bytes in front, MiB of content and a 16-byte tag. With 2 * MiB + 5 bytes of
    // content the blob has two such frames and a short third one.
    const std::size_t first_frame = 4 + MiB + 16;
    struct Case {
        const char* name;
        std::size_t keep;
    };
    // Each length ends exactly between frames, so every frame that is left still authenticates. At
    // two frames only the last 5 bytes of content are missing, and nothing but the size in the
    // metadata shows it.
    for (const Case& c : {Case{"empty", 0}, Case{"first frame only", first_frame},
                          Case{"two of three frames", 2 * first_frame}}) {
        SCOPED_TRACE(c.name);
        fs::permissions(blob, fs::perms::owner_write, fs::perm_options::add);
        write_bytes(blob, std::vector<std::uint8_t>(sealed.begin(),
                                                    sealed.begin() + static_cast<long>(c.keep)));
        const auto destination = dir.path() / "out" / "big.bin";
        // An old file at the destination shows whether a failed export touches it.
        write_bytes(destination, {'o', 'l', 'd'});
        auto exported = store->export_file(file.id, destination.string());
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error().message(), "the blob does not hold the whole file");
        EXPECT_EQ(read_bytes(destination), (std::vector<std::uint8_t>{'o', 'l', 'd'}));
        EXPECT_EQ(entries(destination.parent_path()), std::vector<std::string>{"big.bin"});
        const auto names = listed_names();
        auto copied = store->copy(file.id);
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error().message(), "the blob does not hold the whole file");
        // The failed copy added no file, not even a shorter one under a new name.
        EXPECT_EQ(listed_names(), names);
    }

    // Such a blob cannot come in through the store: a fetched blob is verified against its
    // hash before it becomes complete.
    TempDir elsewhere;
    auto blobs = *BlobStore::open(elsewhere.path());
    auto partial = *blobs.begin_partial(file.id);
    // Passes only the first frame, which is well-formed in itself. The hash covers the whole
    // stream, so commit refuses it and the blob does not become complete.
    ASSERT_TRUE(partial.write({sealed.data(), first_frame}));
    auto committed = partial.commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error().message(), "the blob does not match its hash");
    EXPECT_FALSE(*blobs.is_complete(file.id));
}

// Temporaries that a process left when it died are removed when the store next opens; those
// a live operation holds (locked) stay, and so does the data kept for resumed fetches.
TEST_F(StoreTest, OpeningRemovesLeftTemporariesButNotLiveOnesOrPartialBlobs) {
    const auto file = import("kept.txt", pattern_bytes(10, 1));
    const fs::path record_dir = group() / "metadata" / file.id.text();
    const fs::path exports = dir.path() / "exports";
    // This file lies outside the group's directory, where opening the store would not look by
    // itself. It is found through the note written below, whose name carries the same hex digits
    // and whose text is this path.
    const fs::path part = exports / ".report.pdf.0123456789abcdef.part";
    write_bytes(part, {1, 2, 3});
    const std::vector<fs::path> left = {
        group() / "importing" / "00112233445566aa",
        group() / "blobs" / "tmp" / "00112233445566bb",
        record_dir / ".x.meta.123-4.tmp",
    };
    // The same places and the same form of names as in the list above, so that the lock is the
    // only thing that sets them apart.
    const std::vector<fs::path> live = {
        group() / "importing" / "00112233445566cc",
        group() / "blobs" / "tmp" / "00112233445566dd",
        record_dir / ".y.meta.123-5.tmp",
    };
    for (const auto& path : left) write_bytes(path, {1});
    // The note of an export that died, naming its ".part" file.
    testing::write_text(group() / "exporting" / "0123456789abcdef", part.string());
    // Keeps the files open until the end of the test. Closing one would release its lock, and the
    // temporary would then look abandoned.
    std::vector<File> held;
    for (const auto& path : live) {
        write_bytes(path, {1});
        held.push_back(*File::open(path, O_RDONLY));
        // A flock lock belongs to the open file and not to the process, so it also holds against
        // another open in this same process. That is what lets one test play both the live
        // operation and the store being opened.
        ASSERT_EQ(::flock(held.back().fd(), LOCK_EX | LOCK_NB), 0);
    }
    const fs::path partial = store->blobs().partial_path(file.id);
    write_bytes(partial, {1, 2});
    // The name does not have the form of a temporary, sixteen hex digits, so the clean-up must
    // leave the file alone even though it is unlocked.
    const fs::path users = group() / "importing" / "not-ours.txt";
    write_bytes(users, {1});

    // The fixture's store is still open on the same root, so opening must work beside another user
    // of the directory, which is why live temporaries matter.
    auto reopened = SkivStore::open(dir.path() / "root", testing::group_id(1), 1,
                                    testing::master_key(1), testing::device_key(1));
    ASSERT_TRUE(reopened) << reopened.error().message();
    for (const auto& path : left) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_FALSE(fs::exists(part));
    // The note goes together with the part file it names.
    EXPECT_TRUE(entries(group() / "exporting").empty());
    for (const auto& path : live) EXPECT_TRUE(fs::exists(path)) << path;
    // A partial blob has no lock either, but it is kept on purpose so that a fetch can go on from
    // it.
    EXPECT_TRUE(fs::exists(partial));
    EXPECT_TRUE(fs::exists(users));
    EXPECT_EQ(reopened->files()->size(), 1u);
}

}  // namespace
}  // namespace skiv::vault
