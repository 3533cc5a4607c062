// The blob wire over an in-memory stream, on both sides. First byte even: the rest is a
// request to a provider holding one blob (an all-zero hash names that blob). Odd: a fetch of
// that blob, declared as a file of the next 8 bytes' size, reads the rest as the provider's
// answer (next byte: the piece size of its reads); it completes only with the exact blob.
#include <stdlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "fuzz_support.hpp"
#include "sync/protocol/blob_wire.hpp"
#include "vault/blob_store.hpp"

namespace {

using namespace skiv;
namespace fs = std::filesystem;

// The blob: the sealed size of a 100-byte file, so a scripted answer can deliver it whole.
std::vector<std::uint8_t> blob_content() {
    std::vector<std::uint8_t> bytes(120);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
}

struct Stores {
    fs::path root;
    vault::BlobStore provider;
    vault::BlobStore fetcher;
    keys::FileId id;
};

Stores& stores() {
    static Stores* made = [] {
        char pattern[] = "/tmp/skiv-fuzz-blobs-XXXXXX";
        const char* dir = ::mkdtemp(pattern);
        fuzz::require(dir != nullptr, "a scratch directory");
        const fs::path root = dir;
        auto provider = vault::BlobStore::open(root / "provider");
        auto fetcher = vault::BlobStore::open(root / "fetcher");
        fuzz::require(provider && fetcher, "the blob stores open");
        const auto content = blob_content();
        const fs::path file = root / "content";
        {
            std::FILE* out = std::fopen(file.c_str(), "wb");
            fuzz::require(out != nullptr, "the content file");
            std::fwrite(content.data(), 1, content.size(), out);
            std::fclose(out);
        }
        auto id = provider->add_file(file);
        fuzz::require(static_cast<bool>(id), "the blob is added");
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(stores().root, ignored);
        });
        return new Stores{root, std::move(*provider), std::move(*fetcher), *id};
    }();
    return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Stores& s = stores();
    fuzz::Input input(data, size);
    if ((input.byte() & 1) == 0) {
        std::vector<std::uint8_t> request(input.rest().begin(), input.rest().end());
        if (request.size() >= 32 &&
            std::all_of(request.begin(), request.begin() + 32, [](auto b) { return b == 0; }))
            std::copy(s.id.bytes().begin(), s.id.bytes().end(), request.begin());
        fuzz::ScriptedStream stream(request, request.size());
        (void)fuzz::run(sync::protocol::serve_blob_request(stream, s.provider));
        return 0;
    }
    const std::uint64_t declared = input.u64();
    const std::size_t step = input.byte();
    fuzz::ScriptedStream stream(input.rest(), step);
    auto fetched = fuzz::run(sync::protocol::fetch_blob(stream, s.fetcher, s.id, declared));
    const fs::path complete = s.fetcher.complete_path(s.id);
    if (fetched) {
        std::error_code code;
        fuzz::require(fs::file_size(complete, code) == blob_content().size() && !code,
                      "a completed fetch holds exactly the blob");
    }
    // Every run starts from an empty fetcher.
    std::error_code ignored;
    fs::remove(complete, ignored);
    fs::remove(s.fetcher.partial_path(s.id), ignored);
    return 0;
}
