/*
 * Boots small JavaScript bundles in the script host and checks what comes out: the log lines in
 * the report, the commits to the renderer and the calls to the capability callback. A boot leaves
 * its realm on the calling thread, and later send_event and capability_event calls in the same
 * test run against it, so they must follow the boot. Lines logged during an event are returned by
 * that call and are not added to the boot report. Capability ids are counted per thread across
 * boots, so tests that expect exact ids run on a fresh thread.
 */
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/render_command.hpp"
#include "host_fixture.hpp"

namespace skiv::test {
namespace {

using ::testing::ElementsAre;

// Runs `fn` on a new thread, whose host state starts empty.
template <class F>
void on_fresh_thread(F fn) {
    // The thread is joined before returning, so `fn` may capture locals by reference. A failing
    // ASSERT inside `fn` leaves only `fn`, and the test body goes on after the join.
    std::thread thread(fn);
    thread.join();
}

// Comparing commands as JSON text lets one matcher check a whole list, order and members included.
std::vector<std::string> texts(const std::vector<RenderCommand>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(engine::render_command_text(c));
    return out;
}

TEST(ScriptHost, BootCommitsOnceWithEveryCommandAndSettledTrue) {
    Booted b = boot_bundle(boot_body(R"(
        __commit('{"op":"create","id":2,"kind":"macos_ns_window"}');
        setTimeout(function () { __commit('{"op":"attribute","id":2,"name":"title","value":"Skiv"}'); }, 50);
        Promise.resolve().then(function () { __commit('{"op":"setChildren","parent":1,"children":[2]}'); });
    )"));
    EXPECT_FALSE(b.report.failed);
    EXPECT_TRUE(b.report.logs.empty());
    ASSERT_EQ(b.renderer->commits.size(), 1u);
    EXPECT_TRUE(b.renderer->commits[0].settled);
    // The order is that of execution, not of the source: the direct call comes first, then the
    // promise job, then the timer, although the timer was set before the promise. All three share
    // one commit.
    EXPECT_THAT(texts(b.renderer->commits[0].commands),
                ElementsAre(R"({"op":"create","id":2,"kind":"macos_ns_window"})",
                            R"({"op":"setChildren","parent":1,"children":[2]})",
                            R"({"op":"attribute","id":2,"name":"title","value":"Skiv"})"));
}

TEST(ScriptHost, PromiseJobsRunOnlyWhenTheHostSettles) {
    // A job queued while the bundle is evaluated must not run before mless.boot, and a job
    // queued inside boot must not run before boot returns.
    Booted b = boot_bundle(R"(
        Promise.resolve().then(function () { log("job from evaluation"); });
        var mless = {
            boot: function () {
                log("boot");
                Promise.resolve().then(function () { log("job from boot"); });
                log("boot returns");
                return {ok: true};
            },
            sendEvent: function (id, e) {
                Promise.resolve().then(function () { log("job from event"); });
                log("event " + id + " " + e);
            },
            resolveCapability: function () {}
        };)");
    EXPECT_FALSE(b.report.failed);
    // Jobs run in the order they were queued, so the one from evaluation precedes the one from
    // boot, and both wait until boot has returned.
    EXPECT_THAT(b.report.logs, ElementsAre("boot", "boot returns", "job from evaluation", "job from boot"));
    LogLevel level("debug");
    // Events follow the same rule: the handler finishes first, and its job runs before send_event
    // returns, so both lines are in the result.
    EXPECT_THAT(send_event(9, "press"), ElementsAre("event 9 press", "job from event"));
}

TEST(ScriptHost, EndlessTimerLoopIsCutAfterElevenRoundsAndContinuesAtTheNextEntry) {
    Booted b = boot_bundle(R"(
        var rounds = 0;
        async function loop() {
            for (;;) {
                await new Promise(function (resolve) { setTimeout(resolve, 1000); });
                rounds += 1;
            }
        }
        var mless = {
            boot: function () {
                __commit('{"op":"create","id":2,"kind":"macos_ns_window"}');
                loop();
                return {ok: true};
            },
            sendEvent: function (id, e) { log("rounds " + rounds + " at " + performance.now()); },
            resolveCapability: function () {}
        };)");
    // The boot function itself answered {ok: true}; running out of rounds is what fails the boot.
    EXPECT_TRUE(b.report.failed);
    EXPECT_THAT(b.report.logs, ElementsAre("Error: the tasks did not settle"));
    ASSERT_EQ(b.renderer->commits.size(), 1u);
    // Settled is true although the loop was cut short, so the flag does not mean that the script
    // has no work left.
    EXPECT_TRUE(b.renderer->commits[0].settled);
    EXPECT_EQ(b.renderer->commits[0].commands.size(), 1u);

    LogLevel level("debug");
    // Each round runs one timer and then the continuation that sets the next one.
    EXPECT_THAT(send_event(1, "press"), ElementsAre("rounds 10 at 11000", "Error: the tasks did not settle"));
    // The previous event first ran the waiting continuation (11), then fired eleven more timers,
    // of which ten were counted: 11 + 10 = 21, at 11000 + 11000 = 22000.
    EXPECT_THAT(send_event(1, "press"), ElementsAre("rounds 21 at 22000", "Error: the tasks did not settle"));
    // Nothing was committed by the events, so the renderer saw no further commit.
    EXPECT_EQ(b.renderer->commits.size(), 1u);
}

TEST(ScriptHost, AsyncEnvelopeIsCanonicalAndIdsAreNeverReset) {
    on_fresh_thread([] {
        auto caps = std::make_shared<RecordingCapabilities>();
        const std::string bundle = boot_body(R"(
            log(String(__startCapability("n", '{"b":1,"a":2}')));
            log(String(__startCapability("n", '{"z":{"y":[1,{"d":0,"c":"\u00e9"}],"x":true}, "a" : null}')));
            log(String(__startCapability("m", 'not json')));
        )");
        // boot_texts takes no log level, unlike the boot_bundle helper, so the variable has to be
        // set before the boot for the log lines to be recorded.
        LogLevel level("debug");
        BootReport first = engine::boot_texts({engine::embedded_texts().prelude, bundle}, nullptr, caps);
        EXPECT_THAT(first.logs, ElementsAre("1", "2", "3"));
        ASSERT_EQ(caps->calls.size(), 3u);
        EXPECT_EQ(caps->calls[0].name, "n");
        // The payload is written anew with its members sorted, and is nested as JSON, not as a
        // quoted string.
        EXPECT_EQ(caps->calls[0].payload, R"({"id":1,"payload":{"a":2,"b":1}})");
        EXPECT_EQ(caps->calls[1].payload, "{\"id\":2,\"payload\":{\"a\":null,\"z\":{\"x\":true,\"y\":[1,{\"c\":\"\xc3\xa9\",\"d\":0}]}}}");
        EXPECT_EQ(caps->calls[2].name, "m");
        // A payload that is not JSON still uses up an id and still reaches the callback, with null
        // in its place.
        EXPECT_EQ(caps->calls[2].payload, R"({"id":3,"payload":null})");

        // A new boot continues the numbering; without a capability callback ids still advance.
        BootReport second = engine::boot_texts({engine::embedded_texts().prelude, bundle}, nullptr, nullptr);
        EXPECT_THAT(second.logs, ElementsAre("4", "5", "6"));
        // The second boot had no callback, so the recorder of the first boot must not have seen
        // its three starts.
        EXPECT_EQ(caps->calls.size(), 3u);
    });
}

// Payloads as the script's JSON writer makes them reach the shell as the same JSON, also when
// a string holds a lone surrogate (written as its \u escape).
TEST(ScriptHost, AsyncEnvelopeKeepsEveryJsonTextTheScriptWrites) {
    on_fresh_thread([] {
        auto caps = std::make_shared<RecordingCapabilities>();
        const std::string bundle = boot_body(R"(
            __startCapability("n", JSON.stringify({name: "a\ud800b"}));
            __startCapability("n", JSON.stringify({z: "\udc00", a: ["\ud83d\ude00", "\u0001\"\\"]}));
            __startCapability("n", '{"a":1,"a":2}');
        )");
        engine::boot_texts({engine::embedded_texts().prelude, bundle}, nullptr, caps);
        ASSERT_EQ(caps->calls.size(), 3u);
        EXPECT_EQ(caps->calls[0].payload, R"({"id":1,"payload":{"name":"a\ud800b"}})");
        // The pair arrives as four bytes of UTF-8. The lone half has no UTF-8 form and stays an
        // escape, and "a" is sorted before "z".
        EXPECT_EQ(caps->calls[1].payload,
                  "{\"id\":2,\"payload\":{\"a\":[\"\xf0\x9f\x98\x80\",\"\\u0001\\\"\\\\\"],\"z\":\"\\udc00\"}}");
        // A repeated member keeps its last value, as the script's own reader does.
        EXPECT_EQ(caps->calls[2].payload, R"({"id":3,"payload":{"a":2}})");
    });
}

TEST(ScriptHost, AsyncEnvelopeRefusesNestingFarBeyondAnyPayload) {
    on_fresh_thread([] {
        auto caps = std::make_shared<RecordingCapabilities>();
        // The brackets balance, so the text is well-formed JSON and its depth is the one reason to
        // refuse it.
        const std::string bundle = boot_body(R"(
            __startCapability("n", '{"x":' + "[".repeat(100000) + "]".repeat(100000) + '}');
        )");
        engine::boot_texts({engine::embedded_texts().prelude, bundle}, nullptr, caps);
        // Refusing the payload does not cancel the call: the id is taken and the callback runs,
        // just as for text that is not JSON.
        ASSERT_EQ(caps->calls.size(), 1u);
        EXPECT_EQ(caps->calls[0].payload, R"({"id":1,"payload":null})");
    });
}

TEST(ScriptHost, FirstStartOnAFreshThreadIsOne) {
    // The main thread may have handed out ids in earlier tests, so 1 can be expected only on a new
    // thread.
    on_fresh_thread([] {
        Booted b = boot_bundle(boot_body(R"(log(String(__startCapability("n", '{"b":1,"a":2}')));)"));
        EXPECT_THAT(b.report.logs, ElementsAre("1"));
        ASSERT_EQ(b.capabilities->calls.size(), 1u);
        EXPECT_EQ(b.capabilities->calls[0].payload, R"({"id":1,"payload":{"a":2,"b":1}})");
    });
}

TEST(ScriptHost, SynchronousCapabilityAnswersWithTheCallbacksTextOrNull) {
    Booted b = boot_bundle(boot_body(R"(
        var a = __capability("keyValueGet", '{"key":"skiv.group"}');
        log(typeof a + " " + a);
    )"));
    // The recorder answers with the four letters null by default, and the script gets them as a
    // string, not as the value null.
    EXPECT_THAT(b.report.logs, ElementsAre("string null"));
    ASSERT_EQ(b.capabilities->calls.size(), 1u);
    EXPECT_EQ(b.capabilities->calls[0].name, "keyValueGet");
    EXPECT_EQ(b.capabilities->calls[0].payload, R"({"key":"skiv.group"})");

    LogLevel level("debug");
    auto caps = std::make_shared<RecordingCapabilities>();
    // The NUL travels as an escape within the JSON text, and parsing it in the script gives a
    // string of length 1.
    caps->answer = R"({"x":"\u0000"})";
    BootReport with_answer = engine::boot_texts(
        {engine::embedded_texts().prelude, boot_body(R"(log(JSON.parse(__capability("c", 1)).x.length);)")},
        nullptr, caps);
    EXPECT_THAT(with_answer.logs, ElementsAre("1"));
    // The script passed the number 1, which reaches the callback as text.
    EXPECT_EQ(caps->calls[0].payload, "1");

    BootReport without = engine::boot_texts(
        {engine::embedded_texts().prelude, boot_body(R"(log(__capability("c", {})); log(__capability()); )")},
        nullptr, nullptr);
    // Without a callback the script still gets the text null, and leaving out the arguments does
    // not throw.
    EXPECT_THAT(without.logs, ElementsAre("null", "null"));
}

// A line is recorded when the number of its level is not above the threshold, with error as 1 up
// to trace as 5. Under "warn" (2), a warning (2) passes and info (3) is dropped. An unknown level
// word counts as 0 and passes even an unset threshold, whereas an unknown threshold word counts as
// 0 and drops even errors.
TEST(ScriptHost, ConsoleLevelsAgainstTheThreshold) {
    struct Case {
        const char* threshold;  // null: variable unset
        const char* call;
        std::vector<std::string> recorded;
    };
    const Case cases[] = {
        {nullptr, R"(__consoleLog("error", "a", 1))", {}},
        {nullptr, R"(__consoleLog("verbose", "a"))", {"a"}},  // level 0 passes every threshold
        {"warn", R"(__consoleLog("error", "a", 1))", {"a 1"}},
        {"warn", R"(__consoleLog("warn", "w"))", {"w"}},
        {"warn", R"(__consoleLog("info", "a"))", {}},
        {"warn", R"(__consoleLog("verbose", "v"))", {"v"}},
        {"info", R"(__consoleLog(42, "n"))", {"n"}},  // a non-string level is info
        {"warn", R"(__consoleLog(42, "n"))", {}},
        {"info", R"(__consoleLog())", {""}},
        {"info", R"(__consoleLog("info"))", {""}},
        {"info", R"(__consoleLog("info", undefined, null, {}))", {"undefined null [object Object]"}},
        {"info", R"(log("host"))", {}},  // the log host function records at debug
        {"debug", R"(log("host", 2))", {"host 2"}},
        {"trace", R"(__consoleLog("trace", "t"))", {"t"}},
        {"debug", R"(__consoleLog("trace", "t"))", {}},
        {"WARN", R"(__consoleLog("error", "e"))", {}},  // only the exact lower-case words count
        {"warn ", R"(__consoleLog("error", "e"))", {}},
        {"", R"(__consoleLog("error", "e"))", {}},
    };
    for (const auto& c : cases) {
        // The variable is set only for this boot; boot_bundle restores it on return, so the cases
        // do not affect each other.
        Booted b = boot_bundle(boot_body(std::string(c.call) + ";"), c.threshold);
        EXPECT_EQ(b.report.logs, c.recorded) << (c.threshold ? c.threshold : "(unset)") << " " << c.call;
    }
}

TEST(ScriptHost, ThresholdWords) {
    // Null stands for an unset variable and gives the same 0 as an unknown word.
    EXPECT_EQ(engine::parse_log_threshold(nullptr), 0);
    EXPECT_EQ(engine::parse_log_threshold("error"), 1);
    EXPECT_EQ(engine::parse_log_threshold("warn"), 2);
    EXPECT_EQ(engine::parse_log_threshold("info"), 3);
    EXPECT_EQ(engine::parse_log_threshold("debug"), 4);
    EXPECT_EQ(engine::parse_log_threshold("trace"), 5);
    EXPECT_EQ(engine::parse_log_threshold("Trace"), 0);
    // A byte that is not valid UTF-8 is just another unknown word.
    EXPECT_EQ(engine::parse_log_threshold("\xff"), 0);
}

TEST(ScriptHost, UnsetLevelKeepsEvenFailuresOutOfTheReport) {
    // The thrown error would be logged at level 1, above the threshold of 0. A caller therefore
    // has to look at `failed` and cannot take an empty log for success.
    Booted b = boot_bundle("throw new Error('boom');", nullptr);
    EXPECT_TRUE(b.report.failed);
    EXPECT_TRUE(b.report.logs.empty());
}

TEST(ScriptHost, BootFailuresAreRecordedAndMarkTheBootFailed) {
    struct Case {
        std::string bundle;
        std::string line;
    };
    // For {ok: false}, the error's message is used when there is one, even over its own toString
    // ('a' wins over 'b'); otherwise the error is converted to text, so an object without a
    // message reads "[object Object]". Thrown values appear as their own text, so 42 has no
    // "Error: " before it. An exception in a timer fails the boot even after {ok: true}.
    const Case cases[] = {
        {"var x = 1;", "TypeError: the bundle defines no mless object"},
        {"var mless = 5;", "TypeError: the bundle defines no mless object"},
        {"var mless = {};", "TypeError: mless.boot is not callable"},
        {"var mless = {boot: 3};", "TypeError: mless.boot is not callable"},
        {"var mless = {boot: function () { return {ok: false, error: {kind: 'render', message: 'the core failed to render'}}; }};",
         "Error: the core failed to render"},
        {"var mless = {boot: function () { return {ok: false, error: {kind: 'x'}}; }};", "Error: [object Object]"},
        {"var mless = {boot: function () { return {ok: false, error: 'plain'}; }};", "Error: plain"},
        {"var mless = {boot: function () { return {ok: false}; }};", "Error: undefined"},
        {"var mless = {boot: function () { throw new RangeError('bad range'); }};", "RangeError: bad range"},
        {"var mless = {boot: function () { throw 42; }};", "42"},
        {"var mless = {boot: function () { throw {toString: function () { throw 1; }}; }};",
         "an exception whose text cannot be read"},
        {"var mless = {boot: function () { return {get ok() { throw new Error('getter'); }}; }};", "Error: getter"},
        {"syntax error here", ""},  // the engine's own SyntaxError text
        {"var mless = {boot: function () { setTimeout(function () { throw new TypeError('late'); }, 5); return {ok: true}; }};",
         "TypeError: late"},
        {"var mless = {boot: function () { return {ok: false, error: {message: 'a', toString: function () { return 'b'; }}}; }};",
         "Error: a"},
    };
    for (const auto& c : cases) {
        Booted b = boot_bundle(c.bundle);
        EXPECT_TRUE(b.report.failed) << c.bundle;
        // Each failure must give exactly one line, without a second report of the same error.
        ASSERT_EQ(b.report.logs.size(), 1u) << c.bundle;
        if (c.line.empty()) {
            // rfind with position 0 can match only at the start, so this tests the prefix and
            // leaves the engine's wording open.
            EXPECT_EQ(b.report.logs[0].rfind("SyntaxError: ", 0), 0u) << b.report.logs[0];
        } else {
            EXPECT_EQ(b.report.logs[0], c.line) << c.bundle;
        }
    }
}

TEST(ScriptHost, ResultsThatAreNotExactlyOkFalseAreSuccesses) {
    // Only the boolean false under `ok` means failure. The number 0 and the string 'false' do not,
    // and an `error` member beside {ok: true} is ignored.
    const char* results[] = {"undefined", "null", "5", "{ok: 0}", "{ok: 'false'}", "{ok: true, error: 'x'}", "{}"};
    for (const char* result : results) {
        Booted b = boot_bundle(std::string("var mless = {boot: function () { return ") + result + "; }};");
        EXPECT_FALSE(b.report.failed) << result;
        EXPECT_TRUE(b.report.logs.empty()) << result;
    }
}

TEST(ScriptHost, FailedBootStillKeepsTheRealmAndCommitsWhatCameBefore) {
    Booted b = boot_bundle(R"(
        var mless = {
            boot: function () { return {ok: true}; },
            sendEvent: function (id, e) { log("event " + id + " " + e); },
            resolveCapability: function (id, p) { log("answer " + id + " " + p); }
        };
        __commit('{"op":"create","id":2,"kind":"macos_ns_window"}');
        throw new Error("evaluation failed");
    )");
    EXPECT_TRUE(b.report.failed);
    EXPECT_THAT(b.report.logs, ElementsAre("Error: evaluation failed"));
    // The command was queued before the throw, and the settling after a failed evaluation still
    // hands it over.
    ASSERT_EQ(b.renderer->commits.size(), 1u);
    EXPECT_EQ(b.renderer->commits[0].commands.size(), 1u);

    LogLevel level("debug");
    // `mless` was assigned before the throw, so the realm can still serve events and capability
    // answers.
    EXPECT_THAT(send_event(7, "close"), ElementsAre("event 7 close"));
    EXPECT_THAT(capability_event(3, "{\"a\":1}"), ElementsAre("answer 3 {\"a\":1}"));
}

TEST(ScriptHost, BadCommandsAreDroppedAndLaterCommandsStillApply) {
    Booted b = boot_bundle(boot_body(R"(
        __commit('{"op":"create","id":2,"kind":"macos_ns_window"}');
        __commit('{"op":"create","id":-3,"kind":"x"}');
        __commit({toString: function () { return '{"op":"remove","id":2}'; }});
        __commit();
    )"));
    // Bad commands are logged but do not fail the boot.
    EXPECT_FALSE(b.report.failed);
    // The missing argument of the last call is converted to the text "undefined", which is then
    // refused as JSON. The object with a toString is absent here because its text is a valid
    // command.
    EXPECT_THAT(b.report.logs,
                ElementsAre(R"(bad command {"op":"create","id":-3,"kind":"x"}: member "id" is not an unsigned 64-bit integer)",
                            "bad command undefined: the text is not valid JSON"));
    ASSERT_EQ(b.renderer->commits.size(), 1u);
    // The valid commands around the bad ones keep their order and still share one commit.
    EXPECT_THAT(texts(b.renderer->commits[0].commands),
                ElementsAre(R"({"op":"create","id":2,"kind":"macos_ns_window"})", R"({"op":"remove","id":2})"));
}

TEST(ScriptHost, ArgumentsWhoseTextThrowsBecomeScriptExceptions) {
    Booted b = boot_bundle(boot_body(R"(
        var bad = {toString: function () { throw new Error("no text"); }};
        var fns = ["log", "__consoleLog", "__commit", "__capability", "__startCapability"];
        for (var i = 0; i < fns.length; i++) {
            try { globalThis[fns[i]](bad, bad); log(fns[i] + " did not throw"); }
            catch (e) { log(fns[i] + " threw " + e.message); }
        }
        try { __capability("n", bad); } catch (e) { log("payload threw " + e.message); }
        __consoleLog(bad, "a level that is not a string is not converted");
        __commit(bad);
    )"));
    // Each of the earlier exceptions was caught in the script. The last __commit(bad) is not, so
    // it ends the boot function and fails the boot.
    EXPECT_TRUE(b.report.failed);
    EXPECT_THAT(b.report.logs,
                ElementsAre("log threw no text", "__consoleLog threw no text", "__commit threw no text",
                            "__capability threw no text", "__startCapability threw no text", "payload threw no text",
                            "a level that is not a string is not converted", "Error: no text"));
    // Arguments are converted before anything is handed on, so a conversion that throws leaves no
    // trace in the recorders.
    EXPECT_TRUE(b.capabilities->calls.empty());
    EXPECT_TRUE(b.renderer->commits.empty());
}

TEST(ScriptHost, EntryOperationThatCommitsNothingMakesNoCommit) {
    Booted b = boot_bundle(boot_body("log('quiet');"));
    EXPECT_TRUE(b.renderer->commits.empty());
    LogLevel level("debug");
    // The handlers made by boot_body are empty, so these entries run to the end with nothing to
    // commit; the renderer must not be called with an empty batch.
    send_event(1, "press");
    capability_event(1, "null");
    EXPECT_TRUE(b.renderer->commits.empty());
}

TEST(ScriptHost, EventsBeforeAnyBootOnAThreadDoNothing) {
    on_fresh_thread([] {
        {
            // The inner block ends this setting before the boot below makes its own.
            LogLevel level("debug");
            EXPECT_TRUE(send_event(1, "press").empty());  // threshold is 0 until a boot reads it
            EXPECT_TRUE(capability_event(1, "null").empty());
        }
        // A later boot on this thread starts from id 1 and gets events normally.
        Booted b = boot_bundle(boot_body("log(String(__startCapability('x', '{}')));"));
        // The early events neither used up an id nor left anything behind that disturbs the boot.
        EXPECT_THAT(b.report.logs, ElementsAre("1"));
    });
}

TEST(ScriptHost, EventAndAnswerFailuresAreRecordedAndTheScriptStillSettles) {
    Booted b = boot_bundle(R"(
        var mless = {
            boot: function () { return {ok: true}; },
            sendEvent: function (id, e) {
                setTimeout(function () { __commit('{"op":"remove","id":' + id + '}'); }, 1);
                throw new TypeError("handler broke");
            }
        };)");
    // The bundle has no resolveCapability, which does not matter at boot and shows only when an
    // answer arrives, as the last check does.
    ASSERT_FALSE(b.report.failed);
    LogLevel level("debug");
    EXPECT_THAT(send_event(4, "press"), ElementsAre("TypeError: handler broke"));
    // The timer was set before the handler threw, and it still fires. Boot committed nothing, so
    // this one commit comes from the event.
    ASSERT_EQ(b.renderer->commits.size(), 1u);
    EXPECT_THAT(texts(b.renderer->commits[0].commands), ElementsAre(R"({"op":"remove","id":4})"));
    EXPECT_THAT(capability_event(1, "null"), ElementsAre("TypeError: mless.resolveCapability is not callable"));
}

TEST(ScriptHost, IdsCrossAsNumbersAndTextsAsStrings) {
    Booted b = boot_bundle(R"(
        var mless = {
            boot: function () { return {ok: true}; },
            sendEvent: function (id, e) { log(typeof id + " " + id + " " + typeof e + " " + e.length); },
            resolveCapability: function (id, p) { log(typeof id + " " + id + " " + p); }
        };)");
    LogLevel level("debug");
    // Ids become script numbers, which are doubles: the largest 64-bit value rounds to 2^64 and
    // prints as 18446744073709552000. Ids are exact only up to 2^53. The explicit length keeps the
    // NUL inside the event text, hence the 3.
    EXPECT_THAT(send_event(18446744073709551615ull, std::string("a\0b", 3)), ElementsAre("number 18446744073709552000 string 3"));
    EXPECT_THAT(capability_event(2, "caf\xc3\xa9"), ElementsAre("number 2 caf\xc3\xa9"));
}

TEST(ScriptHost, NestedEntryCallsFromCallbacksLeaveTheStateIntact) {
    std::vector<std::string> nested;
    auto caps = std::make_shared<RecordingCapabilities>();
    // The callback runs while the outer boot is still executing its script, so both calls below
    // enter the host a second time on the same thread.
    caps->on_call = [&](const std::string&, const std::string&) {
        nested = send_event(2, "press");
        BootReport inner = engine::boot_texts({"", ""}, nullptr, nullptr);
        // The inner boot is refused and reports failure, instead of replacing the realm that is
        // still running.
        EXPECT_TRUE(inner.failed);
        return std::string("\"outer\"");
    };
    LogLevel level("debug");
    BootReport report = engine::boot_texts(
        {engine::embedded_texts().prelude,
         boot_body("log('before'); log(__capability('x', '{}')); log('after');")},
        nullptr, caps);
    EXPECT_FALSE(report.failed);
    // The nested event returns no lines and does not reach the script's handler.
    EXPECT_TRUE(nested.empty());
    // The callback's answer still gets back to the outer script, which runs on to its last line in
    // its own realm.
    EXPECT_THAT(report.logs, ElementsAre("before", "\"outer\"", "after"));
}

TEST(ScriptHost, ReBootReplacesTheRealmAndItsTimers) {
    Booted first = boot_bundle(R"(
        var mless = {
            boot: function () { globalThis.marker = "old"; return {ok: true}; },
            sendEvent: function () { log("old realm"); }
        };)");
    Booted second = boot_bundle(R"(
        var mless = {
            boot: function () { log(typeof marker + " " + performance.now()); return {ok: true}; },
            sendEvent: function () { log("new realm"); }
        };)");
    // The global set by the first bundle is gone, and the script clock starts again at 0.
    EXPECT_THAT(second.report.logs, ElementsAre("undefined 0"));
    LogLevel level("debug");
    // Only the handler of the latest boot answers; the old realm gets no event.
    EXPECT_THAT(send_event(1, "press"), ElementsAre("new realm"));
}

TEST(ScriptHost, ManyBootsDoNotKeepOldRealmsAlive) {
    // Each boot drops the previous realm: two hundred realms holding large arrays would exhaust
    // the engine's heap if they were kept.
    for (int i = 0; i < 200; ++i) {
        // The array hangs on the global object, so it lives as long as its realm does. Filling it
        // gives every element a real value.
        Booted b = boot_bundle(boot_body("globalThis.big = new Array(100000).fill(" + std::to_string(i) + ");"));
        // Stops at the first failed boot and names its round, since the boots after it would tell
        // nothing new.
        ASSERT_FALSE(b.report.failed) << i;
    }
}

}  // namespace
}  // namespace skiv::test
