// Crash safety: a child process runs one store operation (import, export, replace, adopt) or
// the creation of the endpoint key and is killed with SIGKILL at one of its named steps. After
// each kill the vault is opened again: whatever had been done before is intact, nothing half
// written is listed as available, no temporary is left once the store has opened, and the
// operation can be run again to its end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "sync/session.hpp"
#include "vault/adopt.hpp"
#include "vault/store.hpp"
#include "vault_fixture.hpp"

namespace skiv::vault {
namespace {

namespace fs = std::filesystem;
using testing::entries;
using testing::pattern_bytes;
using testing::read_bytes;
using testing::temporaries;
using testing::TempDir;
using testing::write_bytes;

// The step at which the child kills itself, and how many times it must be reached first.
std::string kill_step;
int kill_after = 1;

void kill_at_step(std::string_view name) {
    if (name == kill_step && --kill_after == 0) ::raise(SIGKILL);
}

// Runs `work` in a child process that dies at the `occurrence`-th time it reaches `step`.
// Answers true when it died there; false when it ended on its own (the step was not reached).
bool killed_at(const std::string& step, int occurrence, const std::function<void()>& work) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        kill_step = step;
        kill_after = occurrence;
        set_step_hook(kill_at_step);
        work();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

struct Kill {
    std::string step;
    int occurrence;
};

// The record index agrees with the record files (defined below).
void expect_index_agrees(const SkivStore& store);

class Crash : public ::testing::Test {
protected:
    SkivStore open(std::uint8_t key = 1, std::uint64_t epoch = 1,
                   keys::GroupId group = testing::group_id(1)) {
        auto store = SkivStore::open(root(), group, epoch, testing::master_key(key),
                                     testing::device_key(1));
        EXPECT_TRUE(store) << store.error().message();
        return std::move(*store);
    }
    fs::path root() const { return dir.path() / "root"; }
    fs::path source(const std::string& name, std::size_t size, std::uint8_t seed) {
        const auto path = dir.path() / "in" / name;
        write_bytes(path, pattern_bytes(size, seed));
        return path;
    }
    // name -> content of every listed file; each must be available and export whole.
    std::map<std::string, std::vector<std::uint8_t>> contents(const SkivStore& store) {
        std::map<std::string, std::vector<std::uint8_t>> out;
        auto files = store.files();
        EXPECT_TRUE(files) << files.error().message();
        for (const auto& file : *files) {
            EXPECT_TRUE(file.available) << file.metadata.name.text();
            const auto path = dir.path() / "check" / file.metadata.id.text();
            auto exported = store.export_file(file.metadata.id, path.string());
            EXPECT_TRUE(exported) << exported.error().message();
            out[file.metadata.name.text()] = read_bytes(path);
        }
        return out;
    }

    // `insert_all(records)` in a child killed at each step of `kills`, on an empty store each
    // time: the records placed before the kill (the number beside the step) are there and
    // listed, nothing else is, no temporary is left, and the next `insert_all` completes.
    void expect_kills_keep_placed_records(const std::vector<Sealed>& records,
                                          const std::vector<std::pair<Kill, std::size_t>>& kills) {
        for (const auto& [kill, kept] : kills) {
            SCOPED_TRACE(kill.step + " #" + std::to_string(kill.occurrence));
            fs::remove_all(root());
            (void)open();
            ASSERT_TRUE(
                killed_at(kill.step, kill.occurrence, [&] { (void)open().insert_all(records); }));
            const auto store = open();
            EXPECT_EQ(temporaries(root()), std::vector<std::string>{});
            expect_index_agrees(store);
            EXPECT_EQ(store.record_digests()->size(), kept);
            ASSERT_EQ(*store.insert_all(records), records.size() - kept);
            EXPECT_EQ(store.files()->size(), records.size());
            expect_index_agrees(store);
        }
    }

    TempDir dir;
};

const std::vector<Kill> kImportKills = {
    {"seal.frame.written", 1},  // on the writing thread, mid-stream
    {"import.sealed", 1},   {"import.stored", 1},  {"index.journaled", 1}, {"record.written", 1},
    {"record.renamed", 1},  {"import.sealed", 2},  {"index.journaled", 2}, {"record.written", 2},
    {"record.renamed", 2},
};

// The record index agrees with the record files: same listing, same digests.
void expect_index_agrees(const SkivStore& store) {
    auto files = store.files();
    auto reference = files_from_record_files(store.group_directory(), store.keys(), store.blobs());
    ASSERT_TRUE(files && reference);
    // Files of one name and second may come in either order.
    const auto by_id = [](std::vector<ListedFile> listed) {
        std::map<std::string, FileMetadata> out;
        for (auto& file : listed) out.emplace(file.metadata.id.text(), file.metadata);
        return out;
    };
    EXPECT_EQ(by_id(*files), by_id(*reference));
    auto paths = *record_files(store.metadata_directory());
    EXPECT_EQ(store.record_digests()->size(), paths.size());
}

TEST_F(Crash, ImportKilledAtAnyStepKeepsWhatWasDoneAndLeavesNoTemporary) {
    const auto first = source("first.bin", 1024 * 1024 + 3, 1);
    const auto second = source("second.txt", 10, 2);
    for (const auto& kill : kImportKills) {
        SCOPED_TRACE(kill.step + " #" + std::to_string(kill.occurrence));
        fs::remove_all(root());
        (void)open();
        ASSERT_TRUE(killed_at(kill.step, kill.occurrence, [&] {
            (void)open().import_files({first.string(), second.string()});
        }));
        const auto store = open();
        EXPECT_EQ(temporaries(root()), std::vector<std::string>{});
        // A record renamed into place before the kill is listed although the index in memory
        // never heard of it: its journal entry came first.
        expect_index_agrees(store);
        const auto listed = contents(store);
        // The first file is there whole once its record was renamed into place.
        for (const auto& [name, bytes] : listed)
            EXPECT_EQ(bytes, read_bytes(dir.path() / "in" / name)) << name;
        if (kill.occurrence == 2) {
            EXPECT_EQ(listed.count("first.bin"), 1u);
        }
        // The import runs to its end on the next try.
        ASSERT_TRUE(store.import_files({first.string(), second.string()}));
        EXPECT_EQ(contents(store).size(), 2u);
        expect_index_agrees(store);
    }
}

// A snapshot of the record index written when a store opens (here after the index was lost),
// killed at each step: the next store lists the same files, and its index, saved or not,
// keeps every record written afterwards.
TEST_F(Crash, RecordIndexSaveKilledAtAnyStepLosesNothing) {
    const auto first = source("first.txt", 10, 1);
    const auto second = source("second.txt", 20, 2);
    for (const auto& kill : std::vector<Kill>{{"index.written", 1},
                                              {"index.saved", 1},
                                              {"index.journal", 1}}) {
        SCOPED_TRACE(kill.step);
        fs::remove_all(root());
        ASSERT_TRUE(open().import_files({first.string()}));
        const auto before = contents(open());
        fs::remove_all(root() / "groups" / testing::group_id(1).text() / "index");
        ASSERT_TRUE(killed_at(kill.step, kill.occurrence, [&] { (void)open(); }));
        {
            const auto store = open();
            EXPECT_EQ(temporaries(root()), std::vector<std::string>{});
            EXPECT_EQ(contents(store), before);
            ASSERT_TRUE(store.import_files({second.string()}));
        }
        const auto store = open();
        EXPECT_EQ(store.index().last_load(), RecordIndex::Load::Trusted);
        EXPECT_EQ(contents(store).size(), 2u);
        expect_index_agrees(store);
    }
}

// Records received in one batch (their flushes taken together), killed at each step of it:
// the records renamed into place before the kill are there and listed, nothing else is, no
// temporary is left, and the batch completes on the next try.
TEST_F(Crash, ReceivedBatchKilledAtAnyStepKeepsTheRecordsInPlace) {
    std::vector<Sealed> records;
    {
        auto peer = *SkivStore::open(dir.path() / "peer", testing::group_id(1), 1,
                                     testing::master_key(1), testing::device_key(2));
        // Enough records to be flushed together.
        for (std::uint8_t i = 0; i < kFlushTogetherAt; ++i)
            ASSERT_TRUE(peer.import_files({source("r" + std::to_string(i), 10, i).string()}));
        records = *peer.records();
    }
    const int last = static_cast<int>(kFlushTogetherAt);
    const std::vector<std::pair<Kill, std::size_t>> kills = {
        {{"index.journaled", 3}, 0}, {{"record.written", 1}, 0}, {{"record.written", last}, 0},
        {{"record.renamed", 1}, 1},  {{"record.renamed", last - 1}, kFlushTogetherAt - 1},
    };
    expect_kills_keep_placed_records(records, kills);
}

// Records received beyond one flush group go through in a pipeline (the next group's
// temporaries are written while the previous group's flush runs, then that group is renamed):
// killed in the second group, the records renamed before the kill are there and nothing else is.
TEST_F(Crash, ReceivedRecordsKilledInALaterGroupKeepTheRecordsInPlace) {
    const std::size_t group = record_group_size();
    std::vector<Sealed> records;
    {
        auto peer = *SkivStore::open(dir.path() / "peer", testing::group_id(1), 1,
                                     testing::master_key(1), testing::device_key(2));
        ASSERT_TRUE(peer.import_files({source("seed", 10, 1).string()}));
        FileMetadata metadata = peer.files()->front().metadata;
        for (std::size_t i = 0; i < group + 5; ++i) {
            std::array<std::uint8_t, 32> id{};
            id[0] = static_cast<std::uint8_t>(i >> 8);
            id[1] = static_cast<std::uint8_t>(i);
            metadata.id = keys::FileId::from_bytes(id);
            records.push_back(*peer.keys().seal_metadata(1, metadata));
        }
    }
    const int first = static_cast<int>(group);
    const std::vector<std::pair<Kill, std::size_t>> kills = {
        // The second group's temporaries are written before the first group is renamed.
        {{"record.written", first + 2}, 0},
        {{"record.renamed", first}, group},
        {{"record.renamed", first + 1}, group + 1},
        {{"record.renamed", first + 5}, group + 5},
    };
    expect_kills_keep_placed_records(records, kills);
}

TEST_F(Crash, ExportKilledAtAnyStepLeavesTheOldOrTheWholeNewFile) {
    const auto content = pattern_bytes(2 * 1024 * 1024 + 9, 3);
    const auto file = [&] {
        auto store = open();
        write_bytes(dir.path() / "in" / "doc.bin", content);
        return store.import_files({(dir.path() / "in" / "doc.bin").string()})->front();
    }();
    const auto destination = dir.path() / "user" / "doc.bin";
    const std::vector<std::uint8_t> old_content = {'o', 'l', 'd'};
    for (const auto& kill : std::vector<Kill>{{"export.written", 1}, {"export.renamed", 1}}) {
        SCOPED_TRACE(kill.step);
        write_bytes(destination, old_content);
        ASSERT_TRUE(killed_at(kill.step, kill.occurrence, [&] {
            (void)open().export_file(file.id, destination.string());
        }));
        const auto after = read_bytes(destination);
        EXPECT_TRUE(after == content || after == old_content);
        const auto store = open();
        // The ".part" beside the user's file is gone once the store has opened again.
        EXPECT_EQ(entries(destination.parent_path()), std::vector<std::string>{"doc.bin"});
        EXPECT_EQ(temporaries(root()), std::vector<std::string>{});
        ASSERT_TRUE(store.export_file(file.id, destination.string()));
        EXPECT_EQ(read_bytes(destination), content);
    }
}

TEST_F(Crash, ReplaceKilledAtAnyStepLeavesTheOldOrTheNewFileWhole) {
    const auto old_source = source("report.txt", 100, 4);
    const auto new_source = source("new-report.txt", 200, 5);
    for (const auto& kill : std::vector<Kill>{{"import.sealed", 1},
                                              {"record.renamed", 1},
                                              {"record.written", 2},
                                              {"record.renamed", 2}}) {
        SCOPED_TRACE(kill.step + " #" + std::to_string(kill.occurrence));
        fs::remove_all(root());
        const auto old_file = open().import_files({old_source.string()})->front();
        ASSERT_TRUE(killed_at(kill.step, kill.occurrence, [&] {
            (void)open().replace(old_file.id, new_source.string());
        }));
        const auto store = open();
        EXPECT_EQ(temporaries(root()), std::vector<std::string>{});
        // Both files may be listed for a moment (the tombstone was not written yet); each is
        // whole and the name is the old one.
        auto files = *store.files();
        ASSERT_FALSE(files.empty());
        for (const auto& listed : files) EXPECT_EQ(listed.metadata.name.text(), "report.txt");
        const auto listed = contents(store);
        EXPECT_TRUE(listed.at("report.txt") == read_bytes(old_source) ||
                    listed.at("report.txt") == read_bytes(new_source));
    }
}

TEST_F(Crash, AdoptKilledAtAnyStepCompletesWhenRunAgain) {
    const auto group_a = testing::group_id(1), group_b = testing::group_id(2);
    for (const auto& kill : std::vector<Kill>{{"record.written", 1},
                                              {"record.renamed", 1},
                                              {"record.written", 2}}) {
        SCOPED_TRACE(kill.step + " #" + std::to_string(kill.occurrence));
        fs::remove_all(root());
        {
            auto store = open();
            ASSERT_TRUE(store.import_files({source("a.txt", 5, 6).string(),
                                            source("b.txt", 6, 7).string()}));
        }
        const auto before = contents(open());
        const auto rekey = [&] {
            return adopt(root(), group_a, group_b, 2, testing::master_key(1),
                         testing::master_key(2));
        };
        ASSERT_TRUE(killed_at(kill.step, kill.occurrence, [&] { (void)rekey(); }));
        EXPECT_FALSE(fs::exists(root() / "groups" / group_a.text()));
        ASSERT_TRUE(rekey());
        const auto store = open(2, 2, group_b);
        EXPECT_EQ(temporaries(root()), std::vector<std::string>{});
        EXPECT_EQ(contents(store), before);
    }
}

TEST_F(Crash, EndpointKeyCreationKilledAtAnyStepLeavesNoShortKeyFile) {
    for (const auto& kill : std::vector<Kill>{{"endpoint-key.written", 1},
                                              {"endpoint-key.linked", 1}}) {
        SCOPED_TRACE(kill.step);
        fs::remove_all(root());
        fs::create_directories(root());
        ASSERT_TRUE(killed_at(kill.step, kill.occurrence,
                              [&] { (void)sync::load_endpoint_key(root()); }));
        auto key = sync::load_endpoint_key(root());
        ASSERT_TRUE(key) << key.error().message();
        EXPECT_EQ(fs::file_size(root() / "endpoint.key"), 32u);
        EXPECT_EQ(entries(root()), std::vector<std::string>{"endpoint.key"});
        EXPECT_EQ(*sync::load_endpoint_key(root()), *key);
    }
}

}  // namespace
}  // namespace skiv::vault
