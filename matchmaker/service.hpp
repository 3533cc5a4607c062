// The matchmaker's request handling, apart from HTTP: routing of "/v1/groups" requests,
// authentication of the signed headers, the group rules and the presence records. A call
// always ends in a reply (status and JSON body); nothing is thrown out of `handle`.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "matchmaker/crypto.hpp"
#include "matchmaker/store.hpp"

namespace skiv::matchmaker {

// One request as it arrived. A header that was not sent is empty.
struct Call {
    std::string method;
    std::string target;  // the request path exactly as sent
    std::string device;     // "x-skiv-device"
    std::string timestamp;  // "x-skiv-timestamp"
    std::string signature;  // "x-skiv-signature"
    std::string body;
};

struct Reply {
    int status = 500;
    std::string body;  // JSON text, or empty for 204
};

struct Settings {
    // How far a request's timestamp may be from the matchmaker's clock, in seconds.
    std::int64_t window_s = 300;
    // The longest time a presence record is kept, in seconds; longer ttls are cut to it.
    std::int64_t max_ttl_s = 3600;
};

class Service {
public:
    using Clock = std::function<std::int64_t()>;  // milliseconds since the Unix epoch

    Service(Store& store, ServerKey server_key, Settings settings, Clock now_ms);

    Reply handle(const Call& call);

    // Drops expired presence records and remembered request signatures.
    void prune();

    // The last storage failure's detail, for the log (never holds secrets).
    using FailureSink = std::function<void(const std::string&)>;
    void on_failure(FailureSink sink) { failure_sink_ = std::move(sink); }

private:
    Store& store_;
    ServerKey server_key_;
    Settings settings_;
    Clock now_ms_;
    FailureSink failure_sink_;
};

}  // namespace skiv::matchmaker
