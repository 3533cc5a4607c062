// The update file operations on real files, processes and a loopback HTTP server.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>

#include "held_server.hpp"
#include "shell_fixture.hpp"
#include "update_files.hpp"

namespace skiv::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Creates the parent directories and replaces any earlier content. The stream is a temporary, so
// the file is closed when the statement ends.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The defaults let a test write a plain file as just a path and its data.
struct Entry {
    std::string path;
    std::string data;             // file content, or the link target for links
    mode_t type = AE_IFREG;
    int perm = 0644;
};

// Writes a ZIP archive with the given entries.
void make_zip(const fs::path& zip, const std::vector<Entry>& entries) {
    // The assertion below ends only this helper, not the calling test. It is also why the helper
    // returns void, which ASSERT macros require.
    struct archive* a = archive_write_new();
    archive_write_set_format_zip(a);
    ASSERT_EQ(archive_write_open_filename(a, zip.c_str()), ARCHIVE_OK);
    for (const Entry& e : entries) {
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type);
        archive_entry_set_perm(entry, e.perm);
        if (e.type == AE_IFLNK) {
            // A link carries its target in the header, so its size is 0 and no data follows.
            archive_entry_set_symlink(entry, e.data.c_str());
            archive_entry_set_size(entry, 0);
        } else if (e.type == AE_IFREG) {
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        }
        // The header has to be written before the data and must already state the size.
        archive_write_header(a, entry);
        if (e.type == AE_IFREG) archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
}

TEST(UpdateUnzip, KeepsPermissionsAndLinksInside) {
    TempConfig temp;
    const fs::path root = temp.dir.path().toStdString();
    make_zip(root / "good.zip", {{"Skiv.app/", "", AE_IFDIR, 0755},
                                 {"Skiv.app/Contents/MacOS/skiv", "#!/bin/sh\n", AE_IFREG, 0755},
                                 {"Skiv.app/Contents/Info.plist", "<plist/>", AE_IFREG, 0644},
                                 {"Skiv.app/Contents/Current", "MacOS", AE_IFLNK, 0777}});
    ASSERT_TRUE(shell::unpack_zip((root / "good.zip").string(), (root / "out").string()));
    const fs::path exe = root / "out/Skiv.app/Contents/MacOS/skiv";
    EXPECT_EQ(read_file(exe), "#!/bin/sh\n");
    // The two permission checks go together: the program must keep its execute bit, and the plist
    // must not gain one.
    EXPECT_NE(fs::status(exe).permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(fs::status(root / "out/Skiv.app/Contents/Info.plist").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // `is_symlink` looks at the link itself. A copy of the target in its place would fail here.
    ASSERT_TRUE(fs::is_symlink(root / "out/Skiv.app/Contents/Current"));
    EXPECT_EQ(fs::read_symlink(root / "out/Skiv.app/Contents/Current"), "MacOS");
}

TEST(UpdateUnzip, RefusesEntriesAndLinksThatLeaveTheDestination) {
    TempConfig temp;
    const fs::path root = temp.dir.path().toStdString();
    // In "link through a link", `a/b` points to the destination root, so `c`, which reads like
    // `a`, really leads one level above the root. In "link through a later link", `c` comes first,
    // while `a/b` does not exist yet, and reads like the root itself; once `a/b` is a link to
    // "..", the same text leads two levels above. Checking each target as text, or once at
    // creation, is not enough.
    const std::vector<std::pair<const char*, std::vector<Entry>>> archives = {
        {"dot-dot path", {{"../escaped.txt", "x"}}},
        {"nested dot-dot", {{"a/../../escaped.txt", "x"}}},
        {"absolute path", {{"/tmp/skiv-escaped.txt", "x"}}},
        {"link leaving", {{"a/link", "../../escaped.txt", AE_IFLNK, 0777}}},
        {"absolute link", {{"link", "/etc/passwd", AE_IFLNK, 0777}}},
        {"write through a link", {{"dir", "..", AE_IFLNK, 0777}, {"dir/escaped.txt", "x"}}},
        // Each link stays inside on its own; through the first, the second leaves.
        {"link through a link", {{"a/b", "..", AE_IFLNK, 0777}, {"c", "a/b/..", AE_IFLNK, 0777}}},
        {"link through a later link", {{"c", "a/b/../..", AE_IFLNK, 0777}, {"a/b", "..", AE_IFLNK, 0777}}},
    };
    for (const auto& [name, entries] : archives) {
        const fs::path zip = root / (std::string(name) + ".zip");
        make_zip(zip, entries);
        const fs::path out = root / "out" / name;
        EXPECT_FALSE(shell::unpack_zip(zip.string(), out.string())) << name;
        EXPECT_FALSE(fs::exists(root / "escaped.txt")) << name;
        // Each archive unpacks into its own folder under `out`, so one step up lands here and two
        // steps up land in `root`.
        EXPECT_FALSE(fs::exists(root / "out" / "escaped.txt")) << name;
        EXPECT_FALSE(fs::exists("/tmp/skiv-escaped.txt")) << name;
        // No link that resolves outside is left behind either.
        if (fs::exists(out)) {
            // The temporary directory may itself be reached through a link, so both sides are
            // resolved before they are compared.
            const fs::path resolved_root = fs::canonical(out);
            // The iterator does not descend into linked directories by default, so links are met
            // as entries and a link to ".." causes no endless walk.
            for (const auto& entry : fs::recursive_directory_iterator(out)) {
                if (!entry.is_symlink()) continue;
                std::error_code ec;
                const fs::path resolved = fs::weakly_canonical(entry.path(), ec);
                // `rfind` with position 0 asks whether the resolved path starts with the
                // destination.
                EXPECT_TRUE(!ec && resolved.string().rfind(resolved_root.string(), 0) == 0)
                    << name << ": " << entry.path() << " -> " << resolved;
            }
        }
    }
    // A missing file and one that is no archive are answered with false as well, not with an
    // exception.
    EXPECT_FALSE(shell::unpack_zip((root / "missing.zip").string(), (root / "out2").string()));
    write_file(root / "not.zip", "this is not an archive");
    EXPECT_FALSE(shell::unpack_zip((root / "not.zip").string(), (root / "out3").string()));
}

TEST(UpdateProcesses, RunSpawnAndWait) {
    Performer p;
    // The answer is the exit code as text. For a process ended by a signal it is the signal's
    // number, 15 for SIGTERM, and -1 means that it could not be started.
    EXPECT_EQ(p.call_async("desktopUpdateRun", {{"binary", "/bin/sh"}, {"args", {"-c", "exit 3"}}}), "3");
    EXPECT_EQ(p.call_async("desktopUpdateRun", {{"binary", "/bin/sh"}, {"args", {"-c", "kill -TERM $$"}}}), "15");
    EXPECT_EQ(p.call_async("desktopUpdateRun", {{"binary", "/no/such/binary"}}), "-1");
    // What the child prints must not get into the answer.
    EXPECT_EQ(p.call_async("desktopUpdateRun", {{"binary", "/bin/sh"}, {"args", {"-c", "echo noise; exit 0"}}}), "0");

    EXPECT_EQ(p.call_async("desktopUpdateSpawn", {{"binary", "/bin/true"}}), "true");
    EXPECT_EQ(p.call_async("desktopUpdateSpawn", {{"binary", "/no/such/binary"}}), "false");

    // For POSIX calls such as `kill`, 0 and negative numbers stand for groups of processes, so
    // they are no valid process to wait for.
    EXPECT_EQ(p.call_async("desktopUpdateWaitForPid", {{"pid", 0}}), "false");
    EXPECT_EQ(p.call_async("desktopUpdateWaitForPid", {{"pid", -5}}), "false");
    std::optional<int> done = shell::start_process("/bin/true", {});
    ASSERT_TRUE(done);
    // The process has ended and been collected before the question is asked, so its absence counts
    // as success.
    shell::wait_process(*done);
    EXPECT_EQ(p.call_async("desktopUpdateWaitForPid", {{"pid", *done}}), "true");
    std::optional<int> sleeper = shell::start_process("/bin/sleep", {"0.2"});
    ASSERT_TRUE(sleeper);
    // The sleeper is a child of this very process. After its end it would stay as a zombie, whose
    // id still exists, until someone collects it; this thread does so while the capability waits.
    std::thread reaper([pid = *sleeper] { shell::wait_process(pid); });
    EXPECT_EQ(p.call_async("desktopUpdateWaitForPid", {{"pid", *sleeper}}), "true");
    reaper.join();
}

TEST(UpdateFilesOnDisk, CopyReplaceAndRemove) {
    Performer p;
    const fs::path root = p.temp.dir.path().toStdString();
    write_file(root / "new/Skiv.app/Contents/MacOS/skiv", "new");
    fs::create_symlink("MacOS", root / "new/Skiv.app/Contents/Current");
    write_file(root / "installed/Skiv.app/Contents/MacOS/skiv", "old");
    // A plain file already lies where the copy is to go. The copy must replace it by a directory.
    write_file(root / "installed/Skiv.app.update", "stale");

    EXPECT_EQ(p.call_async("desktopUpdateCopy", {{"from", (root / "new/Skiv.app").string()},
                                                 {"to", (root / "installed/Skiv.app.update").string()}}),
              "true");
    EXPECT_EQ(read_file(root / "installed/Skiv.app.update/Contents/MacOS/skiv"), "new");
    // Links are copied as links, not followed.
    EXPECT_TRUE(fs::is_symlink(root / "installed/Skiv.app.update/Contents/Current"));
    EXPECT_EQ(p.call_async("desktopUpdateCopy", {{"from", (root / "missing").string()}, {"to", (root / "x").string()}}),
              "false");

    // Stands for the remains of an interrupted replacement. They must neither block the new one
    // nor survive it.
    write_file(root / "installed/Skiv.app.old/leftover", "crash");
    EXPECT_EQ(p.call_async("desktopUpdateReplace", {{"replacement", (root / "installed/Skiv.app.update").string()},
                                                    {"installed", (root / "installed/Skiv.app").string()}}),
              "true");
    EXPECT_EQ(read_file(root / "installed/Skiv.app/Contents/MacOS/skiv"), "new");
    EXPECT_FALSE(fs::exists(root / "installed/Skiv.app.old"));
    // The replacement was moved, so its old path is empty.
    EXPECT_FALSE(fs::exists(root / "installed/Skiv.app.update"));

    write_file(root / "other/replacement/file", "r");
    // Nothing is installed at the target path, so there is nothing to replace.
    EXPECT_EQ(p.call_async("desktopUpdateReplace", {{"replacement", (root / "other/replacement").string()},
                                                    {"installed", (root / "other/missing.app").string()}}),
              "false");
    EXPECT_TRUE(fs::exists(root / "other/replacement/file")) << "the replacement stays in place";

    EXPECT_EQ(p.call_async("desktopUpdateRemove", {{"path", (root / "installed").string()}}), "true");
    EXPECT_FALSE(fs::exists(root / "installed"));
    // Removing what is already gone counts as success, so the step can be repeated.
    EXPECT_EQ(p.call_async("desktopUpdateRemove", {{"path", (root / "installed").string()}}), "true");
}

TEST(UpdateBundle, PathsAndVersions) {
    Performer p;
    const fs::path root = p.temp.dir.path().toStdString();
    // Only path functions are called on this object, so it gets no third argument and an empty
    // fourth.
    shell::UpdateFiles files("/apps/Skiv.app", "skiv", nullptr, {});
    EXPECT_EQ(files.installed_payload(), "/apps/Skiv.app");
    EXPECT_EQ(files.binary({{"bundle", "/s/Skiv.app"}}), "/s/Skiv.app/Contents/MacOS/skiv");
    // The unpacked bundle is looked for under the program's name, "skiv.app"; without a name it is
    // "app.app", as the next object shows.
    EXPECT_EQ(files.payload_bundle({{"unpacked", "/s/unpacked"}}), "/s/unpacked/skiv.app");
    shell::UpdateFiles unnamed("/apps/X.app", "", nullptr, {});
    EXPECT_EQ(unnamed.payload_bundle({{"unpacked", "/u"}}), "/u/app.app");

    // Writes a bundle's Info.plist around the given body and returns the bundle's path.
    auto plist = [&](const std::string& name, const std::string& body) {
        write_file(root / name / "Contents/Info.plist",
                   "<?xml version=\"1.0\"?><plist version=\"1.0\">" + body + "</plist>");
        return (root / name).string();
    };
    struct Case {
        std::string bundle;
        std::string answer;
    };
    const Case cases[] = {
        {plist("both", "<dict><key>CFBundleShortVersionString</key><string>1.4.0</string>"
                       "<key>CFBundleVersion</key><string>27</string></dict>"),
         R"("1.4.0.27")"},
        {plist("neither", "<dict/>"), R"("0.0.0.0")"},
        {plist("array", "<array><string>1</string></array>"), "null"},
        {(root / "missing").string(), "null"},
    };
    for (const auto& c : cases) {
        // This capability answers directly, so its payload has no id around it.
        EXPECT_EQ(p.call("desktopUpdateBundleVersion", json{{"bundle", c.bundle}}.dump()), c.answer) << c.bundle;
    }
}

TEST(UpdateDownload, SavesOnlyOkAnswers) {
    httplib::Server server;
    server.Get("/release.zip", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string(200000, 'z'), "application/zip");
    });
    server.Get("/gone.zip", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    server.set_keep_alive_max_count(1);  // no idle connection to wait for at the stop
    // The system picks a free port, so the test does not depend on a fixed one.
    const int port = server.bind_to_any_port("127.0.0.1");
    // `listen_after_bind` blocks until the server stops and so needs its own thread. No request is
    // sent before the server reports that it runs.
    std::thread thread([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();

    Performer p;
    const fs::path root = p.temp.dir.path().toStdString();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // Neither `staging` nor `deep` exists yet; the download has to create them.
    const fs::path target = root / "staging/deep/release.zip";
    EXPECT_EQ(p.call_async("desktopUpdateDownload", {{"url", base + "/release.zip"}, {"path", target.string()}}), "true");
    EXPECT_EQ(fs::file_size(target), 200000u);
    EXPECT_EQ(p.call_async("desktopUpdateDownload", {{"url", base + "/gone.zip"}, {"path", (root / "gone.zip").string()}}),
              "false");
    // An error status must not leave its body, or an empty file, at the destination.
    EXPECT_FALSE(fs::exists(root / "gone.zip"));
    EXPECT_EQ(p.call_async("desktopUpdateDownload", {{"url", "::"}, {"path", (root / "x").string()}}), "false");
    // The stop has to come before the join, because the thread returns only once the server has
    // stopped.
    server.stop();
    thread.join();
}

#ifdef SKIV_UPDATE_DEV_SECRET_KEY_FILE
// Signatures by the development key that this build verifies with; the answers come back
// through the asynchronous path like every other.
TEST(UpdateVerify, AnswersTrueOnlyForTheArchiveThatWasSigned) {
    // `sodium_init` returns 1 if the library is already initialised, so only a negative value is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    // The decoder below gets no characters to ignore, so a newline at the end of the file would
    // make it fail. White space is therefore trimmed first.
    std::string key_text = read_file(SKIV_UPDATE_DEV_SECRET_KEY_FILE);
    while (!key_text.empty() && std::isspace(static_cast<unsigned char>(key_text.back()))) key_text.pop_back();
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    std::size_t size = 0;
    ASSERT_EQ(sodium_base642bin(secret, sizeof secret, key_text.data(), key_text.size(), nullptr, &size, nullptr,
                                sodium_base64_VARIANT_ORIGINAL),
              0);
    auto b64 = [](const std::string& bytes, int variant) {
        // The length macro counts the closing NUL, which the string must not keep, so it is cut to
        // the real text after encoding.
        std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
        sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                          variant);
        out.resize(std::strlen(out.c_str()));
        return out;
    };
    // 22 bytes, one more than a multiple of three, so the standard encoding ends in "==". The last
    // case below needs this padding in order to cut it off.
    const std::string archive = "PK\x03\x04 a release archive";
    std::string signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(archive.data()), archive.size(), secret);
    // The key is needed for this one signature only and is wiped right after it.
    sodium_memzero(secret, sizeof secret);
    const std::string contents = b64(archive, sodium_base64_VARIANT_ORIGINAL);
    // The two fields use different alphabets: the contents standard Base64 with padding, the
    // signature the URL-safe form without it.
    const std::string good = b64(signature, sodium_base64_VARIANT_URLSAFE_NO_PADDING);

    Performer p;
    const struct {
        const char* name;
        std::string contents;
        std::string signature;
        const char* answer;
    } cases[] = {
        {"the signed archive", contents, good, "true"},
        {"another archive", b64(archive + "!", sodium_base64_VARIANT_ORIGINAL), good, "false"},
        {"a signature of 63 bytes", contents, b64(signature.substr(1), sodium_base64_VARIANT_URLSAFE_NO_PADDING), "false"},
        {"contents without padding", contents.substr(0, contents.find('=')), good, "false"},
    };
    // Besides a foreign archive, the cases cover malformed input: a signature one byte short of 64
    // and contents without their padding. Both must be answered with false, not with an error.
    for (const auto& c : cases) {
        EXPECT_EQ(p.call_async("verifySignature", {{"contentsBase64", c.contents}, {"signatureBase64", c.signature}}), c.answer)
            << c.name;
    }
}
#endif

// Starts an asynchronous capability without waiting for its answer.
void start(Performer& p, const std::string& name, const json& payload, std::uint64_t id) {
    // "null" means only that the request was taken. The real answer arrives later in `p.answers`
    // under this id.
    EXPECT_EQ(p.call(name, json{{"id", id}, {"payload", payload}}.dump()), "null");
}

// Directory order is unspecified, so the names are sorted. A directory that does not exist gives
// an empty list instead of an exception.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(UpdateDownload, StreamsNextToTheDestinationAndMovesIntoPlaceOnlyWhenComplete) {
    const std::string body(300000, 'n');
    HeldServer server(body, 1000);
    Performer p;
    const fs::path root = p.temp.dir.path().toStdString();
    const fs::path target = root / "staging/1.0.0.2/Skiv-1.0.0.2.app.zip";
    // An earlier file at the destination shows whether the download touches it before it is
    // complete.
    write_file(target, "the earlier download");
    // The partial archive lives beside the destination, so that the final move is a rename
    // within one file system: the system's temporary directory is not used at all (here it is
    // a plain file, where nothing can be created).
    const QByteArray tmpdir = qgetenv("TMPDIR");
    write_file(root / "not-a-directory", "");
    qputenv("TMPDIR", (root / "not-a-directory").c_str());

    start(p, "desktopUpdateDownload", {{"url", server.url("/Skiv.zip")}, {"path", target.string()}}, 31);
    // From here the transfer stands still with part of the body sent, so the checks below see a
    // stable half-way state.
    ASSERT_TRUE(spin_until([&] { return server.holding(); }));
    EXPECT_EQ(read_file(target), "the earlier download") << "the destination is untouched half-way";
    EXPECT_TRUE(p.answers.received.empty());

    server.release();
    ASSERT_TRUE(spin_until([&] { return !p.answers.received.empty(); }));
    // A variable that was not set must be unset again, not set to an empty text; `isNull` tells
    // the two apart. It is restored only after the answer, so the whole download runs with the
    // unusable directory.
    if (tmpdir.isNull()) qunsetenv("TMPDIR");
    else qputenv("TMPDIR", tmpdir);
    EXPECT_EQ(p.answers.received.back(), std::make_pair(std::uint64_t{31}, std::string("true")));
    EXPECT_EQ(read_file(target), body);
    // The finished archive is the only name left, so no partial file stays beside it.
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"Skiv-1.0.0.2.app.zip"});
}

TEST(UpdateDownload, AServerThatStallsEndsTheFetchAndTheDownloadWithNothingLeft) {
    CapturedLog log;
    // A short limit keeps the test quick, and it has to be in the configuration before the
    // performer is made.
    Performer p("", [](shell::ShellConfig& config) { config.transfer_timeout_ms = 200; });
    const fs::path root = p.temp.dir.path().toStdString();
    struct Case {
        const char* name;
        bool answer_headers;
        std::size_t before_hold;
    };
    // The first server does not even send headers; the second sends them and 5000 of 100000 bytes.
    // The time limit must end both kinds of wait.
    for (const Case& c : {Case{"silent", false, 0}, Case{"stalled mid-body", true, 5000}}) {
        HeldServer server(std::string(100000, 's'), c.before_hold, c.answer_headers);
        const fs::path target = root / c.name / "release.zip";
        EXPECT_EQ(p.call_async("desktopUpdateDownload", {{"url", server.url("/r.zip")}, {"path", target.string()}}), "false")
            << c.name;
        EXPECT_FALSE(fs::exists(target)) << c.name;
        EXPECT_TRUE(names_in(target.parent_path()).empty()) << c.name << ": the partial file is removed";
        // A text fetch from the same stalled server has to give up too, and it answers null
        // instead of false.
        EXPECT_EQ(p.call_async("fetchText", {{"url", server.url("/latest.json")}}), "null") << c.name;
    }
    // `back` on an empty vector is undefined, so the test must stop here if nothing was logged.
    ASSERT_FALSE(CapturedLog::lines().empty());
    // The last line comes from the last fetch. Only its beginning is compared, because the port
    // differs from run to run.
    EXPECT_EQ(CapturedLog::lines().back().rfind("[shell] error: fetch of http://127.0.0.1:", 0), 0u);
}

}  // namespace
}  // namespace skiv::test
