// A group flow end to end in the real engine: the interface script, bundled for a loopback
// matchmaker, creates a group through events and capability answers alone and shows the
// group's panel, then starts the sync loop for it.
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/host.hpp"
#include "skiv/skiv.hpp"

// Runs the bundled interface script while the test plays both the user and the matchmaker. Input
// goes in through send_event and capability_event; the script reacts with render commands, which
// Recorder collects and Screen replays into labels, and with capability calls, which Shell answers
// from a table or queues. A queued request must be taken and answered by its id before the script
// can take the step that depends on it, so the order of the answers sets the order of the flow.
// The two symbols mark the start and end of the bundle text.
extern "C" const char skiv_test_loopback_bundle_begin[];
extern "C" const char skiv_test_loopback_bundle_end[];

namespace skiv::test {
namespace {

using ::testing::Contains;
using ::testing::IsEmpty;
using ::testing::Not;
using json = nlohmann::json;

// Each value repeats its own letter, so a field filled from the wrong source shows up in a
// comparison.
const std::string kDevice(43, 'd');
const std::string kAuthority(43, 'a');
const std::string kCheck(43, 'c');
const std::string kSignature(86, 's');
const std::string kGroupId = "AAAAAAAAAAAAAAAAAAAAAg";
const std::string kPassphrase = "correct horse battery";

class Recorder final : public RenderCallback {
public:
    void commit(std::vector<RenderCommand> batch, bool) override {
        // Batches are appended and not replaced, because Screen rebuilds the tree by replaying the
        // commands from the first commit on.
        ++commits;
        commands.insert(commands.end(), batch.begin(), batch.end());
    }
    int commits = 0;
    std::vector<RenderCommand> commands;  // every commit's commands, in order
};

struct Request {
    std::string name;
    std::uint64_t id = 0;
    json payload;
};

// Synchronous capabilities answer from a table; asynchronous ones (the envelope with an id)
// wait in a queue until the test answers them.
class Shell final : public CapabilityCallback {
public:
    std::string capability(const std::string& name, const std::string& payload) override {
        names.push_back(name);
        // With exceptions turned off, malformed JSON gives a discarded value that is not an
        // object, so such a call falls through to the table.
        json parsed = json::parse(payload, nullptr, false);
        // The table wins over the queue: a name listed in answers is answered at once even if its
        // payload carries an id. An unlisted name with a payload such as {"id":7,"payload":{}}
        // waits in pending under id 7.
        if (parsed.is_object() && parsed.contains("id") && parsed["id"].is_number_unsigned() &&
            !answers.contains(name)) {
            pending.push_back({name, parsed["id"].get<std::uint64_t>(), parsed.value("payload", json::object())});
            return "null";
        }
        // Writes are kept for the test to inspect; a later keyValueGet still gets the table's
        // fixed answer.
        if (name == "keyValueSet") stored[parsed.value("key", "")] = parsed.value("value", "");
        auto it = answers.find(name);
        return it == answers.end() ? "null" : it->second;
    }

    // The oldest waiting request; fails the test when it is not `name`.
    Request next(const std::string& name) {
        // ASSERT macros cannot be used in a function that returns a value, so an empty queue
        // records a failure and yields a default Request with id 0. A request of the wrong name is
        // still removed and returned.
        EXPECT_FALSE(pending.empty()) << "no request waits for " << name;
        if (pending.empty()) return {};
        Request request = pending.front();
        pending.pop_front();
        EXPECT_EQ(request.name, name);
        return request;
    }

    std::map<std::string, std::string> answers;
    std::map<std::string, std::string> stored;
    std::deque<Request> pending;
    std::vector<std::string> names;
};

// Text fields and button titles of the native tree the commands build, depth first.
struct Screen {
    std::map<std::uint64_t, std::string> kinds;
    // A later value for the same attribute overwrites the earlier one, so a label shows its latest
    // text.
    std::map<std::uint64_t, std::map<std::string, std::string>> attributes;
    std::map<std::uint64_t, std::vector<std::uint64_t>> children;

    explicit Screen(const std::vector<RenderCommand>& commands) {
        for (const auto& command : commands) {
            if (auto c = std::get_if<render::Create>(&command)) kinds[c->id] = c->kind;
            if (auto c = std::get_if<render::Attribute>(&command)) attributes[c->id][c->name] = c->value;
            // The command carries the parent's whole child list, so it replaces the old one, which
            // also covers reordering and detaching.
            if (auto c = std::get_if<render::SetChildren>(&command)) children[c->parent] = c->children;
            // Dropping the kind is enough to silence a node: walk gives no label to an id without
            // one, even if its attributes remain.
            if (auto c = std::get_if<render::Remove>(&command)) kinds.erase(c->id);
        }
    }

    // Ids without a kind are passed through and not rejected, since the root container has
    // children but no Create command. A text field without "text" or a button without "title"
    // makes at() throw.
    void walk(std::uint64_t id, std::vector<std::pair<std::string, std::uint64_t>>& out) const {
        auto kind = kinds.find(id);
        if (kind != kinds.end() && kind->second == "macos_ns_text_field")
            out.emplace_back("text:" + attributes.at(id).at("text"), id);
        if (kind != kinds.end() && kind->second == "macos_ns_button")
            out.emplace_back("button:" + attributes.at(id).at("title"), id);
        auto it = children.find(id);
        if (it != children.end())
            for (auto child : it->second) walk(child, out);
    }

    std::vector<std::string> labels() const {
        std::vector<std::pair<std::string, std::uint64_t>> found;
        walk(1, found);
        std::vector<std::string> out;
        for (auto& [label, id] : found) out.push_back(label);
        return out;
    }

    // Returns the first match in depth-first order. A missing title records a failure and gives 0,
    // so the caller goes on with an id that stands for no button.
    std::uint64_t button(const std::string& title) const {
        std::vector<std::pair<std::string, std::uint64_t>> found;
        walk(1, found);
        for (auto& [label, id] : found)
            if (label == "button:" + title) return id;
        ADD_FAILURE() << "no button " << title;
        return 0;
    }
};

// Capability answers are JSON texts, so a plain string needs its quotes and escapes: abc becomes
// "abc".
std::string text_answer(const std::string& text) { return json(text).dump(); }

TEST(GroupFlow, CreatingAGroupShowsItsPanelAndStartsTheSync) {
    // The script runs on a thread of its own, joined before the test ends. A failed ASSERT inside
    // leaves just this lambda.
    std::thread([] {
        auto renderer = std::make_shared<Recorder>();
        auto shell = std::make_shared<Shell>();
        // promptText, httpRequest and skivStart are left out on purpose: being unlisted, they
        // queue up and the test can check and answer them one at a time.
        shell->answers = {
            {"keyValueGet", "null"},
            {"skivDeviceKey", text_answer(kDevice)},
            {"unixTime", "1765800000"},
            {"skivSign", text_answer(std::string(86, 'x'))},
            {"skivCheck", text_answer(kCheck)},
            {"skivVerify", "true"},
            {"skivGroupKey", "true"},
            {"skivEndpoint", R"({"endpointId":"ab12","addresses":["127.0.0.1:4433"]})"},
            {"skivFiles", "[]"},
        };
        // The length comes from the distance between the two symbols, so the text needs no
        // terminating zero.
        const std::string_view bundle(skiv_test_loopback_bundle_begin,
                                      skiv_test_loopback_bundle_end - skiv_test_loopback_bundle_begin);
        BootReport report = engine::boot_texts({engine::embedded_texts().prelude, bundle}, renderer, shell);
        ASSERT_FALSE(report.failed);
        EXPECT_THAT(Screen(renderer->commands).labels(), Contains("button:Create group"));

        // The press asks for the passphrase.
        EXPECT_THAT(send_event(Screen(renderer->commands).button("Create group"), "press"), IsEmpty());
        Request prompt = shell->next("promptText");
        EXPECT_EQ(prompt.payload, json::parse(R"({"title":"Create a group","message":"Choose a passphrase of at least 12 characters. It derives the group keys and never leaves this device.","placeholder":"Passphrase","secure":true})"));
        // The prompt is still unanswered here, so the screen must already show that work is under
        // way.
        EXPECT_THAT(Screen(renderer->commands).labels(), Contains("text:Working\u2026"));

        // The passphrase becomes its check, which the matchmaker gets in a signed request.
        EXPECT_THAT(capability_event(prompt.id, text_answer(kPassphrase)), IsEmpty());
        // The check and the signature come from the table without waiting, so the HTTP request is
        // already queued when capability_event returns.
        Request create = shell->next("httpRequest");
        EXPECT_EQ(create.payload["method"], "POST");
        EXPECT_EQ(create.payload["url"], "http://127.0.0.1:9/v1/groups");
        // The body is itself a string of JSON, so it is compared with dumped text and not with an
        // object.
        EXPECT_EQ(create.payload["body"], json({{"check", kCheck}}).dump());
        EXPECT_EQ(create.payload["headers"]["x-skiv-device"], kDevice);

        const json group = {{"groupId", kGroupId},     {"epoch", 1},         {"members", {kDevice}},
                            {"authority", kAuthority}, {"check", kCheck},    {"signature", kSignature}};
        // The group is encoded twice: once as the text of the body, then again as a string inside
        // the response object.
        EXPECT_THAT(capability_event(create.id, json({{"status", 201}, {"body", group.dump()}}).dump()), IsEmpty());

        const Screen screen(renderer->commands);
        const auto labels = screen.labels();
        EXPECT_THAT(labels, Contains("text:Group " + kGroupId));
        EXPECT_THAT(labels, Contains("text:Epoch 1"));
        // The 43-character device key is shortened to its first twelve characters and an ellipsis.
        EXPECT_THAT(labels, Contains("text:dddddddddddd\u2026 (this device)"));
        EXPECT_THAT(labels, Contains("text:The group is ready."));
        EXPECT_THAT(labels, Contains("text:Starting sync\u2026"));
        EXPECT_THAT(labels, Not(Contains("button:Create group")));
        // Parsing the stored text first makes the comparison independent of key order and spacing.
        EXPECT_EQ(json::parse(shell->stored.at("skiv.group")), group);

        // The sync loop starts the data plane for the new group; its first pass reads the
        // presence list.
        Request start = shell->next("skivStart");
        EXPECT_EQ(start.payload, json({{"groupId", kGroupId}, {"epoch", 1}}));
        EXPECT_THAT(capability_event(start.id, R"({"endpointId":"ab12","addresses":["127.0.0.1:4433"]})"), IsEmpty());
        Request presence = shell->next("httpRequest");
        EXPECT_EQ(presence.payload["url"], "http://127.0.0.1:9/v1/groups/" + kGroupId + "/presence");
        // The passphrase went to the shell's key derivations and nowhere else.
        EXPECT_EQ(create.payload.dump().find(kPassphrase), std::string::npos);
    }).join();
}

// A vault of 100,000 files: each pass holds the list shown, the answer's text and the list
// read from it at once. The second pass must still come to rest and keep the loop going.
TEST(GroupFlow, AVaultOf100000FilesKeepsSyncingPassAfterPass) {
    std::thread([] {
        json files = json::array();
        for (int i = 0; i < 100000; ++i) {
            char id[65];
            // The format pads to 64 hex digits, which with the terminating zero fills the 65 bytes
            // exactly. Each index gives a distinct id: 255 ends in ff after 62 zeros.
            std::snprintf(id, sizeof id, "%064x", i);
            files.push_back({{"id", id}, {"name", "file-" + std::to_string(i) + ".pdf"}, {"size", 1234567},
                             {"importedAt", 1765800000}, {"device", kDevice}, {"available", true}});
        }
        const json group = {{"groupId", kGroupId},     {"epoch", 1},      {"members", {kDevice}},
                            {"authority", kAuthority}, {"check", kCheck}, {"signature", kSignature}};
        auto renderer = std::make_shared<Recorder>();
        auto shell = std::make_shared<Shell>();
        // The stored group is dumped twice, since the answer is a JSON string whose content is
        // JSON. With a group already stored, boot leads straight to the sync loop without a
        // prompt.
        shell->answers = {
            {"keyValueGet", json(group.dump()).dump()},
            {"skivDeviceKey", text_answer(kDevice)},
            {"unixTime", "1765800000"},
            {"skivSign", text_answer(std::string(86, 'x'))},
            {"skivVerify", "true"},
            {"skivEndpoint", R"({"endpointId":"ab12","addresses":["127.0.0.1:4433"]})"},
            {"skivFiles", files.dump()},
        };
        const std::string_view bundle(skiv_test_loopback_bundle_begin,
                                      skiv_test_loopback_bundle_end - skiv_test_loopback_bundle_begin);
        ASSERT_FALSE(engine::boot_texts({engine::embedded_texts().prelude, bundle}, renderer, shell).failed);
        // Every request answered, the matchmaker refusing (a pass goes on without it); the
        // watch waits for the ticker.
        auto run_pass = [&] {
            std::vector<std::string> logs;
            // An answer can make the script queue further requests, so the queue is read afresh
            // each round until a watch is at its front.
            while (!shell->pending.empty()) {
                Request request = shell->pending.front();
                if (request.name == "skivWatch") break;
                // The request is copied and removed before it is answered, because the answer can
                // push new entries onto the same queue.
                shell->pending.pop_front();
                const std::string answer = request.name == "skivStart"
                                               ? R"({"endpointId":"ab12","addresses":["127.0.0.1:4433"]})"
                                               : R"({"status":503,"body":""})";
                for (auto& line : capability_event(request.id, answer)) logs.push_back(line);
            }
            return logs;
        };
        // This drains the pass that boot began; the two rounds below each start from a watch.
        EXPECT_THAT(run_pass(), IsEmpty());
        for (int pass = 0; pass < 2; ++pass) {
            // Exactly one entry means that the pass reached its watch and left nothing queued
            // behind it.
            ASSERT_EQ(shell->pending.size(), 1u);
            Request watch = shell->next("skivWatch");
            // Answering the watch wakes the loop for another full pass over the 100,000 files.
            EXPECT_THAT(capability_event(watch.id, "true"), IsEmpty());
            EXPECT_THAT(run_pass(), IsEmpty()) << "pass " << pass;
        }
        const auto labels = Screen(renderer->commands).labels();
        // The count in the label shows that the whole list got through to the screen.
        EXPECT_THAT(labels, Contains("text:Files (100000)"));
        EXPECT_THAT(labels, Not(Contains("text:The sync stopped after an error.")));
        EXPECT_EQ(shell->pending.size(), 1u) << "the loop waits for its next watch";
    }).join();
}

}  // namespace
}  // namespace skiv::test
