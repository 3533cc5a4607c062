// The vault and data-plane capabilities' own logic: the ticker, stale starts, key checks before
// any core call, panels that are cancelled, and the names downloads suggest.
#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThreadPool>
#include <atomic>
#include <fstream>
#include <thread>
#include <QFileDialog>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "data_plane.hpp"
#include "elements.hpp"
#include "shell_fixture.hpp"

namespace skiv::test {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

const std::string kGroup = "AAAAAAAAAAAAAAAAAAAAAA";
// Long enough to pass the minimum length that the passcode "short" fails further down.
const std::string kPassphrase = "correct horse battery";

// A watch is answered by one tick and is then used up. The second watch replaces the first, which
// gets no answer at all, and the second tick finds nothing pending, so two watches and two ticks
// leave the single answer for id 2.
TEST(Ticker, OnlyTheLatestWatchIsAnsweredAndAStopDropsIt) {
    Performer p;
    shell::DataPlane& plane = p.caps->data_plane();
    EXPECT_FALSE(plane.ticking());
    p.call("skivWatch", R"({"id":1,"payload":{}})");
    p.call("skivWatch", R"({"id":2,"payload":{}})");
    // The watch takes effect from the event loop and not within the call, so the loop is turned
    // before the ticks are made by hand.
    spin_until([&] { return plane.ticking(); });
    QCoreApplication::processEvents();
    plane.tick();
    plane.tick();
    EXPECT_EQ(p.answers.received, (std::vector<std::pair<std::uint64_t, std::string>>{{2, "true"}}));

    p.call("skivWatch", R"({"id":3,"payload":{}})");
    // Turns the loop for 30 ms so that watch 3 is really pending when the stop comes; otherwise
    // the check would not cover a dropped watch.
    spin_until([] { return false; }, 30);
    EXPECT_EQ(p.call("skivStop", "{}"), "null");
    EXPECT_FALSE(plane.ticking());
    plane.tick();
    EXPECT_EQ(p.answers.received.size(), 1u) << "a watch pending at a stop is never answered";

    // A stop is not final: the next watch starts the ticker again and is answered as usual.
    p.call("skivWatch", R"({"id":4,"payload":{}})");
    ASSERT_TRUE(spin_until([&] { return plane.ticking(); }));
    plane.tick();
    EXPECT_EQ(p.answers.received.back(), (std::pair<std::uint64_t, std::string>{4, "true"}));
    p.call("skivStop", "{}");
}

// Two refusals are kept apart: without a stored key the answer is null and an error is logged,
// while a key of another epoch answers an object marked stale.
TEST(DataPlaneStart, NeedsTheStoredKeyOfTheAskedEpoch) {
    Performer p;
    CapturedLog log;
    EXPECT_EQ(p.call_async("skivStart", {{"groupId", kGroup}, {"epoch", 1}}), "null");
    EXPECT_THAT(CapturedLog::lines(), ElementsAre("[shell] error: the skiv group key is unavailable"));

    // The key is stored for epoch 3, so a start for 4 is stale, and so is one without an epoch,
    // which is taken as 0.
    p.call("skivGroupKey", json{{"passcode", kPassphrase}, {"groupId", kGroup}, {"epoch", 3}}.dump());
    EXPECT_EQ(p.call_async("skivStart", {{"groupId", kGroup}, {"epoch", 4}}), R"({"stale":true})");
    EXPECT_EQ(p.call_async("skivStart", {{"groupId", kGroup}}), R"({"stale":true})") << "the epoch defaults to 0";
}

// The answers tell two cases apart: "wrong" means the passphrase does not fit the check, and false
// means the request could not be carried out.
TEST(KeyChecks, AdoptAndMoveRefuseAWrongPassphraseBeforeTouchingTheVault) {
    Performer p;
    CapturedLog log;
    EXPECT_EQ(p.call_async("skivAdopt", {{"oldGroupId", kGroup}, {"newGroupId", kGroup}, {"epoch", 2},
                                         {"passcode", kPassphrase}, {"check", "x"}}),
              "false")
        << "no stored key for the old group";
    p.call("skivGroupKey", json{{"passcode", kPassphrase}, {"groupId", kGroup}}.dump());
    // The stored entry is kept as text to show below that neither refused adoption rewrote it.
    const std::string before = p.keychain->text("group-key." + kGroup);
    EXPECT_EQ(p.call_async("skivAdopt", {{"oldGroupId", kGroup}, {"newGroupId", kGroup}, {"epoch", 2},
                                         {"passcode", kPassphrase}, {"check", "not the check"}}),
              R"("wrong")");
    // The check is wrong here too, yet the answer is false and not "wrong": the minimum length is
    // judged before the check.
    EXPECT_EQ(p.call_async("skivAdopt", {{"oldGroupId", kGroup}, {"newGroupId", kGroup}, {"epoch", 2},
                                         {"passcode", "short"}, {"check", "x"}}),
              "false");
    EXPECT_EQ(p.keychain->text("group-key." + kGroup), before);

    EXPECT_EQ(p.call_async("skivMove", {{"id", std::string(64, 'a')}, {"targetGroupId", kGroup}, {"targetEpoch", 1},
                                        {"passcode", kPassphrase}, {"check", "not the check"}}),
              R"("wrong")");
    // Epoch 0 is not a valid target. As with the short passcode, this refusal wins over the check,
    // which would not match either.
    EXPECT_EQ(p.call_async("skivMove", {{"id", std::string(64, 'a')}, {"targetGroupId", kGroup}, {"targetEpoch", 0},
                                        {"passcode", kPassphrase}, {"check", "x"}}),
              "false");
    // One line for each false, in the order of the calls. The two "wrong" answers leave no line,
    // since a mistyped passphrase is not an error of the shell.
    EXPECT_THAT(CapturedLog::lines(),
                ElementsAre("[shell] error: the skiv group key is unavailable",
                            "[shell] error: adopt the skiv group key: the passcode is shorter than the minimum length",
                            "[shell] error: move a skiv file: the group epoch is not valid"));
}

// Cancels the open file panel once it shows.
void cancel_panel() {
    // If no panel shows, this returns from the helper alone; the calling test goes on and fails at
    // its own wait for the answer.
    ASSERT_TRUE(spin_until([] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "skiv-file-panel" && w->isVisible()) return true;
        }
        return false;
    }));
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "skiv-file-panel" && w->isVisible()) static_cast<QFileDialog*>(w)->reject();
    }
}

// Cancelling is answered in the form each capability uses: an import gives an empty list of files,
// while a download and a replacement give the text "cancelled".
TEST(FilePanels, CancelledPanelsAnswerAtOnce) {
    Performer p;
    struct Case {
        const char* name;
        json payload;
        const char* answer;
    };
    const Case cases[] = {
        {"skivImport", json::object(), "[]"},
        {"skivDownload", {{"id", std::string(64, 'a')}, {"name", "report.pdf"}}, R"("cancelled")"},
        {"skivReplace", {{"id", std::string(64, 'a')}}, R"("cancelled")"},
    };
    // Each call gets an id of its own, so an answer that belongs to an earlier panel cannot pass
    // for the current one.
    std::uint64_t id = 20;
    for (const auto& c : cases) {
        const std::size_t before = p.answers.received.size();
        p.call(c.name, json{{"id", id}, {"payload", c.payload}}.dump());
        cancel_panel();
        ASSERT_TRUE(spin_until([&] { return p.answers.received.size() > before; })) << c.name;
        EXPECT_EQ(p.answers.received.back(), (std::pair<std::uint64_t, std::string>{id, c.answer})) << c.name;
        ++id;
    }
}

// The suggestion is the last part of the path with trailing slashes ignored: "dir//" gives "dir"
// and "x/y/" gives "y". When that part is empty, "." or "..", as in "a/..", it cannot name a file
// and "download" is used instead.
TEST(FilePanels, DownloadNames) {
    struct Case {
        const char* name;
        const char* suggested;
    };
    const Case cases[] = {{"a/b/report.pdf", "report.pdf"}, {"report.pdf", "report.pdf"}, {"/", "download"},
                          {"..", "download"}, {"a/..", "download"}, {".", "download"},
                          {"", "download"}, {"dir//", "dir"}, {"x/y/", "y"}};
    for (const auto& c : cases) EXPECT_EQ(shell::DataPlane::suggested_name(c.name), c.suggested) << c.name;
}

// No start was made, so each core call fails. The failure is logged with the action that was tried
// and folded into the capability's plain answer: null for the reads and the peers, false for the
// rename and the deletion.
TEST(CoreCalls, FailuresWithoutARunningDataPlaneAreLoggedAndFolded) {
    Performer p;
    CapturedLog log;
    EXPECT_EQ(p.call("skivFiles", "{}"), "null");
    EXPECT_EQ(p.call("skivEndpoint", "{}"), "null");
    EXPECT_EQ(p.call("skivRename", json{{"id", std::string(64, 'a')}, {"name", "n"}}.dump()), "false");
    EXPECT_EQ(p.call("skivDelete", json{{"id", std::string(64, 'a')}}.dump()), "false");
    // Neither peer entry is well formed, one with a number as its id and one without an id, yet
    // the only complaint is that the sync is not running.
    EXPECT_EQ(p.call("skivPeers", R"({"peers":[{"endpointId":5},{"addresses":[]}]})"), "null");
    EXPECT_THAT(CapturedLog::lines(),
                ElementsAre("[shell] error: read the skiv files: the sync is not running",
                            "[shell] error: read the skiv endpoint: the sync is not running",
                            "[shell] error: rename a skiv file: the sync is not running",
                            "[shell] error: delete a skiv file: the sync is not running",
                            "[shell] error: hand skiv peers to the data plane: the sync is not running"));
}

TEST(CoreRecords, JsonForms) {
    // The values are given in the order id, name, size, import time, device and availability. The
    // JSON lists its keys alphabetically, so the expected text has another order than the record.
    SkivFile file{"ab", "n.txt", 5, 1700000000, "dev", true};
    EXPECT_EQ(shell::file_object(file).dump(),
              R"({"available":true,"device":"dev","id":"ab","importedAt":1700000000,"name":"n.txt","size":5})");
    EXPECT_EQ(shell::endpoint_object({"e", {"127.0.0.1:5", "[::1]:5"}}).dump(),
              R"({"addresses":["127.0.0.1:5","[::1]:5"],"endpointId":"e"})");
}

}  // namespace
}  // namespace skiv::test

namespace skiv::test {
namespace {

// What the application keeps on disk is the user's alone: the vault root and the settings file.
TEST(PrivateFiles, VaultRootAndSettingsAreCreatedPrivate) {
    // With this mask, files would usually be created as 0644 and folders as 0755. The stricter
    // modes found below must therefore come from the application and not from the environment. The
    // mask belongs to the whole process and is put back at the end.
    const mode_t previous = ::umask(022);
    Performer p;
    p.call("keyValueSet", R"({"key":"skiv.group","value":"{}"})");
    struct stat st {};
    ASSERT_EQ(::stat(p.temp.config.settings_path.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the settings file";

    // The start needs a stored key of the same group and epoch, so this call has to come first;
    // the start then creates the vault root examined below.
    p.call("skivGroupKey", nlohmann::json{{"passcode", kPassphrase}, {"groupId", kGroup}, {"epoch", 1}}.dump());
    const std::string started = p.call_async("skivStart", {{"groupId", kGroup}, {"epoch", 1}}, 9, 20000);
    EXPECT_NE(started, "null");
    const std::string root = (p.temp.config.data_root + "/" + QString::fromStdString(p.caps->bundle_id())).toStdString();
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the vault root";
    p.call("skivStop", "{}");
    ::umask(previous);
}

// The file listing in both forms: the bare list, and with a generation, the list named by its
// generation or, while the vault's listing is still the generation held, "unchanged" alone.
TEST(CoreCalls, FilesAnswerTheListOrUnchangedForTheGenerationHeld) {
    Performer p;
    p.call("skivGroupKey", nlohmann::json{{"passcode", kPassphrase}, {"groupId", kGroup}, {"epoch", 1}}.dump());
    ASSERT_NE(p.call_async("skivStart", {{"groupId", kGroup}, {"epoch", 1}}, 9, 20000), "null");
    EXPECT_EQ(p.call("skivFiles", "{}"), "[]");
    // A generation of null asks for the form with a name without claiming to hold a listing, so
    // the full list comes back even though it is empty.
    const json first = json::parse(p.call("skivFiles", R"({"generation":null})"));
    ASSERT_TRUE(first.at("generation").is_string());
    EXPECT_EQ(first.at("files"), json::array());
    const json held = {{"generation", first.at("generation")}};
    // The whole object is compared, which shows that the files key is left out when nothing has
    // changed.
    EXPECT_EQ(json::parse(p.call("skivFiles", held.dump())),
              (json{{"generation", first.at("generation")}, {"unchanged", true}}));

    QTemporaryDir sources;
    const std::string source = (sources.path() + "/notes.txt").toStdString();
    std::ofstream(source) << "notes";
    // Imports straight through the core, without a panel, so the listing changes behind the
    // capability's back.
    ASSERT_TRUE(skiv_import({source}));
    // The generation sent is now an old one, so the answer is the full list under a new generation
    // and not "unchanged".
    const json after = json::parse(p.call("skivFiles", held.dump()));
    EXPECT_NE(after.at("generation"), first.at("generation"));
    ASSERT_EQ(after.at("files").size(), 1u);
    EXPECT_EQ(after.at("files"), json::parse(p.call("skivFiles", "{}")));
    EXPECT_EQ(after.at("files")[0].at("name"), "notes.txt");
    p.call("skivStop", "{}");
}

// The panel that shows now: its file name field (empty when nothing is typed) and its folder.
std::pair<QString, QString> shown_panel() {
    std::pair<QString, QString> shown;
    spin_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "skiv-file-panel" && w->isVisible()) {
                auto* panel = static_cast<QFileDialog*>(w);
                auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
                // The field is found by the object name Qt gives it in its own file dialog. The
                // marker text keeps a missing field from passing for an empty one.
                shown = {name ? name->text() : QString("<no name field>"), panel->directory().absolutePath()};
                return true;
            }
        }
        return false;
    });
    return shown;
}

TEST(FilePanels, PanelsStartInTheHomeDirectory) {
    Performer p;
    QTemporaryDir elsewhere;
    const QString previous = QDir::currentPath();
    // The working directory is moved away from home first; otherwise a panel that simply opened in
    // the current directory could pass.
    QDir::setCurrent(elsewhere.path());
    p.call("skivImport", nlohmann::json{{"id", 40}, {"payload", nlohmann::json::object()}}.dump());
    const QString shown = shown_panel().second;
    cancel_panel();
    // The working directory is shared by the whole process, so it is restored before the check.
    QDir::setCurrent(previous);
    EXPECT_EQ(shown, QDir::homePath());
}

// Destroying a panel writes its state to the user's Qt settings file and flushes that file on
// the main thread, where the flush waits behind whatever the disk is writing: right after an
// answer, that is the import or download the answer starts. A panel is kept between uses
// instead, and each use starts afresh: in the home folder, with only the suggested name.
TEST(FilePanels, APanelKeptBetweenUsesStartsAfreshAndItsAnswersWriteNoSettings) {
    QTemporaryDir config;
    // The path applies only to settings objects made afterwards, so it is set before the performer
    // exists. Both formats are redirected, and a write by Qt would then show up as QtProject.conf
    // in the temporary folder.
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, config.path());
    const QString settings = config.filePath("QtProject.conf");
    {
        // The inner block ends the performer, and the panel it keeps, before the usual settings
        // path is put back below. A write at teardown thus still lands in the temporary folder.
        Performer p;
        struct Case {
            const char* name;
            json payload;
            std::string typed;
        };
        // The order is chosen so that something left over would show: the import after the first
        // download must not still hold "report.pdf", and the last download must show its own name
        // after two uses without one.
        const Case cases[] = {
            {"skivDownload", {{"id", std::string(64, 'a')}, {"name", "report.pdf"}}, "report.pdf"},
            {"skivImport", json::object(), ""},
            {"skivReplace", {{"id", std::string(64, 'a')}}, ""},
            {"skivDownload", {{"id", std::string(64, 'a')}, {"name", "notes.txt"}}, "notes.txt"},
        };
        std::uint64_t id = 60;
        for (const auto& c : cases) {
            const std::size_t before = p.answers.received.size();
            p.call(c.name, json{{"id", id++}, {"payload", c.payload}}.dump());
            const auto [typed, folder] = shown_panel();
            EXPECT_EQ(typed.toStdString(), c.typed) << c.name;
            EXPECT_EQ(folder.toStdString(), QDir::homePath().toStdString()) << c.name;
            cancel_panel();
            ASSERT_TRUE(spin_until([&] { return p.answers.received.size() > before; })) << c.name;
            // Deferred deletions can be left waiting by ordinary event processing. Sending them
            // here forces any panel marked for deletion to be destroyed now, so the settings file
            // it would write is seen by the next check.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            EXPECT_FALSE(QFileInfo::exists(settings)) << c.name << ": the answer wrote the Qt settings";
        }
    }
    const QString usual = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    for (auto format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, usual);
}

// A panel asked for while the kept one is open does not take it over: each answers its own call.
TEST(FilePanels, APanelAskedWhileAnotherIsOpenAnswersItsOwnCall) {
    Performer p;
    // Looks the panels up afresh at each call, because the set changes as panels open and close.
    const auto open_panels = [] {
        std::vector<QFileDialog*> open;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "skiv-file-panel" && w->isVisible()) open.push_back(static_cast<QFileDialog*>(w));
        return open;
    };
    p.call("skivImport", json{{"id", 70}, {"payload", json::object()}}.dump());
    ASSERT_TRUE(spin_until([&] { return open_panels().size() == 1; }));
    QFileDialog* first = open_panels().front();
    p.call("skivDownload", json{{"id", 71}, {"payload", {{"id", std::string(64, 'a')}, {"name", "a.txt"}}}}.dump());
    ASSERT_TRUE(spin_until([&] { return open_panels().size() == 2; }));
    // An import opens files and a download saves one, so reusing the first panel for the second
    // call would have changed its mode.
    EXPECT_EQ(first->acceptMode(), QFileDialog::AcceptOpen) << "the open panel was taken over";
    // The later panel is rejected first, which is why answer 71 comes before 70 in the list below.
    // Had the calls been mixed up, the two different texts would be paired with the wrong ids.
    for (QFileDialog* panel : open_panels())
        if (panel != first) panel->reject();
    first->reject();
    ASSERT_TRUE(spin_until([&] { return p.answers.received.size() == 2; }));
    EXPECT_EQ(p.answers.received, (std::vector<std::pair<std::uint64_t, std::string>>{{71, R"("cancelled")"}, {70, "[]"}}));
    // With both panels closed, a further call must find a usable panel again.
    p.call("skivReplace", json{{"id", 72}, {"payload", {{"id", std::string(64, 'a')}}}}.dump());
    cancel_panel();
    ASSERT_TRUE(spin_until([&] { return p.answers.received.size() == 3; }));
    EXPECT_EQ(p.answers.received.back(), (std::pair<std::uint64_t, std::string>{72, R"("cancelled")"}));

    // The kept panel closes first while a panel of its own, opened over it, stays open.
    p.call("skivImport", json{{"id", 73}, {"payload", json::object()}}.dump());
    ASSERT_TRUE(spin_until([&] { return open_panels().size() == 1; }));
    first = open_panels().front();
    p.call("skivImport", json{{"id", 74}, {"payload", json::object()}}.dump());
    ASSERT_TRUE(spin_until([&] { return open_panels().size() == 2; }));
    // Closes the kept panel while the one opened over it stays. Call 73 must be answered although
    // call 74 is still waiting.
    first->reject();
    ASSERT_TRUE(spin_until([&] { return p.answers.received.size() == 4; }));
    // A new panel asked for over the one still open (which belongs to the kept panel) answers
    // as well, and so do both.
    p.call("skivReplace", json{{"id", 75}, {"payload", {{"id", std::string(64, 'a')}}}}.dump());
    ASSERT_TRUE(spin_until([&] { return open_panels().size() == 2; }));
    // The list is taken anew each time round, since closing one panel can change which others are
    // open. The events processed in between let the closing take effect.
    while (!open_panels().empty()) {
        open_panels().back()->reject();
        QCoreApplication::processEvents();
    }
    ASSERT_TRUE(spin_until([&] { return p.answers.received.size() == 6; }));
    // The first three answers were checked above and are skipped. The order of the rest is left
    // open; what counts is that each id appears once with its own text.
    EXPECT_THAT(std::vector(p.answers.received.begin() + 3, p.answers.received.end()),
                ::testing::UnorderedElementsAre(std::pair<std::uint64_t, std::string>{73, "[]"},
                                                std::pair<std::uint64_t, std::string>{74, "[]"},
                                                std::pair<std::uint64_t, std::string>{75, R"("cancelled")"}));
}

}  // namespace
}  // namespace skiv::test

namespace skiv::test {
namespace {

// Long waits elsewhere in the process (an update waiting for a process to end) hold threads of
// the shared pool; vault work must still run.
TEST(Background, VaultWorkIsNotStarvedByLongWaitsElsewhere) {
    Performer p;
    p.call("skivGroupKey", nlohmann::json{{"passcode", kPassphrase}, {"groupId", kGroup}, {"epoch", 1}}.dump());
    // The check comes back as a JSON text. It is unwrapped to the plain string, so that the
    // adoption below gets a matching check and goes past the refusal for a wrong passphrase.
    const std::string check = nlohmann::json::parse(p.call("skivCheck", nlohmann::json{{"passcode", kPassphrase}}.dump())).get<std::string>();

    std::atomic<bool> release{false};
    QThreadPool* shared = QThreadPool::globalInstance();
    const int width = shared->maxThreadCount();
    // Takes up every thread of the shared pool: as many waiting jobs as the pool has threads, so
    // further work given to it would stay queued until the release.
    for (int i = 0; i < width; ++i) {
        shared->start([&release] {
            while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
    }
    const std::string adopted = p.call_async("skivAdopt", {{"oldGroupId", kGroup}, {"newGroupId", kGroup}, {"epoch", 2},
                                                           {"passcode", kPassphrase}, {"check", check}},
                                             41, 10000);
    // The release has to come before the wait, which would otherwise never end. The wait in turn
    // must finish before this function returns, because the jobs refer to its local flag.
    release = true;
    shared->waitForDone();
    // Whatever the adoption answered is accepted; the check is only that an answer came within the
    // time allowed while the pool was still full.
    EXPECT_NE(adopted, "<no answer>") << "the adoption waited for the shared pool";
}

}  // namespace
}  // namespace skiv::test

namespace skiv::test {
namespace {

TEST(FilePanels, APanelWhoseWindowIsDroppedAnswersOnce) {
    Performer p;
    auto window = std::make_unique<shell::MacosNsWindow>();
    window->applyAttribute("visible", "true");
    // The window is made active before the panel is asked for, as the panel is expected to take
    // the active window for its parent.
    QApplication::setActiveWindow(window->window());
    ASSERT_TRUE(spin_until([&] { return QApplication::activeWindow() == window->window(); }));
    p.call("skivImport", nlohmann::json{{"id", 50}, {"payload", nlohmann::json::object()}}.dump());
    QWidget* panel = nullptr;
    ASSERT_TRUE(spin_until([&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (w->objectName() == "skiv-file-panel" && w->isVisible()) panel = w;
        }
        return panel != nullptr;
    }));
    ASSERT_EQ(panel->parentWidget(), window->window()) << "the panel belongs to the window";
    // Destroying a Qt widget destroys its children too, so the panel goes away without the user
    // accepting or cancelling it. The call must still be answered, with the same empty list as a
    // cancelled import.
    window.reset();  // the script dropped the window while the panel was open
    ASSERT_TRUE(spin_until([&] { return !p.answers.received.empty(); }, 2000)) << "the panel was never answered";
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(p.answers.received, (std::vector<std::pair<std::uint64_t, std::string>>{{50, "[]"}}));
}

}  // namespace
}  // namespace skiv::test
