// Base64, base32, hex and the identifier readings: each text reads or is refused; what reads
// writes back as exactly the text it was read from (base32 and the file id's base32 form up
// to case), and any bytes encode to a text that decodes back to them.
#include <algorithm>
#include <cctype>

#include "fuzz_support.hpp"
#include "keys/base64.hpp"
#include "keys/identifiers.hpp"

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// Every check sees the same buffer, as text for the parsers and as bytes for the encoders. A
// refused text skips its check; a broken property aborts in require.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace skiv;
    using namespace skiv::keys;
    using fuzz::require;
    const auto text = fuzz::text_of(data, size);
    const std::span<const std::uint8_t> bytes(data, size);

    // Comparing with the input also rules out second spellings: "QQ" and "QR" both carry the byte
    // 0x41, but "QR" differs in its unused low bits, so accepting it would fail here.
    if (auto decoded = base64url_decode(text)) require(base64url_encode(*decoded) == text, "base64url");
    if (auto decoded = base64_decode(text)) require(base64_encode(*decoded) == text, "base64");
    if (auto decoded = hex_decode(text)) require(hex_encode(*decoded) == text, "hex");
    if (auto decoded = base32_decode(text))
        require(lower(base32_encode(*decoded)) == lower(text), "base32");
    require(*base64url_decode(base64url_encode(bytes)) == std::vector(bytes.begin(), bytes.end()),
            "base64url bytes");
    require(*base64_decode(base64_encode(bytes)) == std::vector(bytes.begin(), bytes.end()),
            "base64 bytes");
    require(*hex_decode(hex_encode(bytes)) == std::vector(bytes.begin(), bytes.end()), "hex bytes");
    require(*base32_decode(base32_encode(bytes)) == std::vector(bytes.begin(), bytes.end()),
            "base32 bytes");

    if (auto id = GroupId::parse(text)) require(id->text() == text, "group id");
    if (auto key = DeviceKey::parse(text)) require(key->to_base64() == text, "device key");
    if (auto id = EndpointId::parse(text)) require(id->text() == text, "endpoint id");
    // A 64-character text must come back unchanged. For other lengths text() may be spelled
    // differently, so the ids are compared after parsing it again.
    if (auto id = FileId::parse(text)) {
        require(text.size() == 64 ? id->text() == text : *FileId::parse(id->text()) == *id,
                "file id");
    }
    // The name may differ from the input, so only stability is required: parsing its text again
    // must change nothing.
    if (auto name = FileName::parse(text)) {
        auto again = FileName::parse(name->text());
        require(again && again->text() == name->text(), "file name");
    }
    if (auto addr = SocketAddr::parse(text)) {
        require(addr->text() == text, "socket address");
        // sockaddr_storage fits every address family; the returned length tells from_sockaddr how
        // much of it counts.
        sockaddr_storage storage;
        const socklen_t length = addr->to_sockaddr(storage);
        auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&storage), length);
        require(back && *back == *addr, "socket address through sockaddr");
    }
    return 0;
}
