// Listing a large vault through the record index, next to the old way of reading and opening
// every record file on each listing, in one run on one vault:
//
//  - create: N record files (one per file, revision 0) written straight to "metadata" with a
//    fixed clock and one wrapped key, unflushed, so that making the vault is quick; no blobs,
//    so every file is unavailable and the listing asks the blob store about each one;
//  - open, index rebuilt: `SkivStore::open` with no "index" directory: every record file's name
//    is read, every record opened once, and the snapshot written;
//  - open, index present: `SkivStore::open` again once no store holds the index, which loads the
//    snapshot and its journal and opens the sealed winners;
//  - files(), index: `SkivStore::files()` (after the first listing, which builds the sorted
//    listing once);
//  - listing(generation held): `SkivStore::listing` with the generation of the last listing,
//    which answers "unchanged" without copying the list (what a sync pass asks for);
//  - files(), old walk: `files_from_record_files`, the listing as the store made it before it
//    had an index (walk "metadata", read and open every record, pick the winners, sort, ask
//    the blob store about each file);
//  - record_digests(), index: `SkivStore::record_digests()`; next to it the old way, every
//    record file's name read from the directories;
//  - the same for a second vault after one rename, one delete and one record received
//    (`insert`), to show that a change costs one record, not the vault.
//
// Figures are medians of several runs, warm page cache, wall clock. Everything lives in a fresh
// directory under /tmp, removed at the end.
//
// Usage: skiv-bench-listing [files] [runs]   (defaults 100000 and 5)

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "vault/record_index.hpp"
#include "vault/store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace skiv;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double seconds_of(const std::function<void()>& work) {
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) times.push_back(seconds_of(work) * 1000);
    return median(times);
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "skiv-bench-listing: %s\n", what.c_str());
    std::exit(1);
}

template <typename T>
T must(skiv::Result<T, DataError> result, const char* what) {
    if (!result) die(std::string(what) + ": " + result.error().message());
    return std::move(*result);
}

keys::MasterKey master() {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(7);
    return keys::MasterKey::from_bytes(bytes);
}

keys::GroupId group_id() {
    std::array<std::uint8_t, 16> bytes;
    bytes.fill(7);
    return keys::GroupId::from_bytes(bytes);
}

keys::DeviceKey device() {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(3);
    return keys::DeviceKey::from_bytes(bytes);
}

vault::SkivStore open_store(const fs::path& root) {
    return must(vault::SkivStore::open(root, group_id(), 1, master(), device()), "open");
}

// Writes `count` record files straight into the group's "metadata", unflushed.
void create_records(const fs::path& root, std::size_t count) {
    auto derived = vault::content_keys(master());
    if (!derived) die("keys");
    const auto keys = std::move(*derived);
    std::array<std::uint8_t, 32> key_bytes;
    key_bytes.fill(9);
    const auto wrapped = keys.wrap(vault::FileKey::from_bytes(key_bytes));
    if (!wrapped) die("wrap");
    std::array<std::uint8_t, 24> nonce_bytes;
    nonce_bytes.fill(5);
    const auto nonce = vault::FileNonce::from_bytes(nonce_bytes);
    const fs::path metadata = vault::group_directory(root, group_id()) / "metadata";
    for (std::size_t i = 0; i < count; ++i) {
        std::array<std::uint8_t, 32> id{};
        for (std::size_t b = 0; b < 8; ++b) id[b] = static_cast<std::uint8_t>(i >> (8 * b));
        id[31] = 1;
        vault::FileMetadata file{keys::FileId::from_bytes(id),
                                 *keys::FileName::parse("photo-" + std::to_string(i) + ".jpg"),
                                 1000 + i,
                                 *wrapped,
                                 nonce,
                                 1'700'000'000 + i / 16,
                                 device(),
                                 0,
                                 false};
        const auto sealed = keys.seal_metadata(1, file);
        if (!sealed) die("seal");
        const fs::path directory = metadata / file.id.text();
        fs::create_directories(directory);
        std::ofstream out(directory / (sealed->digest() + ".meta"), std::ios::binary);
        out << sealed->json();
        if (!out) die("write record");
    }
}

// The digests of every record file from the directory names: what `record_digests` did
// before the index.
std::size_t digests_by_walk(const fs::path& metadata) {
    auto paths = must(vault::record_files(metadata), "record files");
    std::vector<vault::RecordDigest> digests;
    for (const auto& path : paths)
        if (auto digest = vault::digest_of_text(path.stem().string())) digests.push_back(*digest);
    std::sort(digests.begin(), digests.end());
    return digests.size();
}

long peak_rss_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string pattern = (fs::temp_directory_path() / "skiv-bench-listing-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) die("mkdtemp");
    const fs::path root = pattern;
    const fs::path group = vault::group_directory(root, group_id());

    std::printf("vault of %zu files (one record each, no blobs here), medians of %d runs\n\n",
                count, runs);
    (void)open_store(root);  // the directories
    const double create = seconds_of([&] { create_records(root, count); });
    std::printf("%-44s %10.0f ms\n", "create record files (unflushed)", create * 1000);

    fs::remove_all(group / "index");
    const double rebuilt = seconds_of([&] { (void)open_store(root); });
    std::vector<double> present_times;
    for (int i = 0; i < runs; ++i)
        present_times.push_back(seconds_of([&] { (void)open_store(root); }) * 1000);
    std::printf("%-44s %10.0f ms\n", "open, index rebuilt from the record files", rebuilt * 1000);
    std::printf("%-44s %10.1f ms\n", "open, index present", median(present_times));

    const auto store = open_store(root);
    const auto first = seconds_of([&] {
        if (must(store.files(), "files").size() != count) die("the listing misses files");
    });
    const double indexed = median_ms(runs, [&] { (void)must(store.files(), "files"); });
    const double walked = median_ms(std::min(runs, 3), [&] {
        auto listed = must(vault::files_from_record_files(group, store.keys(), store.blobs()),
                           "walk");
        if (listed.size() != count) die("the walk misses files");
    });
    std::printf("\n%-44s %10.1f ms\n", "files(), first after open", first * 1000);
    std::printf("%-44s %10.1f ms\n", "files(), index", indexed);
    const std::string held = must(store.listing(""), "listing").generation;
    const double unchanged = median_ms(runs, [&] {
        if (must(store.listing(held), "listing").files) die("the listing changed");
    });
    std::printf("%-44s %10.2f ms\n", "listing(generation held), unchanged", unchanged);
    std::printf("%-44s %10.1f ms   (%.0fx)\n", "files(), old walk-and-open", walked,
                walked / indexed);

    const double digests = median_ms(runs, [&] {
        if (must(store.record_digests(), "digests").size() != count) die("digests");
    });
    const double digests_walk = median_ms(std::min(runs, 3), [&] {
        if (digests_by_walk(group / "metadata") != count) die("walked digests");
    });
    std::printf("\n%-44s %10.2f ms\n", "record_digests(), index", digests);
    std::printf("%-44s %10.1f ms   (%.0fx)\n", "record_digests(), old walk of the names",
                digests_walk, digests_walk / digests);

    // A change costs one record: rename, delete, insert, then list again.
    const auto listed = must(store.files(), "files");
    const double change = seconds_of([&] {
        (void)must(store.rename(listed[0].metadata.id, *keys::FileName::parse("renamed.jpg")),
                   "rename");
        (void)must(store.delete_file(listed[1].metadata.id), "delete");
    });
    const double relist = seconds_of([&] { (void)must(store.files(), "files"); });
    std::printf("\n%-44s %10.1f ms\n", "rename + delete (two records, flushed)", change * 1000);
    std::printf("%-44s %10.1f ms\n", "files() after the change", relist * 1000);
    std::printf("\npeak resident memory %ld MiB\n", peak_rss_mib());

    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
