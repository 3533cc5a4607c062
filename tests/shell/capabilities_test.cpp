/*
 * Calls the shell's capabilities by name with JSON payloads and compares the JSON text that comes
 * back, then checks the native log's line format and level filter. Synchronous capabilities return
 * their answer from the call itself. Asynchronous ones need an envelope with a numeric id, and
 * their answer arrives later in the fixture's received list as a pair of id and text, so the tests
 * turn the event loop until it is there. A loopback HTTP server and a helper that works the prompt
 * dialog play the network and the user.
 */
#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "capabilities.hpp"
#include "elements.hpp"
#include "shell_fixture.hpp"

namespace skiv::test {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

TEST(Capabilities, KeyValueStoreWithEmptyTextAndRemoval) {
    Performer p;
    struct Step {
        const char* name;
        const char* payload;
        const char* answer;
    };
    // The steps share one store and their order matters, since each get reads what the set before
    // it left. An empty text is a stored value and reads back as "", while a value that is missing
    // or not a text removes the key, so the next get answers null. Payloads that are not JSON
    // objects also answer null.
    const Step steps[] = {
        {"keyValueGet", R"({"key":"skiv.group"})", "null"},
        {"keyValueSet", R"({"key":"skiv.group","value":"{\"id\":\"x\"}"})", "null"},
        {"keyValueGet", R"({"key":"skiv.group"})", R"("{\"id\":\"x\"}")"},
        {"keyValueSet", R"({"key":"skiv.group","value":""})", "null"},
        {"keyValueGet", R"({"key":"skiv.group"})", R"("")"},
        {"keyValueSet", R"({"key":"skiv.group","value":5})", "null"},
        {"keyValueGet", R"({"key":"skiv.group"})", "null"},
        {"keyValueSet", R"({"key":"a","value":"line\nbreak \"quoted\""})", "null"},
        {"keyValueGet", R"({"key":"a"})", R"("line\nbreak \"quoted\"")"},
        {"keyValueSet", R"({"key":"a"})", "null"},
        {"keyValueGet", R"({"key":"a"})", "null"},
        {"keyValueGet", "not json", "null"},
        {"keyValueGet", "[1,2]", "null"},
    };
    for (const auto& s : steps) EXPECT_EQ(p.call(s.name, s.payload), s.answer) << s.name << " " << s.payload;

    // The store persists in its file.
    p.call("keyValueSet", R"({"key":"kept","value":"yes"})");
    // This performer starts with a configuration of its own, so its capabilities are replaced by
    // ones built on the first performer's settings. The first is still alive at that point: the
    // value must be readable without its teardown.
    Performer again;
    again.caps = std::make_unique<shell::Capabilities>(p.temp.config, [](std::uint64_t, const std::string&) {},
                                                       again.keychain);
    EXPECT_EQ(again.call("keyValueGet", R"({"key":"kept"})"), R"("yes")");
}

TEST(Capabilities, ProcessServicesAndVersion) {
    // The version joins the short version and the build number with a dot: 1.4.0 and 27 give
    // 1.4.0.27.
    Performer with_build("<key>CFBundleShortVersionString</key><string>1.4.0</string>"
                         "<key>CFBundleVersion</key><string>27</string>"
                         "<key>CFBundleIdentifier</key><string>org.example.test</string>");
    EXPECT_EQ(with_build.call("desktopAppVersion", "{}"), R"("1.4.0.27")");
    EXPECT_EQ(with_build.call("bootArguments", "{}"), R"(["--one","two words"])");
    EXPECT_EQ(with_build.call("processId", "{}"), std::to_string(::getpid()));
    const long long now = std::stoll(with_build.call("unixTime", "{}"));
    // The two clocks are read one after the other, so a second may turn over between them; two
    // seconds of slack allow for that.
    EXPECT_NEAR(now, static_cast<long long>(std::time(nullptr)), 2);
    EXPECT_EQ(with_build.call_async("cacheDir", json::object()),
              json(with_build.temp.config.cache_root.toStdString() + "/org.example.test").dump());

    // A build number stored as an integer instead of a string counts as absent and is replaced by
    // 0, so 2.0 gives 2.0.0. The bundle identifier is left out as well, which sends the cache to
    // the unknown-bundle folder.
    Performer without_build("<key>CFBundleShortVersionString</key><string>2.0</string>"
                            "<key>CFBundleVersion</key><integer>3</integer>");
    EXPECT_EQ(without_build.call("desktopAppVersion", "{}"), R"("2.0.0")");
    EXPECT_EQ(without_build.call_async("cacheDir", json::object()),
              json(without_build.temp.config.cache_root.toStdString() + "/unknown-bundle").dump());
    Performer no_plist;
    EXPECT_EQ(no_plist.call("desktopAppVersion", "{}"), R"("0.0.0.0")");
}

TEST(Capabilities, ClipboardTakesText) {
    Performer p;
    EXPECT_EQ(p.call("clipboardSet", R"({"text":"group id"})"), "true");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "group id");
}

TEST(Capabilities, UnknownNamesAndPrecedence) {
    Performer p;
    CapturedLog log;
    EXPECT_EQ(p.call("x", "{}"), "null");
    EXPECT_THAT(CapturedLog::lines(), ElementsAre("[shell] warn: unknown capability x"));

    // A synchronous name with an id is still synchronous.
    EXPECT_EQ(p.call("keyValueGet", R"({"id":3,"payload":{"key":"k"}})"), "null");
    // The id in the payload did not turn the call into an asynchronous one: the answer was
    // returned and nothing was sent through the answer path.
    EXPECT_TRUE(p.answers.received.empty());

    // An unknown name with an id is answered null later, through the answer path.
    EXPECT_EQ(p.call_async("noSuchThing", json::object(), 9), "null");
    EXPECT_EQ(CapturedLog::lines().back(), "[shell] warn: unknown async capability noSuchThing");
    // A payload text id is not numeric: the request is an unknown synchronous one.
    EXPECT_EQ(p.call("noSuchThing", R"({"id":"9"})"), "null");
    // Neither is an id of 2^64 or beyond, which no answer can carry: no envelope, nothing
    // answered later (the third is the fuzzer's find, whose conversion was undefined).
    for (const char* payload :
         {R"({"id":1e300})", R"({"id":18446744073709551616.0})", R"({"id":23444444444444444444447})"}) {
        EXPECT_EQ(p.call("noSuchThing", payload), "null");
        EXPECT_EQ(CapturedLog::lines().back(), "[shell] warn: unknown capability noSuchThing") << payload;
    }
    // The condition never holds, so this just turns the loop for 50 ms and gives a wrongly queued
    // answer time to arrive. The one answer counted below is that of id 9.
    spin_until([] { return false; }, 50);
    EXPECT_EQ(p.answers.received.size(), 1u);
}

// An empty file answers an empty text, which keeps it apart from the null given for a missing
// file, a directory or a payload without a path.
TEST(Capabilities, ReadFileBase64) {
    Performer p;
    const QString empty = p.temp.dir.filePath("empty");
    const QString bytes = p.temp.dir.filePath("bytes");
    QFile(empty).open(QIODevice::WriteOnly);
    {
        QFile f(bytes);
        f.open(QIODevice::WriteOnly);
        // The length is passed because the first byte is zero and would end a C string. The space
        // after \xfe also ends that escape, which would otherwise take in the letters a and b as
        // hex digits. The six bytes 00 ff fe 20 61 62 encode in two groups of three, AP/+ and
        // IGFi.
        f.write(QByteArray("\x00\xff\xfe ab", 6));
    }
    EXPECT_EQ(p.call_async("readFileBase64", {{"path", empty.toStdString()}}), R"("")");
    EXPECT_EQ(p.call_async("readFileBase64", {{"path", bytes.toStdString()}}), R"("AP/+IGFi")");
    EXPECT_EQ(p.call_async("readFileBase64", {{"path", p.temp.dir.filePath("missing").toStdString()}}), "null");
    EXPECT_EQ(p.call_async("readFileBase64", {{"path", p.temp.dir.path().toStdString()}}), "null");
    EXPECT_EQ(p.call_async("readFileBase64", json::object()), "null");
}

// A file that is slow to read (here a pipe whose writer waits) is read away from the main
// thread: the main loop keeps running while the read goes on, and the answer is unchanged.
TEST(Capabilities, ReadFileBase64LeavesTheMainLoopRunning) {
    Performer p;
    const std::string pipe = p.temp.dir.filePath("pipe").toStdString();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<bool> loop_ran{false};
    std::atomic<bool> loop_ran_during_read{false};
    std::thread writer([&] {
        // Opening blocks until the capability opens the pipe for reading.
        const int fd = ::open(pipe.c_str(), O_WRONLY);
        // The queued call runs on the main thread, and only when its event loop turns, so loop_ran
        // becomes true just when that loop is not blocked.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&] { loop_ran = true; }, Qt::QueuedConnection);
        // Waits at most 300 times 10 ms, about three seconds, and then writes anyway, so a blocked
        // main loop ends in a failed check instead of a test that hangs.
        for (int i = 0; i < 300 && !loop_ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The flag is sampled before a byte is written, while the reader is still waiting for the
        // pipe's content; sampled later, it could have been set after the read was over.
        loop_ran_during_read = loop_ran.load();
        (void)!::write(fd, "abc", 3);
        ::close(fd);
    });
    EXPECT_EQ(p.call_async("readFileBase64", {{"path", pipe}}), R"("YWJj")");
    // The thread uses this function's locals by reference and sets the flag checked next, so it
    // has to end first.
    writer.join();
    EXPECT_TRUE(loop_ran_during_read) << "the main loop was blocked while the file was read";
}

class LoopbackServer {
public:
    LoopbackServer() {
        server_.Get("/text", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("caf\xc3\xa9", "text/plain");
        });
        server_.Get("/binary", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("\xff\xfe", 2), "application/octet-stream");
        });
        server_.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
            res.status = 404;
            res.set_content("{\"error\":\"not found\"}", "application/json");
        });
        // Keeps the request for last() and answers with method, body and device header joined by
        // single spaces. An empty body and an absent header therefore leave two spaces after the
        // method, as in "POST  ". The lock is needed because handlers run on the server's threads
        // while the test reads from its own.
        auto echo = [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            last_ = req;
            res.status = 201;
            res.set_content(req.method + " " + req.body + " " + req.get_header_value("x-skiv-device"), "text/plain");
        };
        server_.Post("/echo", echo);
        server_.Put("/echo", echo);
        server_.Delete("/echo", echo);
        // Binding comes before the thread starts, so the system's choice of port is already in
        // port_ when url() is first used.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::yield();
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    // Returns a copy made under the lock, so the caller can look at it while the server handles
    // further requests.
    httplib::Request last() {
        std::lock_guard lock(mutex_);
        return last_;
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    httplib::Request last_;
};

TEST(Capabilities, HttpRequestAnswersEveryStatusAndSendsNoEmptyBody) {
    LoopbackServer server;
    Performer p;
    CapturedLog log;
    // A 404 is an answer like any other, with its status and body; null is kept for requests that
    // got no response. The keys come out in alphabetical order, body before status, whatever order
    // they were set in.
    EXPECT_EQ(p.call_async("httpRequest", {{"url", server.url("/missing")}}),
              R"({"body":"{\"error\":\"not found\"}","status":404})");
    EXPECT_EQ(p.call_async("httpRequest", {{"method", "POST"},
                                           {"url", server.url("/echo")},
                                           {"headers", {{"x-skiv-device", "dev"}, {"content-type", "application/json"}}},
                                           {"body", "{\"a\":1}"}}),
              R"({"body":"POST {\"a\":1} dev","status":201})");
    EXPECT_EQ(server.last().get_header_value("content-type"), "application/json");

    EXPECT_EQ(p.call_async("httpRequest", {{"method", "POST"}, {"url", server.url("/echo")}, {"body", ""}}),
              R"({"body":"POST  ","status":201})");
    EXPECT_TRUE(server.last().body.empty());
    // An absent header reads as an empty string here, so this holds both when no length is sent
    // and when the length is 0.
    EXPECT_NE(server.last().get_header_value("content-length"), "2");

    // Headers holding a non-text value are dropped as a whole.
    EXPECT_EQ(p.call_async("httpRequest", {{"method", "DELETE"},
                                           {"url", server.url("/echo")},
                                           {"headers", {{"x-skiv-device", "dev"}, {"n", 1}}}}),
              R"({"body":"DELETE  ","status":201})");
    // The bytes ff fe are not UTF-8 and cannot be carried as JSON text, so the body is answered
    // empty while the status is kept.
    EXPECT_EQ(p.call_async("httpRequest", {{"url", server.url("/binary")}}), R"({"body":"","status":200})");

    // Nothing so far counts as an error to log: neither the 404, nor the dropped headers, nor the
    // unreadable body.
    EXPECT_TRUE(CapturedLog::lines().empty());
    EXPECT_EQ(p.call_async("httpRequest", {{"url", "not a url"}}), "null");
    EXPECT_EQ(p.call_async("httpRequest", json::object()), "null");
    EXPECT_THAT(CapturedLog::lines(), ElementsAre("[shell] error: the request url is not valid: not a url",
                                                  "[shell] error: the request url is not valid: "));
    // A refused connection is a transport failure.
    const std::string refused = "http://127.0.0.1:1/";
    EXPECT_EQ(p.call_async("httpRequest", {{"url", refused}}), "null");
    // Searching backwards from position 0 can only match at the start, so this is a test for the
    // prefix. The reason after it comes from the transport and is left open.
    EXPECT_EQ(CapturedLog::lines().back().rfind("[shell] error: the request to " + refused + " failed: ", 0), 0u);
}

// Unlike httpRequest, this capability has no place for a status, so a 404 and a body that is not
// UTF-8 both become null.
TEST(Capabilities, FetchTextAnswersOnlyUtf8BodiesOfOk) {
    LoopbackServer server;
    Performer p;
    EXPECT_EQ(p.call_async("fetchText", {{"url", server.url("/text")}}), "\"caf\xc3\xa9\"");
    EXPECT_EQ(p.call_async("fetchText", {{"url", server.url("/missing")}}), "null");
    EXPECT_EQ(p.call_async("fetchText", {{"url", server.url("/binary")}}), "null");
    CapturedLog log;
    EXPECT_EQ(p.call_async("fetchText", {{"url", ""}}), "null");
    EXPECT_TRUE(CapturedLog::lines().empty()) << "an invalid url is not logged";
}

// Finds the open prompt dialog, fills its field and presses one of its buttons.
void answer_prompt(const QString& text, bool confirm, bool* secure = nullptr) {
    // The result of the wait is not used: after a timeout the search below finds no dialog and
    // reaches the failure at the end. Note that a failed assertion in this helper returns from the
    // helper alone and the calling test goes on.
    spin_until([] {
        for (QWidget* w : QApplication::allWidgets()) {
            if (w->objectName() == "skiv-prompt" && w->isVisible()) return true;
        }
        return false;
    });
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() != "skiv-prompt" || !w->isVisible()) continue;
        auto* dialog = static_cast<QDialog*>(w);
        auto* field = dialog->findChild<QLineEdit*>("skiv-prompt-field");
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->size(), QSize(280, 24));
        // Read before the button is pressed, while the dialog and its field are sure to exist.
        if (secure) *secure = field->echoMode() == QLineEdit::Password;
        field->setText(text);
        for (QPushButton* b : dialog->findChildren<QPushButton*>()) {
            if (b->text() == (confirm ? "Continue" : "Cancel")) b->click();
        }
        // One dialog per call: going on would walk a list of widgets taken before the click, and
        // the click may have closed some of them.
        return;
    }
    ADD_FAILURE() << "no prompt was shown";
}

TEST(Capabilities, PromptTextNeedsAWindowAndAnswersTheFieldOrNull) {
    Performer p;
    EXPECT_EQ(p.call_async("promptText", {{"title", "Join group"}}), "null") << "no window: answered at once";

    shell::MacosNsWindow window;
    window.applyAttribute("visible", "true");
    bool secure = false;
    // The immediate null above is already in the list, so the waits below count from here: one
    // answer more for each prompt.
    const std::size_t before = p.answers.received.size();
    p.call("promptText", json{{"id", 11},
                              {"payload", {{"title", "Passphrase"}, {"message", "Enter it"}, {"secure", true}}}}
                             .dump());
    // Confirming an empty field answers an empty text, while cancelling answers null even when
    // something was typed. The script can tell the two apart.
    answer_prompt("", true, &secure);
    ASSERT_TRUE(spin_until([&] { return p.answers.received.size() > before; }));
    EXPECT_EQ(p.answers.received.back(), (std::pair<std::uint64_t, std::string>{11, "\"\""}));
    EXPECT_TRUE(secure);

    p.call("promptText", json{{"id", 12}, {"payload", {{"title", "Name"}}}}.dump());
    answer_prompt("typed", false, &secure);
    ASSERT_TRUE(spin_until([&] { return p.answers.received.size() > before + 1; }));
    EXPECT_EQ(p.answers.received.back(), (std::pair<std::uint64_t, std::string>{12, "null"}));
    EXPECT_FALSE(secure);

    p.call("promptText", json{{"id", 13}, {"payload", {{"title", "Name"}, {"secure", "true"}}}}.dump());
    // The quotes and the line break come back escaped in the JSON text. The payload's secure is
    // the text "true" here, not the boolean, so the field must stay readable.
    answer_prompt("a \"quoted\"\nname", true, &secure);
    ASSERT_TRUE(spin_until([&] { return p.answers.received.size() > before + 2; }));
    EXPECT_EQ(p.answers.received.back().second, R"("a \"quoted\"\nname")");
    EXPECT_FALSE(secure) << "only the boolean true masks the field";
}

TEST(Capabilities, APromptWhoseWindowIsDroppedIsAnsweredOnce) {
    Performer p;
    auto window = std::make_unique<shell::MacosNsWindow>();
    window->applyAttribute("visible", "true");
    p.call("promptText", json{{"id", 21}, {"payload", {{"title", "Passphrase"}}}}.dump());
    ASSERT_TRUE(spin_until([] { return QApplication::activeModalWidget() != nullptr || !QApplication::topLevelWidgets().isEmpty(); }));
    QCoreApplication::processEvents();
    window.reset();  // the script dropped the window while its prompt was open
    ASSERT_TRUE(spin_until([&] { return !p.answers.received.empty(); }, 2000)) << "the prompt was never answered";
    // A few more turns give a second answer the chance to show; comparing the whole list then
    // proves there was exactly one.
    for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    EXPECT_EQ(p.answers.received, (std::vector<std::pair<std::uint64_t, std::string>>{{21, "null"}}));
}

TEST(Capabilities, QuitEndsTheLoopWithoutReportingAClose) {
    Performer p;
    int closes = 0;
    shell::MacosNsWindow window;
    window.set_on_close([&] { ++closes; });
    window.applyAttribute("visible", "true");
    // A zero timer fires only once the loop runs. Called directly, the quit would come before
    // exec() and there would be no loop to end.
    QTimer::singleShot(0, [&] { p.call("quit", "{}"); });
    QTimer stuck;  // ends the loop should the quit never arrive
    stuck.setSingleShot(true);
    QObject::connect(&stuck, &QTimer::timeout, [] { QCoreApplication::exit(3); });
    stuck.start(10000);
    // The quit ends the loop with 0 and the timer above with 3, so the exit code shows which of
    // them it was.
    EXPECT_EQ(QApplication::exec(), 0);
    EXPECT_EQ(closes, 0) << "only a user's close reports close";
}

// With colour on, the tag and the level are each wrapped in their own escape sequence and reset;
// the colon and the message stay plain. The tag's colour depends on the source, the level's on the
// severity.
TEST(NativeLog, LineFormatWithAndWithoutColour) {
    EXPECT_EQ(shell::format_line("[shell]", shell::Level::Warn, "unknown capability x", false),
              "[shell] warn: unknown capability x");
    EXPECT_EQ(shell::format_line("[core]", shell::Level::Debug, "m", true),
              "\x1b[35m[core]\x1b[0m \x1b[34mdebug\x1b[0m: m");
    EXPECT_EQ(shell::format_line("[shell]", shell::Level::Error, "e", true),
              "\x1b[36m[shell]\x1b[0m \x1b[31merror\x1b[0m: e");
    EXPECT_EQ(shell::format_line("[shell]", shell::Level::Trace, "t", true),
              "\x1b[36m[shell]\x1b[0m \x1b[2mtrace\x1b[0m: t");
}

TEST(NativeLog, ShellLinesFollowTheLevelWhileCoreLinesAlwaysShow) {
    // The tests run with MLESS_LOG_LEVEL=warn.
    CapturedLog log;
    shell::log_shell(shell::Level::Error, "e");
    shell::log_shell(shell::Level::Warn, "w");
    shell::log_shell(shell::Level::Info, "i");
    shell::log_shell(shell::Level::Debug, "d");
    shell::log_core("from the core");
    // At warn the shell's info and debug lines are dropped. The core's line carries the label
    // debug and still appears, because log_core does not go through that filter.
    EXPECT_THAT(CapturedLog::lines(),
                ElementsAre("[shell] error: e", "[shell] warn: w", "[core] debug: from the core"));
}

}  // namespace
}  // namespace skiv::test
