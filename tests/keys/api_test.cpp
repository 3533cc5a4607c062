// The exported operations' boundary: argument reading, the epoch rule, the missing data plane
// and the key operations' error order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "key_fixtures.hpp"
#include "skiv/skiv.hpp"

namespace skiv {
namespace {

// Accepted as a group id in exactly this form. Tests derive bad ids from it, for example by adding
// "==", since padding is refused.
const std::string kGroup = "oKGio6SlpqeoqaqrrK2urw";
const std::string kKey = "S3QMMDvynWA0cT66-v1j9Dj6JM39diGeDk3cyoO3ILA";
const std::string kDevice = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
// Serves as the file id. The letters must be lower case: the boundary test turns them to upper
// case and expects a refusal.
const std::string kHash = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
// A passcode that passes the first check, so that cases using it reach the group id and epoch
// checks.
const std::string kPass = "correct horse battery staple";

// Compared as whole values, so the tests pin the message as well as the kind.
const SkivDataError kNotRunning{SkivDataError::Kind::Invalid, "the sync is not running"};
const SkivDataError kBadEpoch{SkivDataError::Kind::Invalid, "the group epoch is not valid"};

// Picks the operation's own error out of a result. It gives nullptr both on success and when the
// error is an InternalFailure. The pointer leads into the result, so it may be used only while
// that result lives; a temporary lasts to the end of the full expression.
template <class T, class E>
const E* declared(const SkivResult<T, E>& result) {
    return result ? nullptr : std::get_if<E>(&result.error());
}
// The counterpart for InternalFailure, which the boundary test expects for arguments that could
// not be read. A declared error gives nullptr here.
template <class T, class E>
const InternalFailure* internal(const SkivResult<T, E>& result) {
    return result ? nullptr : std::get_if<InternalFailure>(&result.error());
}

TEST(KeyOperations, ReturnTheKnownTexts) {
    const auto& answer = keys::fixtures::kKeyAnswers[0];
    auto key = skiv_master_key(std::string(answer.passcode), std::string(answer.group_id),
                               answer.epoch);
    // Asserted first, because the next line dereferences the result.
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, answer.master_key);
    auto check = skiv_passcode_check(std::string(answer.passcode));
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, answer.check);
}

// The order is passcode, group id, epoch. The second row has all three wrong and must report the
// passcode; the third has a good passcode and must report the group id although its epoch is 0.
TEST(KeyOperations, FirstFailingStepDecidesTheVariant) {
    struct Case {
        std::string passcode, group_id;
        std::uint64_t epoch;
        SkivKeyError error;
    };
    const Case cases[] = {
        {"abcdefghijk", kGroup, 1, SkivKeyError::InvalidPasscode},
        {"abcdefghijk", "not a group", 0, SkivKeyError::InvalidPasscode},
        {kPass, "not a group", 0, SkivKeyError::InvalidGroupId},
        {kPass, kGroup + "==", 1, SkivKeyError::InvalidGroupId},
        {kPass, "oKGio6SlpqeoqaqrrK2urx", 1, SkivKeyError::InvalidGroupId},  // unused bits
        {kPass, "ABCDEFGHIJKLMNOPQRSTUVWX", 1, SkivKeyError::InvalidGroupId},  // 18 bytes
        {kPass, kGroup, 0, SkivKeyError::InvalidEpoch},
    };
    for (const auto& c : cases) {
        auto result = skiv_master_key(c.passcode, c.group_id, c.epoch);
        // Fails on success and on an InternalFailure alike, so a bad group id has to arrive here
        // as a declared key error.
        ASSERT_NE(declared(result), nullptr) << c.group_id;
        EXPECT_EQ(*declared(result), c.error) << c.group_id;
    }
    // The check operation refuses the same 11-character passcode as the key operation.
    auto short_check = skiv_passcode_check("abcdefghijk");
    ASSERT_NE(declared(short_check), nullptr);
    EXPECT_EQ(*declared(short_check), SkivKeyError::InvalidPasscode);
    EXPECT_EQ(skiv_key_error_message(SkivKeyError::InvalidGroupId), "the group id is not valid");
    EXPECT_EQ(skiv_key_error_message(SkivKeyError::Check),
              "the passphrase check could not be derived");
}

// The arguments are well-formed on purpose: a bad one would be reported as an InternalFailure
// before the missing sync is noticed. The other tests here start no sync either, since each
// skiv_sync_start call in them is refused.
TEST(VaultOperations, AnswerThatTheSyncIsNotRunning) {
    EXPECT_EQ(*declared(skiv_files()), kNotRunning);
    EXPECT_EQ(*declared(skiv_import({"/tmp/a"})), kNotRunning);
    EXPECT_EQ(*declared(skiv_export(kHash, "/tmp/out")), kNotRunning);
    // Blanks around the name do not make it a bad argument; the call still gets as far as the
    // running check.
    EXPECT_EQ(*declared(skiv_rename(kHash, "  new name  ")), kNotRunning);
    EXPECT_EQ(*declared(skiv_delete(kHash)), kNotRunning);
    EXPECT_EQ(*declared(skiv_copy(kHash)), kNotRunning);
    EXPECT_EQ(*declared(skiv_replace(kHash, "/tmp/a")), kNotRunning);
    // Epoch 2 matters: with 0 the answer would be kBadEpoch, as a later test shows.
    EXPECT_EQ(*declared(skiv_move(kGroup, 2, kKey, kHash)), kNotRunning);
    EXPECT_EQ(*declared(skiv_sync_info()), kNotRunning);
    EXPECT_EQ(*declared(skiv_sync_peers({{"peer", {"127.0.0.1:443", "[::1]:443"}}})), kNotRunning);
    // Without a running data plane, stopping is a no-op.
    skiv_sync_stop();
    skiv_sync_stop();
}

TEST(VaultOperations, AdoptNeedsNoRunningSync) {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/skiv-adopt-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    EXPECT_TRUE(skiv_adopt(root, kGroup, "AAECAwQFBgcICQoLDA0ODw", 2, kKey, kKey));
    // The epoch rule holds here too, and the refusal is a declared error, not an InternalFailure.
    EXPECT_EQ(*declared(skiv_adopt(root, kGroup, kGroup, 0, kKey, kKey)), kBadEpoch);
    // Reached even when an expectation above fails, since those do not leave the test. The earlier
    // assertion does, but then no directory was created.
    std::filesystem::remove_all(root);
}

TEST(VaultOperations, EpochZeroIsRefusedBeforeAnythingElse) {
    // No sync is running, yet the answer is kBadEpoch and not kNotRunning, so the epoch is checked
    // before the running state.
    EXPECT_EQ(*declared(skiv_move(kGroup, 0, kKey, kHash)), kBadEpoch);
    EXPECT_EQ(*declared(skiv_sync_start("/tmp/vault", kGroup, 0, kKey, kDevice)), kBadEpoch);
}

TEST(Boundary, RejectedArgumentsAreInternalFailuresNamingTheArgument) {
    std::string upper = kHash;
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    struct Case {
        std::string expected;
        // Points into one of the results below, which is why those are named locals and not
        // temporaries inside the table.
        const InternalFailure* failure;
    };
    // Kept alive for the pointers below.
    const auto copy = skiv_copy(upper);
    const auto rename_id = skiv_rename("", "name");
    const auto rename_name = skiv_rename(kHash, "a/b");
    // Both the group id and the epoch are wrong. The group id must be reported, because reading
    // the arguments comes first.
    const auto start_group = skiv_sync_start("/tmp/v", kGroup + "==", 0, kKey, kDevice);
    // Dropping the first character leaves the key one short, which is enough for a refusal.
    const auto start_key = skiv_sync_start("/tmp/v", kGroup, 1, kKey.substr(1), kDevice);
    const auto start_device = skiv_sync_start("/tmp/v", kGroup, 1, kKey, kDevice + "=");
    const auto move_group = skiv_move("x", 0, kKey, kHash);
    const auto adopt_key = skiv_adopt("/tmp/v", kGroup, kGroup, 0, kKey, "short");
    // The first peer is accepted even with an empty address list, so the failure lands on the
    // second, named peers[1] because indexes start at 0.
    const auto peers_endpoint = skiv_sync_peers({{"a", {}}, {"b c", {}}});
    // The numeric address at index 0 passes. The host name at index 1 is refused: an address needs
    // a literal IP and a port.
    const auto peers_address = skiv_sync_peers({{"a", {"127.0.0.1:443", "localhost:443"}}});
    const Case cases[] = {
        {"skiv_copy: argument \"id\": the file id is not a blob hash", internal(copy)},
        {"skiv_rename: argument \"id\": the file id is not a blob hash", internal(rename_id)},
        {"skiv_rename: argument \"name\": the file name is empty or carries a forbidden character",
         internal(rename_name)},
        // Arguments are read before the epoch rule applies.
        {"skiv_sync_start: argument \"group_id\": the group id is not valid", internal(start_group)},
        {"skiv_sync_start: argument \"master_key\": the master key is not valid", internal(start_key)},
        {"skiv_sync_start: argument \"device\": the device key is not valid", internal(start_device)},
        {"skiv_move: argument \"target_group_id\": the group id is not valid", internal(move_group)},
        {"skiv_adopt: argument \"new_master_key\": the master key is not valid", internal(adopt_key)},
        {"skiv_sync_peers: argument \"peers[1].endpoint_id\": the endpoint id is not valid",
         internal(peers_endpoint)},
        {"skiv_sync_peers: argument \"peers[0].addresses[1]\": the address is not a socket address",
         internal(peers_address)},
    };
    for (const auto& c : cases) {
        // A null pointer means the call succeeded or gave a declared error; either is wrong for
        // these rows, and the next line would dereference it.
        ASSERT_NE(c.failure, nullptr) << c.expected;
        EXPECT_EQ(c.failure->message, c.expected);
    }
    // The same identifier is a declared key error where the operation reads it itself.
    auto key = skiv_master_key(kPass, kGroup + "==", 1);
    ASSERT_NE(declared(key), nullptr);
    EXPECT_EQ(*declared(key), SkivKeyError::InvalidGroupId);
}

}  // namespace
}  // namespace skiv
