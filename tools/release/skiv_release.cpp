// skiv-release: makes a signed release of the application that a static HTTP server can publish.
//
//   skiv-release keygen --secret-key FILE [--public-key FILE]
//   skiv-release package --app Skiv.app --out ARCHIVE.zip
//   skiv-release sign --secret-key FILE --archive ARCHIVE.zip
//   skiv-release manifest --archive ARCHIVE.zip --version V --url URL --signature SIG --out FILE
//   skiv-release release --app Skiv.app --secret-key FILE --base-url URL --out DIR
//
// Keys are libsodium Ed25519 keys: the secret key file holds the 64-byte secret key as standard
// base64 (the form of the development key that a build without SKIV_UPDATE_PUBLIC_KEY
// generates); the public key is 44 characters of standard base64, the value of
// SKIV_UPDATE_PUBLIC_KEY. A signature is the detached Ed25519 signature of the whole archive
// file, 64 bytes as base64url without padding. The archive is a ZIP holding the bundle under
// the name of its executable followed by ".app" (skiv.app), which is where the application
// looks for it after unpacking. `release` writes <DIR>/macos/arm64/Skiv.app.zip and
// <DIR>/macos/latest.json, the manifest {version, url, length, signature_b64}.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <plist/plist.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// Both keys are relative paths with forward slashes. release joins them to the output directory,
// and joins the archive key to the base URL as well, so the published tree must keep this layout.
constexpr const char* kArchiveKey = "macos/arm64/Skiv.app.zip";
constexpr const char* kManifestKey = "macos/latest.json";

// Ends the process with status 1. std::exit does not unwind the stack, so destructors of live
// locals do not run; read_secret_key therefore wipes its text before it reports a bad key.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "skiv-release: %s\n", message.c_str());
    std::exit(1);
}

using Options = std::map<std::string, std::string>;

// Reads strict pairs from index first on: "--app Skiv.app" becomes app = Skiv.app. A name without
// a value is fatal, a repeated option keeps its last value, and unknown names are stored without
// complaint.
Options parse_options(int argc, char** argv, int first) {
    Options options;
    for (int i = first; i < argc; i += 2) {
        const std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) die("expected --option value pairs, got " + name);
        options[name.substr(2)] = argv[i + 1];
    }
    return options;
}

// An empty value counts as missing. The reference points into options, so it lasts only as long as
// that map.
const std::string& need(const Options& options, const std::string& name) {
    auto it = options.find(name);
    if (it == options.end() || it->second.empty()) die("missing --" + name);
    return it->second;
}

std::string encode(const unsigned char* bytes, std::size_t size, int variant) {
    // The macro's length includes the terminating NUL: 32 bytes in the padded variant need 45, of
    // which 44 are text. The resize below cuts the NUL off again.
    std::string out(sodium_base64_ENCODED_LEN(size, variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Writes beside `path` and renames, so that a server never serves a half-written file.
void write_file_atomically(const fs::path& path, const std::string& data) {
    std::error_code ec;
    // The error is ignored on purpose of flow: a bare file name has an empty parent, which cannot
    // be created and need not be. A directory that is really missing shows up when the temporary
    // file is opened.
    fs::create_directories(path.parent_path(), ec);
    // The temporary file sits in the same directory, hence normally on the same file system, which
    // rename needs to replace the target in one step.
    const fs::path temp = path.string() + ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << data;
        if (!out) die("cannot write " + temp.string());
    }
    fs::rename(temp, path, ec);
    if (ec) die("cannot move " + temp.string() + " to " + path.string() + ": " + ec.message());
}

// A secret key must never land in a source tree, where it could be committed.
std::optional<fs::path> enclosing_repository(const fs::path& file) {
    std::error_code ec;
    // weakly_canonical resolves links and accepts a file that does not exist yet, so a linked
    // directory leading into a repository is still recognised. The walk starts at the file's
    // directory and goes up.
    for (fs::path dir = fs::weakly_canonical(file, ec).parent_path(); !dir.empty(); dir = dir.parent_path()) {
        // Mere existence is tested, because .git is a directory in a plain clone but a file in a
        // worktree or submodule.
        if (fs::exists(dir / ".git", ec)) return dir;
        // The parent of the root is the root itself, so without this break the loop would not end.
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

// Holds the secret key for one scope and wipes it on leaving. Pass it by reference, as
// read_secret_key does, since a copy would spread the bytes further.
struct SecretKey {
    unsigned char bytes[crypto_sign_SECRETKEYBYTES];
    ~SecretKey() { sodium_memzero(bytes, sizeof bytes); }
};

void read_secret_key(const fs::path& path, SecretKey& key) {
    std::string text = read_file(path);
    // Whitespace goes first because keygen ends the file with a newline, which the decoder would
    // reject as it is given no characters to ignore.
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
               text.end());
    // The decoded size has to be compared as well: shorter base64 text decodes without error but
    // would leave part of the key unset.
    std::size_t size = 0;
    const bool ok = sodium_base642bin(key.bytes, sizeof key.bytes, text.data(), text.size(), nullptr, &size, nullptr,
                                      sodium_base64_VARIANT_ORIGINAL) == 0 &&
                    size == sizeof key.bytes;
    sodium_memzero(text.data(), text.size());
    if (!ok) die(path.string() + " does not hold a 64-byte secret key in standard base64");
}

int keygen(const Options& options) {
    const fs::path secret_path = need(options, "secret-key");
    if (auto repo = enclosing_repository(secret_path)) {
        die("refusing to write a secret key inside the repository " + repo->string() + "; keep it outside any source tree");
    }
    SecretKey secret;
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    crypto_sign_keypair(public_key, secret.bytes);
    std::string text = encode(secret.bytes, sizeof secret.bytes, sodium_base64_VARIANT_ORIGINAL) + "\n";
    // O_EXCL makes the call fail when the file exists, so an earlier key is never overwritten.
    // Mode 0600 leaves it readable and writable by its owner only.
    const int fd = ::open(secret_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd < 0) die("cannot create " + secret_path.string() + " (it must not exist yet): " + std::strerror(errno));
    ::fchmod(fd, 0600);
    // The text is written in one call, and a short write counts as failure.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    sodium_memzero(text.data(), text.size());
    // close comes first in the condition so that the descriptor is closed even after a failed
    // write; its own result can report a late write error.
    if (::close(fd) != 0 || !written) die("cannot write " + secret_path.string());
    const std::string public_text = encode(public_key, sizeof public_key, sodium_base64_VARIANT_ORIGINAL);
    // The public key file is optional and may replace an older one; the key is printed either way.
    if (auto it = options.find("public-key"); it != options.end()) write_file_atomically(it->second, public_text + "\n");
    std::printf("%s\n", public_text.c_str());
    return 0;
}

// Gives an empty string when the key is absent or its value is not a string, leaving the caller to
// choose a default or refuse. The item still belongs to dict, but the string value is allocated
// for the caller and is freed here after copying.
std::string plist_text(plist_t dict, const char* key) {
    plist_t item = plist_dict_get_item(dict, key);
    if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return "";
    char* value = nullptr;
    plist_get_string_val(item, &value);
    std::string out = value ? value : "";
    std::free(value);
    return out;
}

struct Bundle {
    std::string executable;
    std::string version;  // short version "." build, as the application reports it
};

// Reads the names needed for packaging from Info.plist, and stops unless the executable it names
// is a regular file in the bundle.
Bundle read_bundle(const fs::path& app) {
    const std::string data = read_file(app / "Contents/Info.plist");
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
    if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) die(app.string() + "/Contents/Info.plist is not a dictionary");
    Bundle bundle;
    bundle.executable = plist_text(root, "CFBundleExecutable");
    std::string short_version = plist_text(root, "CFBundleShortVersionString");
    std::string build = plist_text(root, "CFBundleVersion");
    // The strings above are copies, so the tree can be freed before they are used.
    plist_free(root);
    bundle.version = (short_version.empty() ? "0.0.0" : short_version) + "." + (build.empty() ? "0" : build);
    if (bundle.executable.empty()) die(app.string() + " names no CFBundleExecutable");
    if (!fs::is_regular_file(app / "Contents/MacOS" / bundle.executable)) {
        die(app.string() + "/Contents/MacOS/" + bundle.executable + " is missing");
    }
    return bundle;
}

// Four parts of non-negative decimal integers: the versions the application compares.
bool is_version(const std::string& text) {
    int parts = 1;
    for (char c : text) {
        if (c == '.') ++parts;
        else if (c < '0' || c > '9') return false;
    }
    return parts == 4;
}

// Writes one file, directory or link under the given archive name. The order is fixed by
// libarchive: type and size are set first, then the header is written, then the data.
void add_entry(struct archive* out, const fs::path& path, const std::string& name) {
    struct stat st {};
    // lstat describes a link itself, so links inside the bundle are stored as links and not as
    // copies of their targets.
    if (::lstat(path.c_str(), &st) != 0) die("cannot read " + path.string());
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_perm(entry, st.st_mode & 07777);
    archive_entry_set_mtime(entry, st.st_mtime, 0);
    std::string data;
    if (S_ISLNK(st.st_mode)) {
        const fs::path target = fs::read_symlink(path);
        // An absolute target would point outside the bundle once it is unpacked on another
        // machine.
        if (target.is_absolute()) die("the bundle holds a link to an absolute path: " + path.string());
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, target.c_str());
        archive_entry_set_size(entry, 0);
    } else if (S_ISDIR(st.st_mode)) {
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_size(entry, 0);
    } else if (S_ISREG(st.st_mode)) {
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, st.st_size);
    } else {
        die("the bundle holds something that is neither file, directory nor link: " + path.string());
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK) die(std::string("cannot write the archive: ") + archive_error_string(out));
    if (S_ISREG(st.st_mode)) {
        std::ifstream in(path, std::ios::binary);
        std::vector<char> buffer(1 << 16);
        // The last read usually comes up short and ends the loop, but its bytes still count: a
        // file of 100000 bytes gives 65536 and then 34464. That is why gcount is used and not the
        // state of the stream.
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            const std::streamsize got = in.gcount();
            if (got > 0 && archive_write_data(out, buffer.data(), static_cast<std::size_t>(got)) != got) {
                die(std::string("cannot write the archive: ") + archive_error_string(out));
            }
        }
    }
    archive_entry_free(entry);
}

// Zips the bundle as <executable>.app, entries in name order so that the same bundle gives the
// same listing.
void package(const fs::path& app, const fs::path& archive_path) {
    const Bundle bundle = read_bundle(app);
    const std::string top = bundle.executable + ".app";
    std::vector<fs::path> paths;
    // The iterator does not descend into linked directories by default, so their contents are not
    // packed a second time.
    for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) {
        paths.push_back(it->path());
    }
    // Paths compare part by part, which also puts each directory ahead of what it holds.
    std::sort(paths.begin(), paths.end());
    std::error_code ec;
    fs::create_directories(archive_path.parent_path(), ec);
    // The archive grows under a temporary name and takes its final one only after it has been
    // closed without error.
    const fs::path temp = archive_path.string() + ".tmp";
    struct archive* out = archive_write_new();
    archive_write_set_format_zip(out);
    if (archive_write_open_filename(out, temp.c_str()) != ARCHIVE_OK) die("cannot create " + temp.string());
    // The walk does not yield the bundle directory itself, so its entry is added by hand.
    add_entry(out, app, top + "/");
    for (const fs::path& path : paths) {
        std::string name = top + "/" + fs::relative(path, app).generic_string();
        // symlink_status does not follow links, so only real directories get the trailing slash
        // and a link to a directory keeps a plain name.
        if (fs::is_directory(fs::symlink_status(path))) name += "/";
        add_entry(out, path, name);
    }
    // Closing writes the ZIP's central directory, without which the archive is incomplete, so its
    // result matters as much as that of the writes before.
    if (archive_write_close(out) != ARCHIVE_OK) die(std::string("cannot finish the archive: ") + archive_error_string(out));
    archive_write_free(out);
    fs::rename(temp, archive_path, ec);
    if (ec) die("cannot move the archive into place: " + ec.message());
}

// Signs the archive's bytes as they are on disk, read whole into memory, and returns the 64-byte
// signature as 86 characters. Any later change to the file makes the signature invalid.
std::string sign(const fs::path& secret_path, const fs::path& archive_path) {
    SecretKey secret;
    read_secret_key(secret_path, secret);
    const std::string contents = read_file(archive_path);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(contents.data()), contents.size(),
                         secret.bytes);
    // Check it against the public half before it is published.
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    // The public half is taken from the secret key itself. A key file whose two halves do not
    // belong together still decodes to 64 bytes, but fails the check below.
    crypto_sign_ed25519_sk_to_pk(public_key, secret.bytes);
    if (crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(contents.data()), contents.size(),
                                    public_key) != 0) {
        die("the signature does not verify");
    }
    return encode(signature, sizeof signature, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

// Returns the manifest text without writing it. The version is checked here too, because the
// manifest command takes it from the command line; url and signature go in as given.
std::string manifest(const std::string& version, const std::string& url, std::uintmax_t length, const std::string& signature) {
    if (!is_version(version)) die("the version " + version + " is not four dot-separated numbers");
    nlohmann::json doc = {{"version", version}, {"url", url}, {"length", length}, {"signature_b64", signature}};
    return doc.dump(2) + "\n";
}

// Runs the whole chain: read the bundle, pack it, sign the archive and publish the manifest, with
// the version taken from the bundle and not from an option.
int release(const Options& options) {
    const fs::path app = need(options, "app");
    const fs::path out = need(options, "out");
    std::string base = need(options, "base-url");
    while (!base.empty() && base.back() == '/') base.pop_back();
    const Bundle bundle = read_bundle(app);
    // Checked before packing, so that an unusable version stops the release before an archive is
    // written.
    if (!is_version(bundle.version)) die("the bundle's version " + bundle.version + " is not four dot-separated numbers");
    const fs::path archive = out / kArchiveKey;
    package(app, archive);
    // Signing comes after package has moved the archive into place, so the signature and the
    // length below describe the published file.
    const std::string signature = sign(need(options, "secret-key"), archive);
    const std::string url = base + "/" + kArchiveKey;
    // Written last, so the new manifest appears only once the archive it describes is there and
    // signed.
    write_file_atomically(out / kManifestKey, manifest(bundle.version, url, fs::file_size(archive), signature));
    std::printf("released %s: %s and %s\n", bundle.version.c_str(), archive.c_str(), (out / kManifestKey).c_str());
    return 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage:\n"
                 "  skiv-release keygen --secret-key FILE [--public-key FILE]\n"
                 "  skiv-release package --app Skiv.app --out ARCHIVE.zip\n"
                 "  skiv-release sign --secret-key FILE --archive ARCHIVE.zip\n"
                 "  skiv-release manifest --archive ARCHIVE.zip --version V --url URL --signature SIG --out FILE\n"
                 "  skiv-release release --app Skiv.app --secret-key FILE --base-url URL --out DIR\n");
}

}  // namespace

// Misuse of the command line without a known command returns 2, while failures reported through
// die end with 1.
int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    // libsodium has to be initialised before the commands make keys or signatures.
    if (sodium_init() < 0) die("libsodium could not be initialised");
    const std::string command = argv[1];
    // Options are parsed before the command is looked at, so a malformed pair is reported even
    // when the command is unknown.
    const Options options = parse_options(argc, argv, 2);
    if (command == "keygen") return keygen(options);
    if (command == "package") {
        package(need(options, "app"), need(options, "out"));
        return 0;
    }
    if (command == "sign") {
        // Only the signature goes to standard output, so a script can capture it and pass it on as
        // --signature.
        std::printf("%s\n", sign(need(options, "secret-key"), need(options, "archive")).c_str());
        return 0;
    }
    if (command == "manifest") {
        const fs::path archive = need(options, "archive");
        // The length is measured from the archive, but the signature is not checked against it
        // here.
        write_file_atomically(need(options, "out"), manifest(need(options, "version"), need(options, "url"),
                                                             fs::file_size(archive), need(options, "signature")));
        return 0;
    }
    if (command == "release") return release(options);
    usage();
    return 2;
}
