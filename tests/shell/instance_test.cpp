// One running application per vault: a second launch for the same data directory and bundle
// identifier finds the first and asks it for its window; other vaults run side by side.
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "instance.hpp"
#include "shell_fixture.hpp"

namespace skiv::test {
namespace {

TEST(SingleInstance, OnePerVaultAndASecondLaunchAsksForTheWindow) {
    QTemporaryDir profile;
    QTemporaryDir other_profile;
    int activations = 0;
    auto first = std::make_unique<shell::SingleInstance>(profile.filePath("share"), "org.skiv.test");
    ASSERT_TRUE(first->acquire([&] { ++activations; }));
    EXPECT_TRUE(QFileInfo::exists(first->lock_path()));
    {
        shell::SingleInstance second(profile.filePath("share"), "org.skiv.test");
        EXPECT_FALSE(second.acquire({})) << "the same vault is already open";
        EXPECT_TRUE(second.activate_running());
        EXPECT_TRUE(spin_until([&] { return activations == 1; })) << "the running instance was asked for its window";
    }
    struct Case {
        const char* what;
        QString root;
        const char* bundle;
    };
    const Case side_by_side[] = {{"another data directory", other_profile.filePath("share"), "org.skiv.test"},
                                 {"another bundle identifier", profile.filePath("share"), "org.skiv.other"}};
    std::vector<std::unique_ptr<shell::SingleInstance>> running;
    for (const auto& c : side_by_side) {
        running.push_back(std::make_unique<shell::SingleInstance>(c.root, c.bundle));
        EXPECT_TRUE(running.back()->acquire({})) << c.what;
    }

    first.reset();
    shell::SingleInstance after(profile.filePath("share"), "org.skiv.test");
    EXPECT_TRUE(after.acquire({})) << "the vault is free once its instance ended";
    EXPECT_EQ(activations, 1);
}

}  // namespace
}  // namespace skiv::test
