// The keychain of a session without any Secret Service (no keyring daemon on the bus, or no
// bus at all): the keys go to the private file store. The test command runs this program on
// such a session only.
#include <sys/stat.h>

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "identity.hpp"
#include "keychain.hpp"

namespace skiv::test {
namespace {

TEST(NoSecretService, KeysGoToThePrivateFileStore) {
    EXPECT_FALSE(shell::secret_service_present());
    QTemporaryDir data;
    const std::string directory = data.filePath("share/org.skiv.test.keychain").toStdString();
    std::shared_ptr<shell::Keychain> keychain = shell::application_keychain("org.skiv.test", directory);
    auto* files = dynamic_cast<shell::FileKeychain*>(keychain.get());
    ASSERT_NE(files, nullptr);
    EXPECT_EQ(files->directory(), directory);

    shell::Identity identity(keychain);
    const std::optional<std::string> key = identity.device_public_key();
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(identity.device_public_key(), key) << "the device keeps its key";
    struct stat st {};
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace skiv::test
