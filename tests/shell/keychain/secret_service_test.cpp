// The Secret Service keychain against a real, private keyring daemon (the test command starts
// one on its own session bus).
#include <gtest/gtest.h>

#include "keychain.hpp"

namespace skiv::test {
namespace {

using shell::KeychainFailure;
using shell::KeychainNotFound;
using Bytes = std::vector<unsigned char>;

TEST(SecretServiceKeychain, StoresReplacesReadsAndRemovesBinaryItems) {
    shell::SecretServiceKeychain keychain("org.skiv.test");
    shell::SecretServiceKeychain other_service("org.skiv.other");
    const Bytes seed = {0x00, 0x01, 0xff, 0x00, 0x7f, 0x80};

    EXPECT_TRUE(std::holds_alternative<KeychainNotFound>(keychain.read("device-key")));
    auto read_bytes = [](shell::Keychain& k, const std::string& account) -> Bytes {
        shell::KeychainRead r = k.read(account);
        if (auto* data = std::get_if<Bytes>(&r)) return *data;
        if (std::holds_alternative<KeychainFailure>(r)) ADD_FAILURE() << "read failed: " << std::get<KeychainFailure>(r).status;
        return {};
    };
    ASSERT_TRUE(keychain.write("device-key", seed));
    EXPECT_EQ(read_bytes(keychain, "device-key"), seed) << "bytes, NULs included, come back as stored";
    EXPECT_TRUE(std::holds_alternative<KeychainNotFound>(other_service.read("device-key")))
        << "items are separated by service";

    const std::string record = "{\"epoch\":2,\"master\":\"m\"}";
    ASSERT_TRUE(keychain.write("group-key.g", Bytes(record.begin(), record.end())));
    ASSERT_TRUE(keychain.write("group-key.g", Bytes{'n', 'e', 'w'}));
    EXPECT_EQ(read_bytes(keychain, "group-key.g"), (Bytes{'n', 'e', 'w'})) << "a second write replaces";

    EXPECT_EQ(keychain.remove("group-key.g"), 0);
    EXPECT_EQ(keychain.remove("group-key.g"), shell::kKeychainNotFound);
    EXPECT_TRUE(std::holds_alternative<KeychainNotFound>(keychain.read("group-key.g")));
    EXPECT_EQ(read_bytes(keychain, "device-key"), seed) << "other accounts are untouched";
    EXPECT_EQ(keychain.remove("device-key"), 0);
}

}  // namespace
}  // namespace skiv::test
