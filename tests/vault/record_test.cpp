// Sealed records: key derivation, key wrapping, the exact JSON forms and their strict reading,
// opening checks, the record digest, record files and the winner rule.
#include "vault/record.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "keys/base64.hpp"
#include "vault_fixture.hpp"

namespace skiv::vault {
namespace {

using testing::master_key;
using testing::TempDir;
using testing::write_text;

// Checks how records are sealed, written, read back and ranked, against values worked out
// independently: published HKDF output, literal JSON, digests and ciphertexts made directly with
// libsodium. The tests share one set of sample values: a metadata object, its exact JSON text and
// keys derived from a one-byte fill. A record's path runs from metadata to JSON, to ciphertext
// under the metadata key, to a record with id, epoch, nonce and ciphertext, and then to a file.
// The failure tables pin which error each stage reports, so a change that moves a check to another
// stage shows up here.
const std::string kId(64, 'a');
const std::string kNonce = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEB";     // 24 bytes of 0x01
const std::string kDevice = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI";  // 32 bytes of 0x02

// The defaults must stay equal to the revision and deleted values spelled out in kSampleJson,
// because tests compare the two forms directly. The parse results are dereferenced unchecked, so
// the constants above have to remain valid. Only the winner test passes another revision.
FileMetadata sample_metadata(std::uint64_t revision = 3, bool deleted = false) {
    return FileMetadata{*keys::FileId::parse(kId),
                        *keys::FileName::parse("report.pdf"),
                        42,
                        WrappedKey{"wrap-nonce", "wrap-cipher"},
                        *FileNonce::parse(kNonce),
                        1700000000,
                        *keys::DeviceKey::parse(kDevice),
                        revision,
                        deleted};
}

// Built from the three constants above, which must stay defined before it: within one source file,
// namespace-scope objects are initialised in order of definition. Member order and the lack of
// spaces matter, since the writer's output is compared with this text character for character.
const std::string kSampleJson =
    R"({"id":")" + kId + R"(","name":"report.pdf","size":42,"key":{"nonce":"wrap-nonce",)"
    R"("ciphertext":"wrap-cipher"},"nonce":")" + kNonce + R"(","importedAt":1700000000,)"
    R"("device":")" + kDevice + R"(","revision":3,"deleted":false})";

ContentKeys keys_of(std::uint8_t fill) { return *content_keys(master_key(fill)); }

TEST(ContentKeys, HkdfMatchesRfc5869AndTheTwoKeysDiffer) {
    // RFC 5869 test case 1, first 32 bytes of the output.
    std::vector<std::uint8_t> ikm(22, 0x0b), salt, info;
    // The salt is the 13 bytes 00 to 0c and the info the 10 bytes f0 to f9. Both loops end well
    // below 255, so the 8-bit counters cannot wrap.
    for (std::uint8_t i = 0; i <= 0x0c; ++i) salt.push_back(i);
    for (std::uint8_t i = 0xf0; i <= 0xf9; ++i) info.push_back(i);
    EXPECT_EQ(keys::hex_encode(hkdf_sha256(salt, ikm, info)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");

    const auto keys = keys_of(1);
    const std::string salt_text = "skiv.content", metadata_info = "skiv.metadata";
    const auto master = master_key(1);
    // Recomputes the metadata key from its parts: the master key is the input key material,
    // "skiv.content" the salt and "skiv.metadata" the info. This pins both labels; changing either
    // yields a different key, under which existing records no longer open.
    EXPECT_EQ(keys.metadata_key(),
              hkdf_sha256({reinterpret_cast<const std::uint8_t*>(salt_text.data()), salt_text.size()},
                          master.bytes(),
                          {reinterpret_cast<const std::uint8_t*>(metadata_info.data()),
                           metadata_info.size()}));
    // The same master key must give separate keys for metadata and for wrapping, and a different
    // master key must give a different metadata key.
    EXPECT_NE(keys.metadata_key(), keys.wrapping_key());
    EXPECT_NE(keys.metadata_key(), keys_of(2).metadata_key());
}

TEST(KeyWrapping, RoundTripAndFailures) {
    const auto keys = keys_of(1);
    auto file_key = FileKey::random();
    ASSERT_TRUE(file_key);
    auto wrapped = keys.wrap(*file_key);
    ASSERT_TRUE(wrapped);
    // Lengths of unpadded base64url: 24 nonce bytes become 32 characters, and 48 bytes, a 32-byte
    // key plus a 16-byte tag, become 64.
    EXPECT_EQ(wrapped->nonce.size(), 32u);
    EXPECT_EQ(wrapped->ciphertext.size(), 64u);
    EXPECT_EQ(*keys.unwrap(*wrapped), *file_key);

    // The first character replaced by another one (the wrapping is random, so it may be a "B").
    const std::string changed =
        (wrapped->ciphertext[0] == 'B' ? "C" : "B") + wrapped->ciphertext.substr(1);
    // A null keys pointer stands for the keys of another master, created after the table. The
    // expected errors separate two stages: text that does not decode to the right form is
    // Encoding, while text that decodes but fails authentication is Open. "AAAA" is valid
    // base64url for 3 bytes, fewer than the 16 of a tag, so it counts as Open.
    const struct {
        const char* name;
        WrappedKey wrapped;
        const ContentKeys* keys;
        ContentError error;
    } cases[] = {
        {"another group's wrapping key", *wrapped, nullptr, ContentError::Open},
        {"31-character nonce", {wrapped->nonce.substr(1), wrapped->ciphertext}, &keys, ContentError::Encoding},
        {"padded ciphertext", {wrapped->nonce, wrapped->ciphertext + "=="}, &keys, ContentError::Encoding},
        {"ciphertext shorter than a tag", {wrapped->nonce, "AAAA"}, &keys, ContentError::Open},
        {"changed ciphertext", {wrapped->nonce, changed}, &keys, ContentError::Open},
    };
    const auto other = keys_of(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ContentKeys& with = c.keys ? *c.keys : other;
        auto unwrapped = with.unwrap(c.wrapped);
        // The assertion leaves the test at once if unwrapping succeeded, because error() may be
        // read only when there is an error.
        ASSERT_FALSE(unwrapped);
        EXPECT_EQ(unwrapped.error(), c.error);
    }
    EXPECT_EQ(content_error_message(ContentError::Open), "the content could not be opened");
    EXPECT_EQ(content_error_message(ContentError::Encoding), "the content is not valid base64");
}

TEST(MetadataJson, WrittenInFixedOrderWithoutSpaces) {
    EXPECT_EQ(*metadata_json(sample_metadata()), kSampleJson);
    EXPECT_EQ(*read_metadata_json(kSampleJson), sample_metadata());
}

TEST(MetadataJson, ReadingAcceptsAnyOrderAndUnknownMembers) {
    // Covers what a tolerant reader has to accept: unknown members at both levels, spaces around
    // the name that are trimmed away, and a space after the closing brace. The two objects in
    // "more" each have a member "a", so the check for repeated names must work per object and not
    // across the whole text.
    const std::string reordered =
        R"({"note":"ignored","deleted":false,"revision":3,"device":")" + kDevice +
        R"(","importedAt":1700000000,"nonce":")" + kNonce +
        R"(","key":{"ciphertext":"wrap-cipher","extra":1,"nonce":"wrap-nonce"},)"
        R"("size":42,"name":"  report.pdf ","id":")" + kId + R"(","more":[{"a":1},{"a":2}]} )";
    auto read = read_metadata_json(reordered);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, sample_metadata());
}

TEST(MetadataJson, ReadingRejectsMissingRepeatedAndIllTypedMembers) {
    // Replaces the first occurrence only. A pattern that is not found fails the expectation and
    // then makes std::string::replace throw, so a case cannot silently test the unchanged sample.
    // EXPECT is used because ASSERT needs a function returning void.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Each text differs from the valid sample in one respect. 18446744073709551616 is 2^64, one
    // more than a 64-bit unsigned size can hold, and 42 characters of kDevice carry 252 bits,
    // enough for only 31 whole bytes. The wrapped key's texts are not checked for form here: the
    // sample's "wrap-nonce" is accepted by the reader, and such errors surface when the key is
    // unwrapped.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"no revision", replace(kSampleJson, R"("revision":3,)", "")},
        {"no key nonce", replace(kSampleJson, R"("nonce":"wrap-nonce",)", "")},
        {"repeated size", replace(kSampleJson, R"("size":42,)", R"("size":42,"size":42,)")},
        {"repeated inside key", replace(kSampleJson, R"("ciphertext":"wrap-cipher")",
                                        R"("ciphertext":"wrap-cipher","nonce":"x")")},
        {"negative size", replace(kSampleJson, R"("size":42)", R"("size":-1)")},
        {"fractional size", replace(kSampleJson, R"("size":42)", R"("size":42.5)")},
        {"size beyond 64 bits", replace(kSampleJson, R"("size":42)", R"("size":18446744073709551616)")},
        {"deleted as number", replace(kSampleJson, R"("deleted":false)", R"("deleted":0)")},
        {"upper-case id", replace(kSampleJson, kId, std::string(64, 'A'))},
        {"empty name", replace(kSampleJson, R"("name":"report.pdf")", R"("name":"   ")")},
        {"name with slash", replace(kSampleJson, R"("name":"report.pdf")", R"("name":"a/b")")},
        {"device of 31 bytes", replace(kSampleJson, kDevice, kDevice.substr(0, 42))},
        {"nonce of 31 characters", replace(kSampleJson, kNonce, kNonce.substr(1))},
        {"nonce with padding", replace(kSampleJson, kNonce, kNonce + "=")},
        {"key as string", replace(kSampleJson, R"({"nonce":"wrap-nonce","ciphertext":"wrap-cipher"})", R"("k")")},
        {"array", "[" + kSampleJson + "]"},
        {"trailing text", kSampleJson + "x"},
        {"not JSON", "report.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = read_metadata_json(c.text);
        ASSERT_FALSE(read);
        // Bad base64url inside the metadata, such as a padded nonce, is reported as Json too;
        // Encoding is kept for the texts of a record or a wrapped key.
        EXPECT_EQ(read.error(), ContentError::Json);
    }
}

// The digest is SHA-256 over the id text, the epoch (8 bytes, big-endian), the nonce text and
// the ciphertext text, for records of every size: computed here with libsodium from that
// definition and compared, as bytes and as text.
TEST(SealedRecord, DigestIsTheSha256OfItsPartsAtEverySize) {
    const auto id = *keys::FileId::parse(
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
    struct Case {
        std::uint64_t epoch;
        std::size_t nonce;
        std::size_t ciphertext;
    };
    // Id, epoch and a 32-character nonce make 64 + 8 + 32 = 104 bytes, which is 40 past a 64-byte
    // SHA-256 block. A ciphertext of 55 - 40 = 15 therefore ends at 119 bytes, the last length
    // whose padding still fits its block, and 64 - 40 = 24 ends exactly on a block boundary at
    // 128. The large epochs exercise the upper bytes of the epoch field.
    const std::vector<Case> cases = {
        {0, 0, 0},          {1, 32, 0},          {UINT64_MAX, 32, 1},
        {7, 32, 55 - 40},   {7, 32, 64 - 40},    {3, 32, 600},
        {3, 31, 4096 + 3},  {std::uint64_t{1} << 40, 32, 200000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nonce) + " + " + std::to_string(c.ciphertext));
        Sealed sealed{id, c.epoch, std::string(c.nonce, 'n'), std::string(c.ciphertext, 'c')};
        // A varying pattern replaces the uniform fill, so that blocks hashed in the wrong order or
        // from the wrong offset change the digest.
        for (std::size_t i = 0; i < sealed.ciphertext.size(); ++i)
            sealed.ciphertext[i] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"[i % 64];
        std::string input = id.text();
        // Appends the most significant byte first: epoch 7 becomes seven zero bytes and then 07,
        // while 2^40 puts 01 in the third byte.
        for (int shift = 56; shift >= 0; shift -= 8)
            input.push_back(static_cast<char>(c.epoch >> shift));
        input += sealed.nonce + sealed.ciphertext;
        std::array<std::uint8_t, 32> expected;
        crypto_hash_sha256(expected.data(), reinterpret_cast<const std::uint8_t*>(input.data()),
                           input.size());
        EXPECT_EQ(sealed.digest_bytes(), expected);
        EXPECT_EQ(sealed.digest(), keys::hex_encode(expected));
    }
}

TEST(SealedRecord, JsonDigestAndStrictReading) {
    Sealed fixed{*keys::FileId::parse(
                     "abababababababababababababababababababababababababababababababab"),
                 2, "nonce-text", "cipher-text"};
    // A literal digest fixes the format itself. Record files are named by digest, so a different
    // result here would no longer match names already on disk.
    EXPECT_EQ(fixed.digest(), "4382604f57f0614722ae0b37031387a293060f645e57d7da7c6d93f32e416225");
    const std::string json = fixed.json();
    EXPECT_EQ(json, R"({"id":"abababababababababababababababababababababababababababababababab",)"
                    R"("epoch":2,"nonce":"nonce-text","ciphertext":"cipher-text"})");
    EXPECT_EQ(*read_sealed_json(json), fixed);
    // Member order, an unknown member and trailing whitespace do not affect the value read, but
    // they are not kept: writing the record again gives the fixed form.
    EXPECT_EQ(*read_sealed_json(
                  R"({"ciphertext":"cipher-text","x":null,"nonce":"nonce-text","epoch":2,)"
                  R"("id":"abababababababababababababababababababababababababababababababab"}  )"
                  "\n"),
              fixed);
    // Besides a short id and a missing one, this covers an epoch repeated by reopening the object,
    // and a second JSON value after a complete one. Trailing whitespace is accepted, other
    // trailing text is not.
    for (const std::string& bad : {
             std::string(R"({"id":"ab","epoch":2,"nonce":"n","ciphertext":"c"})"),
             std::string(R"({"epoch":2,"nonce":"n","ciphertext":"c"})"),
             json.substr(0, json.size() - 1) + R"(,"epoch":3})",
             json + "{}",
             std::string("not json"),
             std::string(""),
         }) {
        SCOPED_TRACE(bad);
        auto read = read_sealed_json(bad);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "the metadata is not valid");
    }
}

// Texts that are not base64url as read from a peer are written escaped, and read back as they
// were; text that is not UTF-8 cannot be written.
TEST(SealedRecord, JsonEscapesWhatNeedsIt) {
    const auto id =
        *keys::FileId::parse("abababababababababababababababababababababababababababababababab");
    const std::string head = R"({"id":"abababababababababababababababababababababababababababababababab",)";
    const struct {
        std::string nonce;
        std::string ciphertext;
        std::string json;
    } cases[] = {
        {"n\"q", "c\\s", head + R"("epoch":7,"nonce":"n\"q","ciphertext":"c\\s"})"},
        {"tab\tline\n", "\x01", head + R"("epoch":7,"nonce":"tab\tline\n","ciphertext":"\u0001"})"},
        {"\x7f", "\xc3\xa9", head + "\"epoch\":7,\"nonce\":\"\x7f\",\"ciphertext\":\"\xc3\xa9\"}"},
        {"", "", head + R"("epoch":7,"nonce":"","ciphertext":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Sealed sealed{id, 7, c.nonce, c.ciphertext};
        EXPECT_EQ(sealed.json(), c.json);
        EXPECT_EQ(*read_sealed_json(sealed.json()), sealed);
    }
    // The byte 0xff cannot occur in UTF-8, so writing it must throw. The cast to void marks the
    // result as deliberately dropped.
    EXPECT_THROW((void)Sealed(id, 7, "\xff", "c").json(), std::exception);
}

TEST(SealedRecord, OpensOnlyUnchangedUnderItsOwnKey) {
    const auto keys = keys_of(1);
    auto sealed = keys.seal_metadata(5, sample_metadata());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->epoch, 5u);
    EXPECT_EQ(sealed->id.text(), kId);
    EXPECT_EQ(*keys.open_metadata(*sealed), sample_metadata());

    // Re-sealing the same metadata gives another record.
    auto again = keys.seal_metadata(5, sample_metadata());
    EXPECT_NE(again->nonce, sealed->nonce);
    EXPECT_NE(again->digest(), sealed->digest());

    // A record whose metadata names another id: sealed by hand under the right key.
    auto foreign = [&] {
        FileMetadata other = sample_metadata();
        other.id = *keys::FileId::parse(std::string(64, 'b'));
        auto record = *keys.seal_metadata(5, other);
        record.id = sample_metadata().id;
        return record;
    }();
    auto with = [&](auto change) {
        Sealed copy = *sealed;
        change(copy);
        return copy;
    };
    // As in the wrapping table, null keys mean another master's keys. Changing the epoch from 5 to
    // 6 gives Open because the epoch is authenticated along with the ciphertext. A 23-byte nonce
    // is well-formed base64url but still counts as Encoding, since its decoded length is wrong.
    // Identity is reached only once the record has been decrypted and its metadata read.
    const struct {
        const char* name;
        Sealed record;
        const ContentKeys* keys;
        ContentError error;
    } cases[] = {
        {"epoch changed", with([](Sealed& s) { s.epoch = 6; }), &keys, ContentError::Open},
        {"another master key", *sealed, nullptr, ContentError::Open},
        {"ciphertext changed", with([](Sealed& s) { s.ciphertext[3] = s.ciphertext[3] == 'A' ? 'B' : 'A'; }), &keys, ContentError::Open},
        {"bad nonce text", with([](Sealed& s) { s.nonce += "!"; }), &keys, ContentError::Encoding},
        {"bad ciphertext text", with([](Sealed& s) { s.ciphertext += "="; }), &keys, ContentError::Encoding},
        {"nonce of 23 bytes", with([](Sealed& s) { s.nonce = keys::base64url_encode(std::vector<std::uint8_t>(23)); }), &keys, ContentError::Encoding},
        {"metadata of another id", foreign, &keys, ContentError::Identity},
    };
    const auto other = keys_of(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = (c.keys ? *c.keys : other).open_metadata(c.record);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.error);
    }
    EXPECT_EQ(content_error_message(ContentError::Identity), "the metadata does not match its record");
}

TEST(SealedRecord, PlaintextWithoutRevisionIsNotValidJson) {
    // Sealed by hand so that the plaintext can be anything.
    const auto keys = keys_of(1);
    // Supplies the id and epoch 1; the nonce and ciphertext are replaced below.
    auto sealed = *keys.seal_metadata(1, sample_metadata());
    std::string plain = kSampleJson;
    // 13 is the length of the removed text "revision":3, with its quotes, colon and comma.
    plain.replace(plain.find(R"("revision":3,)"), 13, "");
    std::array<std::uint8_t, 24> nonce{};
    // The associated data is the 13-byte label followed by the epoch as 8 big-endian bytes, 21 in
    // total. Epoch 1 therefore sets just the last byte, ad[20]. It must agree with sealed.epoch,
    // or opening would stop at Open before the JSON is read.
    std::array<std::uint8_t, 21> ad{};
    std::memcpy(ad.data(), "skiv.metadata", 13);
    ad[20] = 1;
    // Leaves 16 bytes beyond the plaintext for the Poly1305 tag that the combined form appends.
    std::vector<std::uint8_t> cipher(plain.size() + 16);
    unsigned long long length = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        cipher.data(), &length, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
        ad.data(), ad.size(), nullptr, nonce.data(), keys.metadata_key().data());
    sealed.nonce = keys::base64url_encode(nonce);
    sealed.ciphertext = keys::base64url_encode(cipher);
    // Authentication passes here, so the error comes from reading the plaintext, which shows that
    // decrypted metadata gets the same strict reading as other text.
    EXPECT_EQ(keys.open_metadata(sealed).error(), ContentError::Json);

    plain = kSampleJson;
    // Position 1 is just after the opening brace. An unknown member must not prevent opening, so
    // records carrying additional members stay readable.
    plain.insert(1, R"("note":"hi",)");
    // The new plaintext is longer than the first one, so the buffer has to be resized before
    // encrypting. The nonce text in the record still applies; only the ciphertext is replaced.
    cipher.assign(plain.size() + 16, 0);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        cipher.data(), &length, reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size(),
        ad.data(), ad.size(), nullptr, nonce.data(), keys.metadata_key().data());
    sealed.ciphertext = keys::base64url_encode(cipher);
    EXPECT_EQ(*keys.open_metadata(sealed), sample_metadata());
}

TEST(RecordFile, WriteReadAndBadFiles) {
    TempDir dir;
    const auto keys = keys_of(1);
    const auto sealed = *keys.seal_metadata(1, sample_metadata());
    // The test does not create the metadata and id directories itself, so the write has to make
    // the missing parents.
    const auto path = dir.path() / "metadata" / kId / (sealed.digest() + ".meta");
    ASSERT_TRUE(write_record_file(path, sealed));
    EXPECT_EQ(testing::read_text(path), sealed.json());
    EXPECT_EQ(*read_record_file(path), sealed);
    // Only the record file is left in the directory.
    EXPECT_EQ(testing::entries(path.parent_path()),
              std::vector<std::string>{path.filename().string()});

    // Whitespace after the JSON is tolerated in files as well. Unreadable content gives the
    // metadata message, whereas a directory or a missing path gives the FileSystem kind, so
    // callers can tell a bad record from a failed read.
    write_text(dir.path() / "spaces.meta", sealed.json() + " \n\t");
    EXPECT_EQ(*read_record_file(dir.path() / "spaces.meta"), sealed);
    write_text(dir.path() / "text.meta", "hello");
    EXPECT_EQ(read_record_file(dir.path() / "text.meta").error().message(),
              "the metadata is not valid");
    std::filesystem::create_directories(dir.path() / "dir.meta");
    EXPECT_EQ(read_record_file(dir.path() / "dir.meta").error().kind(),
              DataError::Kind::FileSystem);
    EXPECT_EQ(read_record_file(dir.path() / "missing.meta").error().kind(),
              DataError::Kind::FileSystem);
}

// The size of this process's table of open files and how many of them are open.
std::pair<std::size_t, std::size_t> descriptor_table() {
    std::size_t size = 0;
    std::ifstream status("/proc/self/status");
    // The number follows the 7 characters of "FDSize:", and std::stoul skips the whitespace in
    // between. Without such a line the size stays 0.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("FDSize:")) size = std::stoul(line.substr(7));
    // The count includes the still open status stream and the descriptor used to list the
    // directory. Both are present in every call, so comparing two counts remains valid.
    std::size_t open = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++open;
    return {size, open};
}

// Reserving the descriptors of record batches grows the table of open files at once to what
// the batches written at a time hold, within the process's limit, and leaves no file open. Run in a child, whose
// table starts small.
TEST(RecordFile, ReservingDescriptorsGrowsTheTableOnceWithinTheLimit) {
    // 0 means keeping the inherited soft limit; 64 lowers it, to test that the reservation stops
    // at the limit.
    for (const rlim_t soft : {rlim_t{0}, rlim_t{64}}) {
        SCOPED_TRACE(soft);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child reports through its exit code and leaves with _exit, which skips the exit
        // handlers and stream flushing inherited from the test program. Codes 10 to 13 tell which
        // step failed.
        if (child == 0) {
            rlimit limit{};
            ::getrlimit(RLIMIT_NOFILE, &limit);
            if (soft != 0) limit.rlim_cur = soft;
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
            const auto before = descriptor_table();
            reserve_record_descriptors();
            const auto after = descriptor_table();
            if (after.second != before.second) ::_exit(11);  // a file left open
            // The reservation is capped by the soft limit. With a limit of 64 the first term, at
            // least 128, loses and wanted is 64.
            const std::size_t wanted = std::min<std::size_t>(
                2 * kRecordWritersAtOnce * record_group_size() + 128, limit.rlim_cur);
            if (after.first < wanted) ::_exit(12);
            // The upper bound allows twice the wanted size because Linux rounds the table up to a
            // power of two, and it accepts a table that was already larger. It is not applied when
            // the limit is infinite.
            if (limit.rlim_cur != RLIM_INFINITY && after.first > std::max<std::size_t>(
                                                                     before.first, 2 * wanted))
                ::_exit(13);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // An exit code exists only if the child ended normally; one killed by a signal must fail
        // here first.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST(Winner, EpochThenRevisionThenDigest) {
    // The digest is passed in rather than computed, so ties and exact orderings can be set up
    // freely.
    auto record = [](std::uint64_t epoch, std::uint64_t revision, std::string digest) {
        return OpenedRecord{Sealed{sample_metadata().id, epoch, "", ""}, std::move(digest),
                            sample_metadata(revision)};
    };
    const std::string low(64, '1'), high(64, 'f');
    // Each row lets the deciding field disagree with a later one where it can: epoch 2 with
    // revision 0 beats epoch 1 with revision 7. In the last row "b111..." beats "afff...", because
    // the first differing character decides.
    const struct {
        const char* name;
        OpenedRecord winner, loser;
    } cases[] = {
        {"higher revision with smaller digest", record(1, 3, low), record(1, 2, high)},
        {"higher epoch with lower revision", record(2, 0, low), record(1, 7, high)},
        {"equal epoch and revision: larger digest", record(1, 2, high), record(1, 2, low)},
        {"digest compared byte by byte", record(1, 2, "b" + low.substr(1)), record(1, 2, "a" + high.substr(1))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked in both directions, so a comparison that returned true for either order would
        // fail. Peers holding the same two records then pick the same winner, whichever comes
        // first.
        EXPECT_TRUE(outranks(c.winner, c.loser));
        EXPECT_FALSE(outranks(c.loser, c.winner));
    }
}

}  // namespace
}  // namespace skiv::vault
