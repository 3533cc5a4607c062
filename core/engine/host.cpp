#include "engine/host.hpp"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include <jsapi.h>
#include <jsfriendapi.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/Initialization.h>
#include <js/Realm.h>
#include <js/SourceText.h>
#include <js/Stack.h>

#include "common/strict_json.hpp"
#include "engine/render_command.hpp"

extern "C" const char skiv_embedded_prelude_begin[];
extern "C" const char skiv_embedded_prelude_end[];
extern "C" const char skiv_embedded_bundle_begin[];
extern "C" const char skiv_embedded_bundle_end[];

namespace skiv::engine {
namespace {

constexpr std::uint8_t kHostLevel = 4;  // every line the host records on its own behalf
constexpr std::size_t kNativeStackQuota = 1024 * 1024;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

// Runs code that the engine schedules on its own (promise jobs) inside the job's realm and
// keeps the first exception such a job throws, so that the settle loop can report it.
class JobEnvironment final : public js::ScriptEnvironmentPreparer {
public:
    void invoke(JS::HandleObject global, Closure& closure) override;
    std::optional<std::string> error;
};

struct HostState {
    JSContext* cx = nullptr;
    bool engine_failed = false;
    JobEnvironment jobs;
    // The live realm's global, set as soon as a boot creates it; replaced by each boot. Host
    // functions called from any other (abandoned) realm do nothing.
    std::unique_ptr<JS::PersistentRootedObject> realm;
    std::shared_ptr<RenderCallback> render_callback;
    std::shared_ptr<CapabilityCallback> capability_callback;
    std::vector<RenderCommand> pending_commands;
    std::vector<std::string> log_lines;
    std::uint8_t log_threshold = 0;
    std::uint64_t next_async_id = 1;
    // Set while an entry operation runs; a nested entry call leaves everything untouched.
    bool busy = false;

    ~HostState() {
        realm.reset();
        if (cx != nullptr) JS_DestroyContext(cx);
    }
};

thread_local HostState state;

void record(std::uint8_t level, std::string line) {
    if (level <= state.log_threshold) state.log_lines.push_back(std::move(line));
}

void init_engine_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (JS_Init()) std::atexit([] { JS_ShutDown(); });
    });
}

// The script's garbage-collected heap may grow to this size. The engine's default (32 MiB) is
// too small for the file list of a large vault: a pass holds the list shown, the answer text
// and the list read from it at once (100,000 files need well over 100 MiB).
constexpr std::uint32_t kHeapMaxBytes = 1024u * 1024 * 1024;

// Creates this thread's engine context on first use. The internal job queue must be chosen
// before the self-hosted code is initialised; promise jobs then run only in js::RunJobs.
JSContext* context() {
    if (state.cx != nullptr || state.engine_failed) return state.cx;
    init_engine_once();
    JSContext* cx = JS_NewContext(kHeapMaxBytes);
    if (cx == nullptr) {
        state.engine_failed = true;
        return nullptr;
    }
    JS_SetNativeStackQuota(cx, kNativeStackQuota);
    if (!js::UseInternalJobQueues(cx) || !JS::InitSelfHostedCode(cx)) {
        JS_DestroyContext(cx);
        state.engine_failed = true;
        return nullptr;
    }
    js::SetScriptEnvironmentPreparer(cx, &state.jobs);
    state.cx = cx;
    return cx;
}

bool to_utf8(JSContext* cx, JSString* str, std::string& out) {
    JSLinearString* linear = JS_EnsureLinearString(cx, str);
    if (linear == nullptr) return false;
    out.resize(JS::GetDeflatedUTF8StringLength(linear));
    std::size_t written = JS::DeflateStringToUTF8Buffer(linear, mozilla::Span<char>(out.data(), out.size()));
    out.resize(written);
    return true;
}

// The ToString text of a value; false with the exception pending when the conversion throws.
bool value_text(JSContext* cx, JS::HandleValue value, std::string& out) {
    JS::RootedString str(cx, JS::ToString(cx, value));
    if (!str) return false;
    return to_utf8(cx, str, out);
}

// Takes the pending exception and returns the engine's text of the thrown value.
std::string take_exception_text(JSContext* cx) {
    if (!JS_IsExceptionPending(cx)) return "an uncatchable exception ended the script";
    JS::RootedValue thrown(cx);
    if (!JS_GetPendingException(cx, &thrown)) {
        JS_ClearPendingException(cx);
        return "an exception that cannot be read";
    }
    JS_ClearPendingException(cx);
    std::string text;
    if (!value_text(cx, thrown, text)) {
        JS_ClearPendingException(cx);
        return "an exception whose text cannot be read";
    }
    return text;
}

void JobEnvironment::invoke(JS::HandleObject global, Closure& closure) {
    JSContext* cx = state.cx;
    JSAutoRealm entered(cx, global);
    if (!closure(cx)) {
        std::string text = take_exception_text(cx);
        if (!error) error = std::move(text);
    }
}

JSString* new_string(JSContext* cx, std::string_view text) {
    return JS_NewStringCopyUTF8N(cx, JS::UTF8Chars(text.data(), text.size()));
}

// A host function runs only for the live realm; an abandoned realm's leftovers get undefined.
bool host_call_is_live(JSContext* cx) {
    return state.realm && JS::CurrentGlobalOrNull(cx) == state.realm->get();
}

// The ToString texts of args[from..], joined with one blank.
bool joined_args(JSContext* cx, const JS::CallArgs& args, unsigned from, std::string& out) {
    out.clear();
    for (unsigned i = from; i < args.length(); ++i) {
        std::string part;
        if (!value_text(cx, args[i], part)) return false;
        if (i > from) out.push_back(' ');
        out += part;
    }
    return true;
}

bool arg_text(JSContext* cx, const JS::CallArgs& args, unsigned index, std::string& out) {
    return value_text(cx, args.get(index), out);
}

std::uint8_t console_level(JSContext* cx, JS::HandleValue level, bool& ok) {
    ok = true;
    if (!level.isString()) return 3;
    std::string word;
    JS::RootedString str(cx, level.toString());
    if (!to_utf8(cx, str, word)) {
        ok = false;
        return 0;
    }
    if (word == "error") return 1;
    if (word == "warn") return 2;
    if (word == "info") return 3;
    if (word == "debug") return 4;
    if (word == "trace") return 5;
    return 0;
}

bool host_log(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (!host_call_is_live(cx)) return true;
    std::string line;
    if (!joined_args(cx, args, 0, line)) return false;
    record(kHostLevel, std::move(line));
    return true;
}

bool host_console_log(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (!host_call_is_live(cx)) return true;
    bool ok = true;
    std::uint8_t level = console_level(cx, args.get(0), ok);
    if (!ok) return false;
    std::string line;
    if (!joined_args(cx, args, 1, line)) return false;
    record(level, std::move(line));
    return true;
}

bool host_commit(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (!host_call_is_live(cx)) return true;
    std::string text;
    if (!arg_text(cx, args, 0, text)) return false;
    auto command = decode_render_command(text);
    if (command) {
        state.pending_commands.push_back(std::move(command).value());
    } else {
        record(kHostLevel, "bad command " + text + ": " + command.error());
    }
    return true;
}

// Calls the shell's capability callback; a missing callback, or one that fails, answers "null".
std::string call_capability(const std::string& name, const std::string& payload) {
    std::shared_ptr<CapabilityCallback> callback = state.capability_callback;
    if (!callback) return "null";
    try {
        return callback->capability(name, payload);
    } catch (...) {
        record(kHostLevel, "the capability callback failed for " + name);
        return "null";
    }
}

bool host_capability(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!host_call_is_live(cx)) {
        args.rval().setUndefined();
        return true;
    }
    std::string name;
    std::string payload;
    if (!arg_text(cx, args, 0, name) || !arg_text(cx, args, 1, payload)) return false;
    std::string answer = call_capability(name, payload);
    JSString* str = new_string(cx, answer);
    if (str == nullptr) return false;
    args.rval().setString(str);
    return true;
}

// {"id":<id>,"payload":<payload re-serialised compactly, object keys in ascending byte order>};
// a payload that is not JSON travels as null. Every JSON text the script can write passes,
// also a string with a lone surrogate (which the script's own JSON writer produces for one):
// it stays the same \u escape. Nesting beyond `kPayloadDepth` is not taken.
std::string async_envelope(std::uint64_t id, const std::string& payload) {
    constexpr std::size_t kPayloadDepth = 512;
    const auto body = canonical_json(
        payload, JsonReadOptions{.max_depth = kPayloadDepth, .repeated_members = true,
                                 .lone_surrogates = true});
    return "{\"id\":" + std::to_string(id) + ",\"payload\":" + body.value_or("null") + "}";
}

bool host_start_capability(JSContext* cx, unsigned argc, JS::Value* vp) {
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!host_call_is_live(cx)) {
        args.rval().setUndefined();
        return true;
    }
    std::string name;
    std::string payload;
    if (!arg_text(cx, args, 0, name) || !arg_text(cx, args, 1, payload)) return false;
    const std::uint64_t id = state.next_async_id++;
    if (state.capability_callback) call_capability(name, async_envelope(id, payload));
    args.rval().setNumber(static_cast<double>(id));
    return true;
}

// Outcome of a host step: nothing, or the text to record.
using StepError = std::optional<std::string>;

StepError call_mless_member(JSContext* cx, JS::HandleObject global, const char* member,
                            const JS::HandleValueArray& arguments, JS::MutableHandleValue result) {
    JS::RootedValue mless(cx);
    if (!JS_GetProperty(cx, global, "mless", &mless)) return take_exception_text(cx);
    if (!mless.isObject()) return std::string("TypeError: the bundle defines no mless object");
    JS::RootedObject object(cx, &mless.toObject());
    JS::RootedValue fn(cx);
    if (!JS_GetProperty(cx, object, member, &fn)) return take_exception_text(cx);
    if (!fn.isObject() || !JS::IsCallable(&fn.toObject())) {
        return "TypeError: mless." + std::string(member) + " is not callable";
    }
    if (!JS::Call(cx, mless, fn, arguments, result)) return take_exception_text(cx);
    return std::nullopt;
}

// A boot fails when mless.boot() answers an object whose `ok` is exactly false; its `error`
// gives the message (error.message when that is a string, else the ToString text of error).
StepError inspect_boot_result(JSContext* cx, JS::HandleValue result) {
    if (!result.isObject()) return std::nullopt;
    JS::RootedObject object(cx, &result.toObject());
    JS::RootedValue ok(cx);
    if (!JS_GetProperty(cx, object, "ok", &ok)) return take_exception_text(cx);
    if (!ok.isBoolean() || ok.toBoolean()) return std::nullopt;
    JS::RootedValue error(cx);
    if (!JS_GetProperty(cx, object, "error", &error)) return take_exception_text(cx);
    if (error.isObject()) {
        JS::RootedObject error_object(cx, &error.toObject());
        JS::RootedValue message(cx);
        if (!JS_GetProperty(cx, error_object, "message", &message)) return take_exception_text(cx);
        if (message.isString()) {
            std::string text;
            JS::RootedString str(cx, message.toString());
            if (!to_utf8(cx, str, text)) return take_exception_text(cx);
            return "Error: " + text;
        }
    }
    std::string text;
    if (!value_text(cx, error, text)) return take_exception_text(cx);
    return "Error: " + text;
}

StepError evaluate(JSContext* cx, std::string_view text, const char* file) {
    JS::CompileOptions options(cx);
    options.setFileAndLine(file, 1);
    JS::SourceText<mozilla::Utf8Unit> source;
    if (!source.init(cx, text.data(), text.size(), JS::SourceOwnership::Borrowed)) {
        return take_exception_text(cx);
    }
    JS::RootedValue ignored(cx);
    if (!JS::Evaluate(cx, options, source, &ignored)) return take_exception_text(cx);
    return std::nullopt;
}

// Alternates the promise job queue with the prelude's timer flush until a flush runs nothing,
// for at most SETTLE_ROUNDS rounds. Timers still queued after that run at the next settle.
StepError settle(JSContext* cx, JS::HandleObject global) {
    for (int round = 0; round < SETTLE_ROUNDS; ++round) {
        state.jobs.error.reset();
        js::RunJobs(cx);
        if (state.jobs.error) {
            std::string text = std::move(*state.jobs.error);
            state.jobs.error.reset();
            return text;
        }
        JS::RootedValue flush(cx);
        if (!JS_GetProperty(cx, global, "__flushTasks", &flush)) return take_exception_text(cx);
        double count = 0;
        if (flush.isObject() && JS::IsCallable(&flush.toObject())) {
            JS::RootedValue ran(cx);
            if (!JS::Call(cx, JS::UndefinedHandleValue, flush, JS::HandleValueArray::empty(), &ran)) {
                return take_exception_text(cx);
            }
            if (ran.isNumber()) {
                const double n = ran.toNumber();
                count = std::isnan(n) || n < 0 ? 0 : std::trunc(n);
            }
        }
        if (count == 0) return std::nullopt;
    }
    return std::string("Error: the tasks did not settle");
}

// Hands the batch to the renderer (if any) and returns the recorded lines; ends every entry.
std::vector<std::string> deliver() {
    std::vector<RenderCommand> commands = std::exchange(state.pending_commands, {});
    std::vector<std::string> lines = std::exchange(state.log_lines, {});
    std::shared_ptr<RenderCallback> callback = state.render_callback;
    if (!commands.empty() && callback) {
        try {
            callback->commit(std::move(commands), true);
        } catch (...) {
            // The renderer owns its failures; the entry operation still returns normally.
        }
    }
    return lines;
}

// Lets go of the live realm: its host functions go inert, the jobs it left queued drain
// without effect, and its objects are collected.
void retire_realm(JSContext* cx) {
    if (!state.realm) return;
    std::unique_ptr<JS::PersistentRootedObject> old = std::move(state.realm);
    js::RunJobs(cx);
    state.jobs.error.reset();
    old.reset();
    JS_GC(cx);
}

std::vector<std::string> entry(const char* member, std::uint64_t id, const std::string& text) {
    if (state.busy) return {};
    state.busy = true;
    state.log_lines.clear();
    state.pending_commands.clear();

    if (!state.realm) {
        record(kHostLevel, "no realm is running");
    } else {
        JSContext* cx = state.cx;
        JS::RootedObject global(cx, state.realm->get());
        JSAutoRealm entered(cx, global);
        JS::RootedValueArray<2> arguments(cx);
        arguments[0].setNumber(static_cast<double>(id));
        JSString* str = new_string(cx, text);
        if (str == nullptr) {
            record(kHostLevel, take_exception_text(cx));
        } else {
            arguments[1].setString(str);
            JS::RootedValue ignored(cx);
            if (StepError e = call_mless_member(cx, global, member, arguments, &ignored)) {
                record(kHostLevel, std::move(*e));
            }
        }
        if (StepError e = settle(cx, global)) record(kHostLevel, std::move(*e));
    }

    std::vector<std::string> lines = deliver();
    state.busy = false;
    return lines;
}

}  // namespace

std::uint8_t parse_log_threshold(const char* value) {
    if (value == nullptr) return 0;
    static constexpr const char* kWords[] = {"error", "warn", "info", "debug", "trace"};
    for (std::uint8_t i = 0; i < 5; ++i) {
        if (std::strcmp(value, kWords[i]) == 0) return static_cast<std::uint8_t>(i + 1);
    }
    return 0;
}

ScriptTexts embedded_texts() {
    return ScriptTexts{
        std::string_view(skiv_embedded_prelude_begin,
                         static_cast<std::size_t>(skiv_embedded_prelude_end - skiv_embedded_prelude_begin)),
        std::string_view(skiv_embedded_bundle_begin,
                         static_cast<std::size_t>(skiv_embedded_bundle_end - skiv_embedded_bundle_begin)),
    };
}

BootReport boot_texts(const ScriptTexts& texts, std::shared_ptr<RenderCallback> callback,
                      std::shared_ptr<CapabilityCallback> capabilities) {
    if (state.busy) return BootReport{{}, true};
    state.busy = true;
    state.log_lines.clear();
    state.pending_commands.clear();
    state.log_threshold = parse_log_threshold(std::getenv("MLESS_LOG_LEVEL"));
    state.render_callback = std::move(callback);
    state.capability_callback = std::move(capabilities);

    bool failed = false;
    JSContext* cx = context();
    if (cx == nullptr) {
        record(kHostLevel, "Error: the script engine could not start");
        std::vector<std::string> lines = deliver();
        state.busy = false;
        return BootReport{std::move(lines), true};
    }

    retire_realm(cx);

    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr,
                                                   JS::FireOnNewGlobalHook, options));
    if (!global) {
        record(kHostLevel, take_exception_text(cx));
        std::vector<std::string> lines = deliver();
        state.busy = false;
        return BootReport{std::move(lines), true};
    }
    {
        JSAutoRealm entered(cx, global);
        state.realm = std::make_unique<JS::PersistentRootedObject>(cx, global);

        StepError step;
        if (!JS::InitRealmStandardClasses(cx)) step = take_exception_text(cx);
        static constexpr std::pair<const char*, JSNative> kHostFunctions[] = {
            {"log", host_log},
            {"__consoleLog", host_console_log},
            {"__commit", host_commit},
            {"__capability", host_capability},
            {"__startCapability", host_start_capability},
        };
        for (const auto& [name, native] : kHostFunctions) {
            if (step) break;
            if (!JS_DefineFunction(cx, global, name, native, 1, 0)) step = take_exception_text(cx);
        }
        if (!step) step = evaluate(cx, texts.prelude, "prelude.js");
        if (!step) step = evaluate(cx, texts.bundle, "bundle.js");
        if (!step) {
            JS::RootedValue result(cx);
            step = call_mless_member(cx, global, "boot", JS::HandleValueArray::empty(), &result);
            if (!step) step = inspect_boot_result(cx, result);
        }
        if (step) {
            record(kHostLevel, std::move(*step));
            failed = true;
        }
        if (StepError e = settle(cx, global)) {
            record(kHostLevel, std::move(*e));
            failed = true;
        }
    }

    std::vector<std::string> lines = deliver();
    state.busy = false;
    return BootReport{std::move(lines), failed};
}

}  // namespace skiv::engine

namespace skiv {

BootReport boot(std::shared_ptr<RenderCallback> callback,
                std::shared_ptr<CapabilityCallback> capabilities) {
    return engine::boot_texts(engine::embedded_texts(), std::move(callback), std::move(capabilities));
}

std::vector<std::string> send_event(std::uint64_t id, const std::string& event) {
    return engine::entry("sendEvent", id, event);
}

std::vector<std::string> capability_event(std::uint64_t id, const std::string& payload) {
    return engine::entry("resolveCapability", id, payload);
}

}  // namespace skiv
