// The runtime prelude, run in the real engine: each case is a script body whose log lines show
// how the prelude's globals behaved.
#include <gtest/gtest.h>

#include "host_fixture.hpp"

namespace skiv::test {
namespace {

// One row of the prelude table. The log lines are compared as a whole list, so an extra, missing
// or reordered line fails the row.
struct Case {
    const char* name;
    // Script source handed to boot_body. Bodies that provoke an error catch it themselves, because
    // the loop below also requires that the boot did not fail.
    const char* body;
    // One entry per log or console call, with the arguments joined by one blank. For console,
    // undefined and null become empty text, so console.log("a", undefined, 1) is expected as "a
    // 1" with two blanks.
    std::vector<std::string> logs;
};

// A timer whose callback throws has already left the queue when the error reaches the caller, so
// that row counts one timer left, not two. Ids come from one counter: queueMicrotask takes 3
// without returning it, the next timer gets 4, and __nextTimerId then reads 4, the last id given
// out.
TEST(RuntimePrelude, TimersClockAndConsole) {
    // The clock follows due times, not real time. In the first row b is due at 0 while a and c are
    // due at 10, so the order is b, a, c and the clock ends at 10. In the row with a nested timer,
    // a runs at 5 and queues d, due at 5 + 0 with id 4; b has id 2 and goes before it, and c, due
    // at 6, comes last.
    const Case cases[] = {
        {"order by due time, then by id",
         R"(var seen = [];
            setTimeout(function () { seen.push("a"); }, 10);
            setTimeout(function () { seen.push("b"); }, 0);
            setTimeout(function () { seen.push("c"); }, 10);
            var ran = __flushTasks();
            log(seen.join(","), ran, performance.now());)",
         {"b,a,c 3 10"}},
        {"non-number, negative and NaN delays are zero",
         R"(var seen = [];
            setTimeout(function () { seen.push("late"); }, 1);
            setTimeout(function () { seen.push("string"); }, "5");
            setTimeout(function () { seen.push("negative"); }, -4);
            setTimeout(function () { seen.push("nan"); }, NaN);
            setTimeout(function () { seen.push("missing"); });
            __flushTasks();
            log(seen.join(","), performance.now());)",
         {"string,negative,nan,missing,late 1"}},
        {"a long timer runs at the next flush and moves the clock",
         R"(var at = -1;
            setTimeout(function () { at = performance.now(); }, 60000);
            log(__flushTasks(), at, __now);)",
         {"1 60000 60000"}},
        {"a timer created by a callback joins the same flush after older due timers",
         R"(var seen = [];
            setTimeout(function () { seen.push("a"); setTimeout(function () { seen.push("d"); }, 0); }, 5);
            setTimeout(function () { seen.push("b"); }, 5);
            setTimeout(function () { seen.push("c"); }, 6);
            log(__flushTasks(), seen.join(","));)",
         {"4 a,b,d,c"}},
        {"a delay counts from the current clock",
         R"(setTimeout(function () {}, 50); __flushTasks();
            var at = -1; setTimeout(function () { at = performance.now(); }, 10);
            __flushTasks(); log(at);)",
         {"60"}},
        {"clearTimeout removes one pending timer and ignores unknown ids",
         R"(var seen = [];
            var a = setTimeout(function () { seen.push("a"); }, 1);
            setTimeout(function () { seen.push("b"); }, 2);
            clearTimeout(a); clearTimeout(a); clearTimeout(99); clearTimeout("2"); clearImmediate(undefined);
            log(__flushTasks(), seen.join(","));
            clearTimeout(2); log(__timers.length);)",
         {"1 b", "0"}},
        {"ids are shared and consecutive; queueMicrotask returns undefined",
         R"(var a = setTimeout(function () {}, 0);
            var b = setImmediate(function () {});
            var c = queueMicrotask(function () {});
            var d = setTimeout(function () {}, 0);
            log(a, b, typeof c, d, __nextTimerId, clearImmediate === clearTimeout);)",
         {"1 2 undefined 4 4 true"}},
        {"microtasks wait for the next flush",
         R"(var seen = [];
            queueMicrotask(function () { seen.push("micro"); });
            seen.push("sync");
            log(seen.join(","));
            __flushTasks();
            log(seen.join(","));)",
         {"sync", "sync,micro"}},
        {"an empty flush returns zero and keeps the clock",
         R"(log(__flushTasks(), performance.now());)",
         {"0 0"}},
        {"a throwing callback ends the flush; the rest stay queued",
         R"(var seen = [];
            setTimeout(function () { seen.push("a"); }, 1);
            setTimeout(function () { throw new Error("boom"); }, 2);
            setTimeout(function () { seen.push("c"); }, 3);
            try { __flushTasks(); } catch (e) { log(e.message, performance.now(), __timers.length); }
            log(__flushTasks(), seen.join(","));)",
         {"boom 2 1", "1 a,c"}},
        {"a callback that is not a function throws a TypeError and is removed",
         R"(setTimeout(5, 1);
            setTimeout(function () { log("next"); }, 2);
            try { __flushTasks(); } catch (e) { log(e instanceof TypeError, __timers.length); }
            __flushTasks();)",
         {"true 1", "next"}},
        {"the guard stops a flush after 100,000 callbacks",
         R"(var n = 0;
            function again() { n += 1; setTimeout(again, 0); }
            setTimeout(again, 0);
            log(__flushTasks(), n, __timers.length);
            __timers.length = 0;)",
         {"100000 100000 1"}},
        {"console joins with one blank and maps to levels",
         R"(console.log("a", undefined, 1);
            console.warn("w", null, {});
            console.error([1, 2], true);
            try { console.info("x"); } catch (e) { log(e instanceof TypeError); }
            log(Object.keys(console).sort().join(","));)",
         {"a  1", "w  [object Object]", "1,2 true", "true", "error,log,warn"}},
        {"process and performance",
         R"(log(process.env.NODE_ENV, typeof performance.now, performance.now());)",
         {"production function 0"}},
        {"a timer callback is called as a method of its record with no arguments",
         R"(setTimeout(function () { log(typeof this.id, typeof this.at, arguments.length); }, 0, "extra");
            __flushTasks();)",
         {"number number 0"}},
    };
    // The expected ids and times count from a new realm, so rows must not share a boot: timers of
    // an earlier row would shift them.
    for (const auto& c : cases) {
        // Level trace keeps the console.log lines. With warn they would be dropped, as the last
        // test here shows, and the console row would lose its first entry.
        Booted b = boot_bundle(boot_body(c.body), "trace");
        // Expectations rather than assertions: a failing row still has its logs compared, and the
        // later rows still run.
        EXPECT_FALSE(b.report.failed) << c.name;
        EXPECT_EQ(b.report.logs, c.logs) << c.name;
    }
}

// The first boot moves its clock to 500 and uses two ids. Carried over, that state would make the
// second script log a clock of at least 500 and id 3 instead of 0 and 1.
TEST(RuntimePrelude, EachRealmRestartsTheClockAndTimerIds) {
    Booted first = boot_bundle(boot_body("setTimeout(function () {}, 500); __flushTasks(); setTimeout(function () {}, 1);"));
    // Arguments are evaluated from left to right, so the length is read after setTimeout has
    // queued its timer and is 1, not 0.
    Booted second = boot_bundle(boot_body("log(performance.now(), setTimeout(function () {}, 0), __timers.length);"));
    EXPECT_EQ(second.report.logs, std::vector<std::string>{"0 1 1"});
}

TEST(RuntimePrelude, ConsoleLevelsReachTheHost) {
    // The level is a lower bound: warn lets warnings and errors through and drops the console.log
    // line.
    Booted b = boot_bundle(boot_body(R"(console.log("i"); console.warn("w"); console.error("e");)"), "warn");
    // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
    // The one-element list in the test above needs none.
    EXPECT_EQ(b.report.logs, (std::vector<std::string>{"w", "e"}));
}

}  // namespace
}  // namespace skiv::test
