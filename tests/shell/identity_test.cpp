// The device key, signatures and stored group keys, over an in-memory keychain.
#include <sys/stat.h>

#include <QDir>
#include <QTemporaryDir>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "identity.hpp"
#include "shell_fixture.hpp"

namespace skiv::test {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

// The id doubles as the tail of the keychain account, "group-key." + kGroup, which the tests below
// read directly to see what was stored.
const std::string kGroup = "AAAAAAAAAAAAAAAAAAAAAA";
// At 21 characters this clears the minimum length that "short" fails below.
const std::string kPassphrase = "correct horse battery";

// Answers are JSON text, so a string arrives inside quotes. An answer of "null" makes get throw,
// which fails the test instead of passing on a bogus value.
std::string unquote(const std::string& answer) { return json::parse(answer).get<std::string>(); }

TEST(DeviceIdentity, KeyIsCreatedOnceAndSignaturesVerify) {
    Performer p;
    const std::string first = p.call("skivDeviceKey", "{}");
    ASSERT_NE(first, "null");
    const std::string key = unquote(first);
    // 43 base64url characters without padding carry 32 bytes: 43 * 6 = 258 bits, 256 of them data.
    // The keychain item is those 32 bytes raw, not their text.
    EXPECT_EQ(key.size(), 43u);
    EXPECT_EQ(p.keychain->items.at("device-key").size(), 32u);
    // Compares the whole answers, quotes included. A call that made a new key each time would
    // differ here.
    EXPECT_EQ(p.call("skivDeviceKey", "{}"), first);

    const std::string signature = unquote(p.call("skivSign", R"({"message":""})"));
    // 64 bytes in unpadded base64url: 86 * 6 = 516 bits, of which 512 are data.
    EXPECT_EQ(signature.size(), 86u);
    auto verify = [&](const std::string& message, const std::string& sig, const std::string& authority) {
        return p.call("skivVerify", json{{"message", message}, {"signature", sig}, {"authority", authority}}.dump());
    };
    EXPECT_EQ(verify("", signature, key), "true");
    EXPECT_EQ(verify("x", signature, key), "false");
    // Inside the raw literal \n is a JSON escape, which the parser turns into a newline. The next
    // check passes real newlines that dump() escapes again, so both calls name the same message.
    const std::string signed_text = unquote(p.call("skivSign", R"({"message":"POST\n/v1/groups\n1700000000\n{}"})"));
    EXPECT_EQ(verify("POST\n/v1/groups\n1700000000\n{}", signed_text, key), "true");

    struct Case {
        std::string signature;
        std::string authority;
    };
    // Each entry spoils one half of the pair that verified above. The second swaps the last two
    // characters and keeps the length at 86, so only the alphabet can be the reason for refusal.
    // Bad input has to answer "false", not "null".
    const Case refused[] = {
        {signature.substr(0, 85), key},             // 85 characters
        {signature.substr(0, 84) + "+/", key},      // outside the base64url alphabet
        {signature + "==", key},                    // padding
        {signature, key.substr(0, 42)},             // 31 bytes of authority
        {signature, std::string(43, 'A')},          // a key that is not a valid point
        {"", key},
    };
    for (const auto& c : refused) EXPECT_EQ(verify("", c.signature, c.authority), "false") << c.signature << " " << c.authority;
}

TEST(DeviceIdentity, UnusableKeychainStatesGiveNoKey) {
    {
        Performer p;
        // One byte short of the 32 a device key takes.
        p.keychain->items["device-key"] = std::vector<unsigned char>(31, 7);
        EXPECT_EQ(p.call("skivDeviceKey", "{}"), "null");
        EXPECT_EQ(p.call("skivSign", R"({"message":"m"})"), "null");
        // A fresh key written by either call above would have made this 32.
        EXPECT_EQ(p.keychain->items["device-key"].size(), 31u) << "a bad item is never replaced";
    }
    {
        Performer p;
        // With nothing stored, a key given out now could not be found again by the next call, so
        // the answer has to be null.
        p.keychain->refuse_writes = true;
        EXPECT_EQ(p.call("skivDeviceKey", "{}"), "null");
        EXPECT_TRUE(p.keychain->items.empty());
    }
    {
        Performer p;
        p.keychain->fail_with = -25293;
        // Capturing starts just before the call, and ElementsAre accepts exactly one line, which
        // must carry the status set above.
        CapturedLog log;
        EXPECT_EQ(p.call("skivDeviceKey", "{}"), "null");
        EXPECT_THAT(CapturedLog::lines(), ElementsAre("[shell] error: read the device key: -25293"));
    }
}

TEST(GroupKeys, DerivedKeysAreStoredAsRecordsAndBadPassphrasesChangeNothing) {
    Performer p;
    EXPECT_EQ(p.call("skivGroupKey", json{{"passcode", kPassphrase}, {"groupId", kGroup}}.dump()), "true");
    const json stored = json::parse(p.keychain->text("group-key." + kGroup));
    EXPECT_EQ(stored["epoch"], 1) << "the epoch defaults to 1";
    EXPECT_EQ(stored["master"].get<std::string>().size(), 43u);
    // rfind with position 0 can match only at the start, so this is a prefix test. It pins the
    // field order and the absence of spaces in the record.
    EXPECT_EQ(p.keychain->text("group-key." + kGroup).rfind("{\"epoch\":1,\"master\":\"", 0), 0u);

    EXPECT_EQ(p.call("skivGroupKey", json{{"passcode", kPassphrase}, {"groupId", kGroup}, {"epoch", 3}}.dump()), "true");
    EXPECT_EQ(json::parse(p.keychain->text("group-key." + kGroup))["epoch"], 3);
    // Taken while the record holds epoch 3. The refused call with epoch 4 would show up as a
    // difference if it stored anything.
    const std::string before = p.keychain->text("group-key." + kGroup);

    CapturedLog log;
    EXPECT_EQ(p.call("skivGroupKey", json{{"passcode", "short"}, {"groupId", kGroup}, {"epoch", 4}}.dump()), "false");
    EXPECT_EQ(p.call("skivGroupKey", json{{"passcode", kPassphrase}, {"groupId", "not-a-group"}}.dump()), "false");
    EXPECT_EQ(p.keychain->text("group-key." + kGroup), before);
    // The order matters: one line for each refused call, first the short passcode, then the group
    // id.
    EXPECT_THAT(CapturedLog::lines(),
                ElementsAre("[shell] error: derive the group key: the passcode is shorter than the minimum length",
                            "[shell] error: derive the group key: the group id is not valid"));
}

TEST(GroupKeys, PassphraseCheck) {
    Performer p;
    const std::string check = unquote(p.call("skivCheck", json{{"passcode", kPassphrase}}.dump()));
    EXPECT_EQ(check.size(), 43u);
    // The check must depend on the passphrase alone. A random part in it would make two calls
    // disagree.
    EXPECT_EQ(unquote(p.call("skivCheck", json{{"passcode", kPassphrase}}.dump())), check);
    CapturedLog log;
    // A missing passcode is handled as one that is too short, as the log line shows.
    EXPECT_EQ(p.call("skivCheck", "{}"), "null");
    EXPECT_THAT(CapturedLog::lines(),
                ElementsAre("[shell] error: derive the passphrase check: the passcode is shorter than the minimum length"));
}

TEST(GroupKeys, BareMasterTextIsReadAsEpochOneAndRewritten) {
    // The keychain is shared with the Identity, so the test can plant items beneath it and see
    // what it writes back.
    auto keychain = std::make_shared<MemoryKeychain>();
    const std::string master(43, 'k');
    // Just the 43 characters of the master, with no JSON around them and no epoch.
    keychain->items["group-key." + kGroup] = std::vector<unsigned char>(master.begin(), master.end());
    shell::Identity identity(keychain);
    auto key = identity.load_group_key(kGroup);
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->epoch, 1u);
    EXPECT_EQ(key->master, master);
    // Loading is not a pure read: it has replaced the bare text with the record form, the same
    // layout that skivGroupKey stores.
    EXPECT_EQ(keychain->text("group-key." + kGroup), "{\"epoch\":1,\"master\":\"" + master + "\"}");

    // The bytes 0xff and 0xfe occur nowhere in valid UTF-8.
    keychain->items["group-key.bad"] = {0xff, 0xfe};
    EXPECT_FALSE(identity.load_group_key("bad").has_value()) << "data that is not UTF-8 is no key";
    EXPECT_FALSE(identity.load_group_key("missing").has_value());
}

TEST(GroupKeys, ForgettingAGroup) {
    Performer p;
    p.call("skivGroupKey", json{{"passcode", kPassphrase}, {"groupId", kGroup}}.dump());
    // Sets the data plane going first, so that the ticking() check below has something to show.
    p.caps->data_plane().watch(5);
    EXPECT_EQ(p.call("skivForgetGroup", json{{"groupId", kGroup}}.dump()), "true");
    EXPECT_EQ(p.keychain->text("group-key." + kGroup), "<none>");
    EXPECT_FALSE(p.caps->data_plane().ticking()) << "forgetting stops the data plane and its ticker";
    // Forgetting is idempotent: a group without a stored key counts as forgotten.
    EXPECT_EQ(p.call("skivForgetGroup", json{{"groupId", "never-stored"}}.dump()), "true");
    // The item is already gone, so this failure status is what turns the answer from "true" to
    // "false". Only a missing item is excused.
    p.keychain->fail_with = -25291;
    EXPECT_EQ(p.call("skivForgetGroup", json{{"groupId", kGroup}}.dump()), "false");
}

}  // namespace
}  // namespace skiv::test

namespace skiv::test {
namespace {

// The private file store used where the session has no Secret Service.
TEST(FileKeychain, PrivateFilesReplacedWholeAndRemoved) {
    QTemporaryDir data;
    const std::string directory = data.filePath("share/app.keychain").toStdString();
    shell::FileKeychain keychain(directory);
    using Bytes = std::vector<unsigned char>;
    // Nothing has been written yet, and an empty store reports a missing item, not a failure.
    EXPECT_TRUE(std::holds_alternative<shell::KeychainNotFound>(keychain.read("device-key")));
    EXPECT_EQ(keychain.remove("device-key"), shell::kKeychainNotFound);

    // The zero bytes at both ends show whether the length survives without relying on a
    // terminator.
    const Bytes seed = {0x00, 0xff, 0x10, 0x00};
    ASSERT_TRUE(keychain.write("device-key", seed));
    ASSERT_TRUE(keychain.write("group-key.AAAAAAAAAAAAAAAAAAAAAA", Bytes{'a', 'b'}));
    // Shorter than the value before it: writing over the old file without cutting it would leave
    // "cb".
    ASSERT_TRUE(keychain.write("group-key.AAAAAAAAAAAAAAAAAAAAAA", Bytes{'c'}));
    shell::KeychainRead device = keychain.read("device-key");
    ASSERT_TRUE(std::holds_alternative<Bytes>(device));
    EXPECT_EQ(std::get<Bytes>(device), seed);
    shell::KeychainRead group = keychain.read("group-key.AAAAAAAAAAAAAAAAAAAAAA");
    ASSERT_TRUE(std::holds_alternative<Bytes>(group));
    EXPECT_EQ(std::get<Bytes>(group), Bytes{'c'});

    struct stat st {};
    ASSERT_EQ(::stat(directory.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the store's directory is private";
    ASSERT_EQ(::stat((directory + "/device-key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "each item is private";
    // QDir::Hidden makes dot files count too. The two expected files are the device key and the
    // one group key, which was written twice.
    EXPECT_EQ(QDir(QString::fromStdString(directory)).entryList(QDir::Files | QDir::Hidden).size(), 2)
        << "no temporary file is left behind";

    // The account name becomes the file name, so names that are empty, hold a slash or a space, or
    // start with a dot are refused. "../device-key" would otherwise land outside the directory.
    // Reading such a name gives not found, the same as an absent item.
    for (const std::string bad : {"", "../device-key", "a/b", ".hidden", "sp ace"}) {
        EXPECT_FALSE(keychain.write(bad, seed)) << bad;
        EXPECT_TRUE(std::holds_alternative<shell::KeychainNotFound>(keychain.read(bad))) << bad;
    }
    EXPECT_EQ(keychain.remove("device-key"), 0);
    EXPECT_TRUE(std::holds_alternative<shell::KeychainNotFound>(keychain.read("device-key")));
}

}  // namespace
}  // namespace skiv::test
