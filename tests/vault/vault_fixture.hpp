// Helpers of the vault tests: a temporary directory, whole-file reading and writing, and fixed
// keys and identifiers.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "vault/io.hpp"
#include "vault/record.hpp"

namespace skiv::vault::testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "skiv-vault-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Every temporary a store or the endpoint key can leave, anywhere under `root`: record
// temporaries, export ".part" files, and the files of "importing", the blob store's "tmp" and
// "exporting". The blob store's "partial" data is not a temporary: a later fetch resumes it.
inline std::vector<std::string> temporaries(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto name = entry.path().filename().string();
        const auto parent = entry.path().parent_path().filename().string();
        if (is_record_temporary(name) || name.ends_with(".part") ||
            ((parent == "importing" || parent == "tmp" || parent == "exporting") &&
             entry.is_regular_file()))
            found.push_back(fs::relative(entry.path(), root).string());
    }
    return found;
}

inline std::vector<std::uint8_t> pattern_bytes(std::size_t size, std::uint8_t seed = 1) {
    std::vector<std::uint8_t> out(size);
    std::uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : out) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return out;
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& path, const std::string& text) {
    write_bytes(path, std::vector<std::uint8_t>(text.begin(), text.end()));
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::string read_text(const fs::path& path) {
    const auto bytes = read_bytes(path);
    return {bytes.begin(), bytes.end()};
}

inline keys::MasterKey master_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return keys::MasterKey::from_bytes(bytes);
}

inline keys::GroupId group_id(std::uint8_t fill) {
    std::array<std::uint8_t, 16> bytes;
    bytes.fill(fill);
    return keys::GroupId::from_bytes(bytes);
}

inline keys::DeviceKey device_key(std::uint8_t fill) {
    std::array<std::uint8_t, 32> bytes;
    bytes.fill(fill);
    return keys::DeviceKey::from_bytes(bytes);
}

// The names of the entries of a directory (empty when it does not exist).
inline std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    std::error_code code;
    for (fs::directory_iterator it(directory, code), end; !code && it != end; it.increment(code))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// In-memory byte streams; the source hands out at most `step` bytes per read, so that
// callers must cope with short reads.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(std::vector<std::uint8_t> bytes, std::size_t step = 65536)
        : bytes_(std::move(bytes)), step_(step) {}
    Result<std::size_t, DataError> read(std::span<std::uint8_t> buffer) override {
        const std::size_t n = std::min({buffer.size(), bytes_.size() - at_, step_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), n, buffer.begin());
        at_ += n;
        return n;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t step_;
    std::size_t at_ = 0;
};

class MemorySink : public ByteSink {
public:
    Result<void, DataError> write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return {};
    }
    std::vector<std::uint8_t> bytes_;
};

}  // namespace skiv::vault::testing
