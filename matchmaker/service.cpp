/*
 * Answers signed requests about groups of devices. Service::handle routes the path, verifies the
 * sender's signature, parses the body, and only then enters a storage transaction in which the
 * group rules run. The helpers used before that return a std::variant whose second alternative is
 * a finished error Reply, so each step either hands on its value or ends the call. Inside the
 * transaction a refusal is an ordinary returned Reply, while a thrown failure abandons the work
 * and becomes a 500. Member lists stay sorted throughout, because lookup, insertion and removal
 * all search them by bisection.
 */
#include "matchmaker/service.hpp"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "keys/base64.hpp"
#include "matchmaker/forms.hpp"

namespace skiv::matchmaker {

namespace {

using Json = nlohmann::ordered_json;

// A target is this path alone, this path with "/ID", or this path with "/ID/ACTION".
constexpr std::string_view kCollection = "/v1/groups";
// Bounds the search for an unused group id in Create and Reset: after eight taken candidates the
// call fails instead of looping on inside an open transaction.
constexpr int kIdAttempts = 8;

// The JSON library does the quoting, so a message may hold quotes or backslashes; a 404 here has
// the body {"error":"no such resource"}.
Reply error_reply(int status, std::string_view message) {
    return Reply{status, Json{{"error", message}}.dump()};
}

Reply json_reply(int status, const Json& body) { return Reply{status, body.dump()}; }

// Create, Join, Leave, Epoch and Reset arrive as POST and are accepted once per signature; the
// other three arrive as GET or PUT and may be repeated.
enum class Operation { Create, Join, Read, Leave, Epoch, Reset, PublishPresence, ReadPresence };

// The id is the raw path segment. Its form is checked by handle after authentication, not by
// route.
struct Route {
    Operation operation;
    std::string group_id;  // empty for create
};

// Maps method and path to an operation, or to a 404/405 reply.
std::variant<Route, Reply> route(std::string_view method, std::string_view target) {
    // Exact match only: "/v1/groups/" with a trailing slash falls through to the 404 below.
    if (target == kCollection) {
        if (method == "POST") return Route{Operation::Create, {}};
        return error_reply(405, "the method is not allowed here");
    }
    // The length test must stand first, as it keeps the index of the third test in range. The
    // prefix is 10 characters long, so "/v1/groups/" with 11 is refused by length, and
    // "/v1/groupsXY" by the missing slash.
    if (target.size() <= kCollection.size() + 1 || !target.starts_with(kCollection) ||
        target[kCollection.size()] != '/') {
        return error_reply(404, "no such resource");
    }
    std::string_view rest = target.substr(kCollection.size() + 1);
    const std::size_t slash = rest.find('/');
    // Without a slash, find gives npos and substr takes the whole rest as the id. For "abc/join"
    // the id is "abc" and the action "join"; in "abc/join/x" the action is "join/x", which matches
    // no table entry.
    const std::string group_id(rest.substr(0, slash));
    const std::string_view action =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Reached by a target such as "/v1/groups//join", where the slash stands at position 0 of the
    // rest.
    if (group_id.empty()) return error_reply(404, "no such resource");

    struct Entry {
        std::string_view action;
        std::string_view method;
        Operation operation;
    };
    static constexpr Entry kTable[] = {
        {"", "GET", Operation::Read},
        {"join", "POST", Operation::Join},
        {"leave", "POST", Operation::Leave},
        {"epoch", "POST", Operation::Epoch},
        {"reset", "POST", Operation::Reset},
        {"presence", "PUT", Operation::PublishPresence},
        {"presence", "GET", Operation::ReadPresence},
    };
    // "/v1/groups/abc/" would otherwise match the empty action and be served as a read of "abc".
    if (slash != std::string_view::npos && action.empty()) return error_reply(404, "no such resource");
    // Tells a wrong method (405) from an unknown action (404). The loop goes on after a method
    // mismatch because "presence" has two rows: a GET passes over the PUT row first.
    bool known_action = false;
    for (const auto& entry : kTable) {
        if (entry.action != action) continue;
        known_action = true;
        if (entry.method == method) return Route{entry.operation, group_id};
    }
    if (known_action) return error_reply(405, "the method is not allowed here");
    return error_reply(404, "no such resource");
}

// The authenticated sender of a request.
struct Sender {
    // The header text as sent; member lists and presence records name devices by it.
    std::string device;
    // Raw bytes, the key under which a POST is remembered.
    std::vector<std::uint8_t> signature;
    // Together with the window it decides how long the signature has to be remembered.
    std::int64_t timestamp_s = 0;
};

// Every refusal here is a 401, with the signature verified last, after the cheap checks of form
// and time. Success proves that the sender holds the private key for the device key it sent;
// whether that device belongs to a group is decided later, in handle.
std::variant<Sender, Reply> authenticate(const Call& call, std::int64_t now_s,
                                         std::int64_t window_s) {
    if (call.device.empty()) return error_reply(401, "the request carries no device key");
    auto key = read_device_key(call.device);
    if (!key) return error_reply(401, key.error().message);

    if (call.timestamp.empty()) return error_reply(401, "the request carries no timestamp");
    // At most 18 digits, so the largest value, 999999999999999999, fits an int64 and stoll cannot
    // overflow. The digit test rules out signs and spaces, but it passes on empty text, which is
    // why that case is refused above.
    if (call.timestamp.size() > 18 ||
        !std::all_of(call.timestamp.begin(), call.timestamp.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
        return error_reply(401, "the request timestamp is not a whole number of seconds");
    }
    const std::int64_t timestamp = std::stoll(call.timestamp);
    // Both ends are included: with a window of 300 and a clock at 1000, timestamps 700 to 1300
    // pass.
    if (timestamp < now_s - window_s || timestamp > now_s + window_s) {
        return error_reply(401, "the request timestamp is not within " + std::to_string(window_s) +
                                    " seconds of the matchmaker clock");
    }

    if (call.signature.empty()) return error_reply(401, "the request carries no signature");
    auto signature = read_signature(call.signature);
    if (!signature) return error_reply(401, "the request signature is not 64 base64 bytes");

    // The signed text is method, target, timestamp and body joined by newlines, for example "GET",
    // "/v1/groups/abc", "1000" and an empty body. The timestamp goes in as it was sent, not as the
    // parsed number, so leading zeros stay as signed. The body comes last, so newlines inside it
    // need no escaping.
    std::string message;
    message.reserve(call.method.size() + call.target.size() + call.timestamp.size() +
                    call.body.size() + 3);
    message.append(call.method).append("\n").append(call.target).append("\n");
    message.append(call.timestamp).append("\n").append(call.body);
    if (!verify_signature(*key, *signature, message)) {
        return error_reply(401, "the request signature does not verify");
    }
    return Sender{call.device, std::vector<std::uint8_t>(signature->begin(), signature->end()),
                  timestamp};
}

// Request bodies, read before any storage step.
struct CheckBody {
    std::string check;
};
struct EpochBody {
    std::optional<std::int64_t> epoch;  // empty when beyond any epoch the matchmaker keeps
    std::string check;
};
struct ResetBody {
    std::string device;
    std::string check;
};
// Holds checked values: the id and addresses in the form their readers returned, and a ttl already
// cut to the configured maximum.
struct PresenceBody {
    std::string endpoint_id;
    std::vector<std::string> addresses;
    std::int64_t ttl_s = 0;
};

std::variant<Json, Reply> parse_object(const std::string& body) {
    // With exceptions switched off, malformed text yields a discarded value, so it ends in a 400
    // here and not in the 500 that handle gives for an exception.
    Json json = Json::parse(body, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return error_reply(400, "the body is not a JSON object");
    }
    return json;
}

// Reads `key` as a text member, or gives the 400 reply with `missing`.
std::variant<std::string, Reply> text_member(const Json& json, const char* key,
                                             std::string_view missing) {
    const auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return error_reply(400, missing);
    return it->get<std::string>();
}

// Returns what read_check gives back rather than the raw member, so the check stored by Create and
// Epoch and the one compared by Join and Reset have passed through the same reader.
std::variant<std::string, Reply> check_member(const Json& json) {
    auto text = text_member(json, "check", "the body carries no passphrase check");
    if (auto* reply = std::get_if<Reply>(&text)) return *reply;
    auto check = read_check(std::get<std::string>(text));
    if (!check) return error_reply(400, check.error().message);
    return std::move(check).value();
}

// Serves both Create and Join. Members other than "check" are ignored.
std::variant<CheckBody, Reply> parse_check_body(const std::string& body) {
    auto json = parse_object(body);
    if (auto* reply = std::get_if<Reply>(&json)) return *reply;
    auto check = check_member(std::get<Json>(json));
    if (auto* reply = std::get_if<Reply>(&check)) return *reply;
    return CheckBody{std::get<std::string>(check)};
}

// Accepts an epoch of 1 or more. A value above the int64 range is well formed but can match no
// group, so it leaves the epoch empty for handle to refuse as a mismatch.
std::variant<EpochBody, Reply> parse_epoch_body(const std::string& body) {
    auto parsed = parse_object(body);
    if (auto* reply = std::get_if<Reply>(&parsed)) return *reply;
    const Json& json = std::get<Json>(parsed);
    EpochBody result;
    const auto it = json.find("epoch");
    if (it == json.end() || !it->is_number_integer()) {
        return error_reply(400, "the body carries no epoch");
    }
    // The JSON parser keeps non-negative integers as unsigned, and reading a large one as signed
    // would wrap to a negative number. So the range is compared in uint64 first:
    // 9223372036854775808 passes as an integer but leaves the epoch empty.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        // Epochs start at 1 in Create, so zero is no epoch.
        if (value == 0) return error_reply(400, "the body carries no epoch");
        if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            result.epoch = static_cast<std::int64_t>(value);
        }
    } else {
        const auto value = it->get<std::int64_t>();
        if (value < 1) return error_reply(400, "the body carries no epoch");
        result.epoch = value;
    }
    auto check = check_member(json);
    if (auto* reply = std::get_if<Reply>(&check)) return *reply;
    result.check = std::get<std::string>(check);
    return result;
}

std::variant<ResetBody, Reply> parse_reset_body(const std::string& body) {
    auto parsed = parse_object(body);
    if (auto* reply = std::get_if<Reply>(&parsed)) return *reply;
    const Json& json = std::get<Json>(parsed);
    auto device = text_member(json, "device", "the body carries no device");
    if (auto* reply = std::get_if<Reply>(&device)) return *reply;
    // The decoded key is dropped: only its form matters here, and the member list is searched with
    // the text as sent.
    if (auto key = read_device_key(std::get<std::string>(device)); !key) {
        return error_reply(400, key.error().message);
    }
    auto check = check_member(json);
    if (auto* reply = std::get_if<Reply>(&check)) return *reply;
    return ResetBody{std::get<std::string>(device), std::get<std::string>(check)};
}

// Checks the endpoint id, then the addresses, then the ttl, and reports the first failure. One
// unreadable address refuses the whole presence.
std::variant<PresenceBody, Reply> parse_presence_body(const std::string& body,
                                                      std::int64_t max_ttl_s) {
    auto parsed = parse_object(body);
    if (auto* reply = std::get_if<Reply>(&parsed)) return *reply;
    const Json& json = std::get<Json>(parsed);
    PresenceBody result;

    auto endpoint = text_member(json, "endpointId", "the presence carries no endpoint id");
    if (auto* reply = std::get_if<Reply>(&endpoint)) return *reply;
    auto endpoint_id = read_endpoint_id(std::get<std::string>(endpoint));
    if (!endpoint_id) return error_reply(400, endpoint_id.error().message);
    result.endpoint_id = std::move(endpoint_id).value();

    const auto addresses = json.find("addresses");
    // The array test has to come before the iteration, and the string test before the loop below,
    // where reading a non-string as text would throw and end in a 500. An empty array is refused
    // too, so a stored presence has at least one address.
    if (addresses == json.end() || !addresses->is_array() || addresses->empty() ||
        !std::all_of(addresses->begin(), addresses->end(),
                     [](const Json& a) { return a.is_string(); })) {
        return error_reply(400, "the presence carries no direct address");
    }
    for (const auto& item : *addresses) {
        auto address = read_socket_address(item.get<std::string>());
        if (!address) return error_reply(400, address.error().message);
        result.addresses.push_back(std::move(address).value());
    }

    const auto ttl = json.find("ttlSeconds");
    if (ttl == json.end() || !ttl->is_number_integer()) {
        return error_reply(400, "the presence carries no ttl");
    }
    if (ttl->is_number_unsigned()) {
        // The minimum is taken in uint64, before the cast. With the default maximum of 3600, a ttl
        // of 60 stays 60 and 18446744073709551615 becomes 3600 instead of turning negative.
        const auto value = ttl->get<std::uint64_t>();
        if (value == 0) return error_reply(400, "the presence carries no ttl");
        result.ttl_s = static_cast<std::int64_t>(
            std::min<std::uint64_t>(value, static_cast<std::uint64_t>(max_ttl_s)));
    } else {
        const auto value = ttl->get<std::int64_t>();
        if (value < 1) return error_reply(400, "the presence carries no ttl");
        result.ttl_s = std::min(value, max_ttl_s);
    }
    return result;
}

// The public form of a group, used in replies and inside a move record. The sealed secret and the
// stored move are left out.
Json group_json(const GroupRow& group) {
    return Json{{"groupId", group.id},           {"epoch", group.epoch},
                {"members", group.members},      {"authority", group.authority},
                {"check", group.check},          {"signature", group.signature}};
}

// The text that a group's signature covers: id, epoch, authority, check and members. Call it only
// once these have their final values, or the signature will not match the record.
std::string statement_of(const GroupRow& group) {
    return membership_statement(group.id, group.epoch, group.authority, group.check,
                                group.members);
}

// Bisection is right only on a sorted list, which add_member and remove_member preserve.
bool is_member(const GroupRow& group, std::string_view device) {
    return std::binary_search(group.members.begin(), group.members.end(), device);
}

// Inserts at the sorted position: "b" into "a", "c" gives "a", "b", "c". It does not look for
// duplicates, so the caller must have found that the device is absent, as Join does.
void add_member(GroupRow& group, const std::string& device) {
    group.members.insert(std::lower_bound(group.members.begin(), group.members.end(), device),
                         device);
}

// lower_bound gives the first member not less than the device, which may be a different one, hence
// the equality test. An absent device leaves the list unchanged.
void remove_member(GroupRow& group, std::string_view device) {
    const auto it = std::lower_bound(group.members.begin(), group.members.end(), device);
    if (it != group.members.end() && *it == device) group.members.erase(it);
}

// A storage or sealing failure inside a transaction; the call ends in a 500 reply.
struct InternalFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Fixed replies, built once and copied out wherever a group rule refuses.
const Reply kNotMember = error_reply(403, "this device is not a member of the group");
const Reply kWrongCheck = error_reply(403, "the passphrase check does not match the group");
const Reply kUnknownGroup = error_reply(404, "the group does not exist");
// Given to a join and to member operations on a moved group, except a read, which is answered with
// the move itself.
const Reply kMoved = error_reply(410, "the group moved to a new id");

}  // namespace

// Keeps a reference to the store, which must outlive the service. The clock is passed in and is
// read once per request and once per pruning.
Service::Service(Store& store, ServerKey server_key, Settings settings, Clock now_ms)
    : store_(store),
      server_key_(std::move(server_key)),
      settings_(settings),
      now_ms_(std::move(now_ms)) {}

// One clock reading serves both expiry rules, since signatures expire in seconds and presence in
// milliseconds: 1500 ms is handed on as second 1 and millisecond 1500. A failure goes to the sink
// only, so the caller is not told of it.
void Service::prune() {
    const std::int64_t now_ms = now_ms_();
    auto done = store_.transact([&] {
        store_.prune(now_ms / 1000, now_ms);
        return true;
    });
    if (!done && failure_sink_) failure_sink_("pruning failed: " + done.error().message);
}

// Refusals come in a fixed order: path and method, then authentication, then the form of the id
// and body, then the group rules. A sender whose signature does not verify therefore gets only
// routing errors or a 401.
Reply Service::handle(const Call& call) {
    try {
        auto routed = route(call.method, call.target);
        if (auto* reply = std::get_if<Reply>(&routed)) return *reply;
        const Route where = std::get<Route>(routed);

        // Read once, so the window check, the expiry of a presence and the remaining ttl in a
        // reply all use the same moment.
        const std::int64_t now_ms = now_ms_();
        auto authenticated = authenticate(call, now_ms / 1000, settings_.window_s);
        if (auto* reply = std::get_if<Reply>(&authenticated)) return *reply;
        const Sender sender = std::get<Sender>(std::move(authenticated));

        // Create has no id in its path; every other operation must name a well-formed one before
        // storage is asked.
        if (where.operation != Operation::Create) {
            if (auto id = read_group_id(where.group_id); !id) {
                return error_reply(400, id.error().message);
            }
        }

        // Bodies are read before the transaction so that a malformed one costs no storage.
        std::variant<std::monostate, CheckBody, EpochBody, ResetBody, PresenceBody> body;
        // Accepts the result of any parser: alternative 0, the parsed struct, moves into the
        // shared variant, and alternative 1 comes back as the refusal. Each operation later
        // fetches its own struct with std::get, which throws if the switch below stored another,
        // so the two must be kept in step.
        auto take = [&](auto parsed) -> std::optional<Reply> {
            if (auto* reply = std::get_if<Reply>(&parsed)) return *reply;
            body = std::get<0>(std::move(parsed));
            return std::nullopt;
        };
        std::optional<Reply> refused;
        switch (where.operation) {
            case Operation::Create:
            case Operation::Join: refused = take(parse_check_body(call.body)); break;
            case Operation::Epoch: refused = take(parse_epoch_body(call.body)); break;
            case Operation::Reset: refused = take(parse_reset_body(call.body)); break;
            case Operation::PublishPresence:
                refused = take(parse_presence_body(call.body, settings_.max_ttl_s));
                break;
            // Read, Leave and ReadPresence use no body, so whatever was sent is not parsed, though
            // the signature still covers it.
            default: break;
        }
        if (refused) return *refused;

        // A secret is opened with the id of the group it was sealed for. Throwing, rather than
        // returning a reply, makes the transaction undo what it has already written.
        auto open_secret = [&](const GroupRow& group) {
            auto secret = server_key_.open(group.sealed_secret, group.id);
            if (!secret) throw InternalFailure(secret.error().message);
            return std::move(secret).value();
        };
        // Must run after the last change of members, epoch or check and before update_group. It
        // signs with the group's existing authority; only a reset brings in a new one.
        auto resign = [&](GroupRow& group) {
            group.signature = sign_text(open_secret(group), statement_of(group));
        };

        // Reads and presence publications take no lock and write at most one row: they need
        // no enclosing transaction. Every change of a group is one transaction.
        const bool light = where.operation == Operation::Read ||
                           where.operation == Operation::ReadPresence ||
                           where.operation == Operation::PublishPresence;
        // The method test ties the choice to the signature check below: a remembered signature and
        // the change it guards must be committed together.
        const Commit commit = light && call.method != "POST" ? Commit::EachStep : Commit::Whole;
        // A reply returned from here ends the transaction normally, even a 403 or 409, so a
        // refused POST has used up its signature too. A thrown failure rolls the signature back
        // with the rest, so the same request can be sent again after a 500.
        auto result = store_.transact([&]() -> Reply {
            // A request that changes a group is accepted once; its signature is kept until
            // its timestamp has left the window, after which the timestamp alone refuses it.
            // Reads and presence publications are idempotent and exempt: signatures are
            // deterministic and timestamps whole seconds, so a device that reads the same
            // resource (or republishes the same presence) twice within one second sends
            // byte-identical requests, and refusing the second would fail a sound device.
            if (call.method == "POST" &&
                !store_.remember_signature(sender.signature,
                                           sender.timestamp_s + settings_.window_s + 1)) {
                // With a timestamp of 1000 and a window of 300 the signature is kept with expiry
                // 1301. The timestamp itself is accepted up to 1300, so the record outlasts it and
                // leaves no gap.
                return error_reply(401, "the request was already received");
            }

            if (where.operation == Operation::Create) {
                const auto& check = std::get<CheckBody>(body).check;
                std::string id;
                // The loop ends as soon as a candidate is free. Should the same id still be taken
                // in between, insert_group refuses it and the call fails.
                for (int attempt = 0; attempt < kIdAttempts && id.empty(); ++attempt) {
                    auto candidate = keys::base64url_encode(random_bytes(16));
                    if (!store_.group_exists(candidate)) id = std::move(candidate);
                }
                if (id.empty()) throw InternalFailure("no free group id was found");
                // The new authority's secret is sealed under the id before it is stored, and the
                // plain secret is used for the first signature while it is at hand.
                Authority authority = new_authority();
                GroupRow group;
                group.id = id;
                group.epoch = 1;
                group.authority = authority.public_key;
                group.sealed_secret = server_key_.seal(authority.secret_key, id);
                group.check = check;
                group.members = {sender.device};
                // Signed last, when all five fields that statement_of reads are filled in.
                group.signature = sign_text(authority.secret_key, statement_of(group));
                store_.insert_group(group);
                return json_reply(201, group_json(group));
            }

            // A change of the group locks it until the transaction ends, so that concurrent
            // changes (on this or another instance) never write over each other.
            const bool changes = where.operation == Operation::Join ||
                                 where.operation == Operation::Leave ||
                                 where.operation == Operation::Epoch ||
                                 where.operation == Operation::Reset;
            auto found = store_.find_group(where.group_id, changes ? Lock::ForChange : Lock::None);
            if (!found) return kUnknownGroup;
            GroupRow& group = *found;

            if (where.operation == Operation::Join) {
                // Whoever holds the check may join, but a moved group takes nobody in.
                if (group.move) return kMoved;
                if (std::get<CheckBody>(body).check != group.check) return kWrongCheck;
                // A member that joins again gets the current record with no new signature and no
                // write, so a device that missed the first reply can simply ask again.
                if (!is_member(group, sender.device)) {
                    add_member(group, sender.device);
                    resign(group);
                    store_.update_group(group);
                }
                return json_reply(200, group_json(group));
            }

            // Every other operation is for members only. A device removed by a reset is no
            // longer a member of the old group, so it never learns where the group went.
            if (!is_member(group, sender.device)) return kNotMember;

            if (where.operation == Operation::Read) {
                // The move is stored as JSON text. Parsing it here nests it as an object;
                // inserting it directly would send a quoted string.
                if (group.move) return json_reply(200, Json{{"moved", Json::parse(*group.move)}});
                return json_reply(200, Json{{"group", group_json(group)}});
            }
            // Has to follow the read above, through which the remaining members learn the new id.
            // From here on only groups that have not moved are handled.
            if (group.move) return kMoved;

            switch (where.operation) {
                // The epoch and check stay as they are. The presence goes in the same transaction,
                // so a device is not left listed after leaving. When the last member leaves, the
                // group remains with an empty list.
                case Operation::Leave: {
                    remove_member(group, sender.device);
                    resign(group);
                    store_.update_group(group);
                    store_.delete_presence(group.id, sender.device);
                    return json_reply(200, group_json(group));
                }
                case Operation::Epoch: {
                    const auto& request = std::get<EpochBody>(body);
                    // Works as compare and set: if two members both send epoch 5, the first raises
                    // it to 6 and the second, read under the lock, no longer matches and gets the
                    // 409. An empty epoch matches no value.
                    if (request.epoch != group.epoch) {
                        return error_reply(409, "the epoch is not the group's current epoch");
                    }
                    // Keeps the increment below from overflowing a signed integer.
                    if (group.epoch == std::numeric_limits<std::int64_t>::max()) {
                        return error_reply(409, "the group has no further epoch");
                    }
                    group.epoch += 1;
                    group.check = request.check;
                    resign(group);
                    store_.update_group(group);
                    return json_reply(200, group_json(group));
                }
                // Replaces the group by a new one without the named device, under a new id and a
                // new authority. All checks come before the first write to either group.
                case Operation::Reset: {
                    const auto& request = std::get<ResetBody>(body);
                    if (request.check != group.check) return kWrongCheck;
                    if (request.device == sender.device) {
                        return error_reply(400, "a device cannot remove itself; it can leave");
                    }
                    if (!is_member(group, request.device)) {
                        return error_reply(400, "the device is not a member of the group");
                    }
                    if (group.epoch == std::numeric_limits<std::int64_t>::max()) {
                        return error_reply(409, "the group has no further epoch");
                    }
                    std::string id;
                    for (int attempt = 0; attempt < kIdAttempts && id.empty(); ++attempt) {
                        auto candidate = keys::base64url_encode(random_bytes(16));
                        if (!store_.group_exists(candidate)) id = std::move(candidate);
                    }
                    if (id.empty()) throw InternalFailure("no free group id was found");

                    Authority authority = new_authority();
                    GroupRow next;
                    next.id = id;
                    // The numbering carries on across the move: a group at epoch 4 continues as a
                    // new group at epoch 5.
                    next.epoch = group.epoch + 1;
                    next.authority = authority.public_key;
                    next.sealed_secret = server_key_.seal(authority.secret_key, id);
                    next.check = group.check;
                    next.members = group.members;
                    remove_member(next, request.device);
                    // The same statement is signed twice: by the new authority as the group's own
                    // signature, and by the old authority as the witness. Whoever knows the old
                    // authority key can thus verify that the old group vouches for the new one.
                    const std::string statement = statement_of(next);
                    next.signature = sign_text(authority.secret_key, statement);
                    const std::string witness = sign_text(open_secret(group), statement);
                    store_.insert_group(next);

                    // The object returned to the sender is also the text stored in the old group,
                    // so a later read shows the others the same move.
                    const Json move{{"group", group_json(next)}, {"witness", witness}};
                    // The old group keeps its last signed record but loses the removed device,
                    // so that only the remaining members are shown the move.
                    remove_member(group, request.device);
                    // Setting the move closes the old group: joins and changes find it and are
                    // refused from now on.
                    group.move = move.dump();
                    store_.update_group(group);
                    // Presence belongs to a group id, so the remaining members have to publish
                    // again under the new one.
                    store_.delete_group_presence(group.id);
                    return json_reply(200, move);
                }
                case Operation::PublishPresence: {
                    const auto& request = std::get<PresenceBody>(body);
                    // The expiry is an absolute time: at 5000 ms a ttl of 60 gives 65000. The
                    // addresses are kept as the text of a JSON array, which ReadPresence parses
                    // again.
                    store_.put_presence(group.id,
                                        PresenceRow{sender.device, request.endpoint_id,
                                                    Json(request.addresses).dump(),
                                                    now_ms + request.ttl_s * 1000});
                    return Reply{204, {}};
                }
                case Operation::ReadPresence: {
                    Json peers = Json::array();
                    for (const auto& row : store_.live_presence(group.id, now_ms)) {
                        // Leaves out the asking device itself and any record whose device is not
                        // in the member list.
                        if (row.device == sender.device || !is_member(group, row.device)) continue;
                        const std::int64_t left_ms = row.expires_ms - now_ms;
                        // The remaining time is rounded up to whole seconds: 1001 ms gives 2, and
                        // 1 ms gives 1. A peer still listed is therefore never sent with a ttl of
                        // zero.
                        peers.push_back(Json{{"device", row.device},
                                             {"endpointId", row.endpoint_id},
                                             {"addresses", Json::parse(row.addresses)},
                                             {"ttlSeconds", std::max<std::int64_t>(
                                                                1, (left_ms + 999) / 1000)}});
                    }
                    return json_reply(200, Json{{"peers", std::move(peers)}});
                }
                default: break;
            }
            // Create, Join and Read have returned above, so only an operation added without a case
            // of its own gets here.
            throw InternalFailure("an operation has no handler");
        }, commit);
        // The storage detail goes to the sink, while the sender gets a general message.
        if (!result) {
            if (failure_sink_) failure_sink_(result.error().message);
            return error_reply(500, "the matchmaker could not complete the request");
        }
        return std::move(result).value();
    } catch (const std::exception& failure) {
        // Catches what throws outside the transaction as well, which keeps the promise that a call
        // ends in a reply.
        if (failure_sink_) failure_sink_(failure.what());
        return error_reply(500, "the matchmaker could not complete the request");
    }
}

}  // namespace skiv::matchmaker
