// Start-up: the core is booted once, the report lines reach the native log, and the health
// mode exits 0 or 1 only after the batches the boot queued were applied.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QTimer>

#include "app.hpp"
#include "engine/host.hpp"
#include "shell_fixture.hpp"

namespace skiv::test {
namespace {

// Both commits are made before boot returns ok, so the window with id 2 and its title are already
// queued when the shell sees the result.
const char* kGoodBundle = R"(
var mless = {
  boot: function () {
    __commit('{"op":"create","id":2,"kind":"macos_ns_window"}');
    __commit('{"op":"attribute","id":2,"name":"title","value":"Skiv"}');
    return {ok: true};
  },
  sendEvent: function () {},
  resolveCapability: function () {}
};)";

const char* kFailingBundle = R"(
var mless = {
  boot: function () {
    __commit('{"op":"create","id":2,"kind":"macos_ns_window"}');
    return {ok: false, error: {kind: "render", message: "the core failed to render"}};
  }
};)";

// Boots the engine with the embedded prelude followed by the given bundle and counts the call
// through boots. Both pointers are kept as they are, so the counter and the bundle text must
// outlive the delegate that holds the function.
shell::AppDelegate::BootFunction boot_with(const char* bundle, int* boots) {
    return [bundle, boots](std::shared_ptr<RenderCallback> r, std::shared_ptr<CapabilityCallback> c) {
        ++*boots;
        return engine::boot_texts({engine::embedded_texts().prelude, bundle}, std::move(r), std::move(c));
    };
}

TEST(Startup, HealthModeExitsZeroAfterApplyingTheFirstCommit) {
    TempConfig temp;
    int boots = 0;
    shell::AppDelegate delegate(temp.config, boot_with(kGoodBundle, &boots));
    EXPECT_EQ(delegate.launch({"/app/skiv", "--desktop-update-health"}), 0);
    EXPECT_EQ(boots, 1);
    ASSERT_NE(delegate.renderer, nullptr);
    // Id 2 is the one the bundle creates; the cast gives null both when nothing is held there and
    // when the element is of another type.
    auto* window = dynamic_cast<shell::MacosNsWindow*>(delegate.renderer->held(2));
    ASSERT_NE(window, nullptr) << "the boot's commit is applied before the exit";
    EXPECT_EQ(window->window()->windowTitle(), "Skiv");
    EXPECT_FALSE(delegate.startCore()) << "the core boots once per process";
    EXPECT_EQ(boots, 1);
}

TEST(Startup, HealthModeExitsOneWhenTheBootFailsAndLogsTheCoreLines) {
    TempConfig temp;
    int boots = 0;
    setenv("MLESS_LOG_LEVEL", "debug", 1);  // read by the core at boot
    CapturedLog log;
    shell::AppDelegate delegate(temp.config, boot_with(kFailingBundle, &boots));
    const int status = delegate.launch({"/app/skiv", "--desktop-update-health"});
    // The environment belongs to the whole process, so the level goes back to warn at once; the
    // native log tests count on it.
    setenv("MLESS_LOG_LEVEL", "warn", 1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(boots, 1);
    EXPECT_THAT(CapturedLog::lines(), ::testing::Contains("[core] debug: Error: the core failed to render"));
}

TEST(Startup, NormalModeBootsOnTheFirstTurnOfTheLoop) {
    TempConfig temp;
    int boots = 0;
    shell::AppDelegate delegate(temp.config, boot_with(kGoodBundle, &boots));
    // Quit from inside the loop once the boot's batch is applied.
    QTimer poll;
    // At 10 ms a turn, 500 polls are about five seconds. Both ways out exit with 5, so the check
    // on polls after the loop is what tells an applied batch from a timeout.
    int polls = 0;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        ++polls;
        if ((delegate.renderer && delegate.renderer->held(2) != nullptr) || polls > 500) QCoreApplication::exit(5);
    });
    poll.start(10);
    EXPECT_EQ(delegate.launch({"/app/skiv"}), 5);
    EXPECT_LE(polls, 500);
    EXPECT_EQ(boots, 1);
}

TEST(Startup, HealthArgumentAnywhere) {
    EXPECT_TRUE(shell::health_mode({"--desktop-update-health"}));
    EXPECT_TRUE(shell::health_mode({"/app/skiv", "x", "--desktop-update-health"}));
    // The argument has to match in full: with =1 added it is a different one.
    EXPECT_FALSE(shell::health_mode({"/app/skiv", "--desktop-update-health=1"}));
    EXPECT_FALSE(shell::health_mode({}));
}

}  // namespace
}  // namespace skiv::test
