// The matchmaker's handling of one request as its HTTP layer hands it over, without a socket:
// the request path and metrics label, the refusal of a declared or sent body over the limit,
// then the service's routing, authentication and body forms against a fresh in-memory store
// that holds one group of two members (A, the authority's first member, and B) and B's
// presence. Every request must end in a reply of a known status with a JSON object body (none
// for 204), never in a 500: the store cannot fail here, so a 500 is a fault of the handling.
//
// The input reads like a request without its protocol version:
//
//   METHOD TARGET
//   name: value          (x-skiv-device, x-skiv-timestamp, x-skiv-signature, content-length)
//   ...
//                        (an empty line)
//   body
//
// In the target, the header values and the body, $G stands for the group id, $A and $B for
// the two members' device keys and $C for the group's passphrase check. A request without an
// x-skiv-signature header is signed by its device (A when none is named) when that is A or B,
// with the matchmaker's current time when it names no timestamp.
#include <algorithm>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "keys/base64.hpp"
#include "matchmaker/crypto.hpp"
#include "matchmaker/http.hpp"
#include "matchmaker/service.hpp"

namespace {

using namespace skiv::matchmaker;
using skiv::fuzz::require;

constexpr std::int64_t kNowMs = 1'800'000'000'000;
constexpr std::size_t kMaxBody = HttpLimits{}.max_body_bytes;

struct Devices {
    Authority a = new_authority();
    Authority b = new_authority();
    std::string check = skiv::keys::base64url_encode(std::vector<std::uint8_t>(32, 7));
};

const Devices& devices() {
    static const Devices d = [] {
        require(crypto_init(), "libsodium starts");
        return Devices{};
    }();
    return d;
}

void sign(Call& call, const Authority& as) {
    if (call.device.empty()) call.device = as.public_key;
    if (call.timestamp.empty()) call.timestamp = std::to_string(kNowMs / 1000);
    call.signature = sign_text(as.secret_key, call.method + "\n" + call.target + "\n" +
                                                  call.timestamp + "\n" + call.body);
}

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Every label a request can be counted under.
const std::set<std::string>& labels() {
    static const std::set<std::string> all = [] {
        std::set<std::string> out;
        for (const char* verb : {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "OTHER"}) {
            for (const char* shape : {"other", "/healthz", "/metrics", "/v1/groups", "/v1/groups/{id}",
                                      "/v1/groups/{id}/join", "/v1/groups/{id}/leave", "/v1/groups/{id}/epoch",
                                      "/v1/groups/{id}/reset", "/v1/groups/{id}/presence"})
                out.insert(std::string(verb) + " " + shape);
        }
        return out;
    }();
    return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Devices& d = devices();
    const std::string_view input = skiv::fuzz::text_of(data, size);

    auto store = Store::open_sqlite(":memory:");
    require(store.has_value(), "an in-memory store opens");
    auto key = ServerKey::load("/nonexistent", std::string(43, 'A').c_str());
    require(key.has_value(), "the server key reads");
    Service service(**store, std::move(key).value(), Settings{}, [] { return kNowMs; });
    std::string failures;
    service.on_failure([&](const std::string& message) { failures += message + "\n"; });

    // The group of A and B, with B's presence.
    Call create{"POST", "/v1/groups", "", "", "", nlohmann::json{{"check", d.check}}.dump()};
    sign(create, d.a);
    const Reply created = service.handle(create);
    require(created.status == 201, "the group is created");
    const std::string group = nlohmann::json::parse(created.body).at("groupId").get<std::string>();
    Call join{"POST", "/v1/groups/" + group + "/join", "", "", "", nlohmann::json{{"check", d.check}}.dump()};
    sign(join, d.b);
    require(service.handle(join).status == 200, "B joins");
    Call presence{"PUT", "/v1/groups/" + group + "/presence", "", "", "",
                  R"({"endpointId":"b","addresses":["127.0.0.1:4433"],"ttlSeconds":60})"};
    sign(presence, d.b);
    require(service.handle(presence).status == 204, "B publishes its presence");

    auto expand = [&](std::string_view text) {
        std::string out(text);
        out = replace_all(std::move(out), "$G", group);
        out = replace_all(std::move(out), "$A", d.a.public_key);
        out = replace_all(std::move(out), "$B", d.b.public_key);
        return replace_all(std::move(out), "$C", d.check);
    };

    // The request line, the headers, the body.
    const std::size_t head_end = input.find("\n\n");
    const std::string_view head = input.substr(0, head_end);
    const std::string_view body = head_end == std::string_view::npos ? std::string_view() : input.substr(head_end + 2);
    const std::size_t line_end = head.find('\n');
    const std::string_view line = head.substr(0, line_end);
    const std::size_t space = line.find(' ');
    Call call;
    call.method = std::string(line.substr(0, space));
    call.target = space == std::string_view::npos ? std::string() : expand(line.substr(space + 1));
    call.body = expand(body);
    std::string content_length;
    bool signed_by_input = false;
    for (std::string_view rest = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 1);
         !rest.empty();) {
        const std::size_t end = rest.find('\n');
        const std::string_view header = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string name = lower(std::string(header.substr(0, colon)));
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "x-skiv-device") call.device = expand(value);
        if (name == "x-skiv-timestamp") call.timestamp = expand(value);
        if (name == "x-skiv-signature") {
            call.signature = std::string(value);
            signed_by_input = true;
        }
        if (name == "content-length") content_length = std::string(value);
    }
    if (!signed_by_input) {
        if (call.device.empty() || call.device == d.a.public_key) sign(call, d.a);
        else if (call.device == d.b.public_key) sign(call, d.b);
    }

    const std::string_view path = request_path(call.target);
    require(call.target.substr(0, path.size()) == path && path.find('?') == std::string_view::npos,
            "the path is the target up to its query");
    require(labels().contains(route_label(call.method, path)), "a request is counted under a known label");

    if (body_declared_too_large(content_length, kMaxBody)) {
        require(content_length.size() > 12 || std::strtoull(content_length.c_str(), nullptr, 10) > kMaxBody,
                "only a body over the limit is refused");
        return 0;
    }
    require(content_length.size() > 12 || content_length.empty() ||
                std::strtoull(content_length.c_str(), nullptr, 10) <= kMaxBody,
            "a body declared over the limit is refused");
    if (call.body.size() > kMaxBody) return 0;  // refused as it arrives
    if (call.method == "GET" && (path == "/healthz" || path == "/metrics")) {
        require((*store)->ping().has_value(), "the store answers");
        return 0;
    }

    const Reply reply = service.handle(call);
    if (reply.status == 500) {
        std::fprintf(stderr, "500: %s\n", failures.c_str());
        require(false, "no request fails the matchmaker");
    }
    static const std::set<int> kStatuses = {200, 201, 204, 400, 401, 403, 404, 405, 409, 410};
    require(kStatuses.contains(reply.status), "a known status");
    if (reply.status == 204) {
        require(reply.body.empty(), "no body with 204");
    } else {
        const auto json = nlohmann::json::parse(reply.body, nullptr, false);
        require(json.is_object(), "a JSON object body");
        if (reply.status >= 400) require(json.contains("error") && json.at("error").is_string(), "an error says why");
    }
    return 0;
}
