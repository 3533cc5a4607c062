/*
 * Serves HTTP, or HTTPS when a certificate is given, on one libmicrohttpd polling thread and
 * leaves the answering of complete requests to a pool of workers. on_uri creates an Exchange for
 * each request, on_request fills it with headers and body, and on_completed measures, logs and
 * deletes it. While a worker holds an Exchange its connection is suspended, so the two threads
 * take turns on it without a lock. HttpServer::stop ends things in a fixed order: the listening
 * socket, the requests under way, the workers, then the daemon.
 */
#include "matchmaker/http.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace skiv::matchmaker {

namespace {

using Clock = std::chrono::steady_clock;

// Upper bounds of the latency histogram, in seconds.
constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                             0.1,   0.25,   0.5,   1.0,  2.5,   5.0};

// Request counts and times in the Prometheus text format. Recording happens on the polling thread
// and rendering on a worker, so both methods hold mutex_.
class Metrics {
public:
    void record(const std::string& route, int status, double seconds) {
        std::lock_guard lock(mutex_);
        ++requests_[{route, status}];
        // Buckets are cumulative, as the format requires: a request counts in each bucket whose
        // bound it does not exceed. One of 0.03 s adds to the seven from 0.05 up; one of 7 s adds
        // to none and shows only in count_ and the +Inf line.
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            if (seconds <= kBuckets[i]) ++buckets_[i];
        }
        ++count_;
        sum_ += seconds;
    }

    std::string render(std::uint64_t database_errors, int in_flight, unsigned connections) {
        std::string out;
        char line[512];
        std::lock_guard lock(mutex_);
        out += "# HELP skiv_matchmaker_requests_total Requests answered, by route and status.\n";
        out += "# TYPE skiv_matchmaker_requests_total counter\n";
        for (const auto& [key, count] : requests_) {
            std::snprintf(line, sizeof line,
                          "skiv_matchmaker_requests_total{route=\"%s\",status=\"%d\"} %llu\n",
                          key.first.c_str(), key.second, static_cast<unsigned long long>(count));
            out += line;
        }
        out += "# HELP skiv_matchmaker_request_duration_seconds Time from the request line to the answer.\n";
        out += "# TYPE skiv_matchmaker_request_duration_seconds histogram\n";
        for (std::size_t i = 0; i < kBuckets.size(); ++i) {
            std::snprintf(line, sizeof line,
                          "skiv_matchmaker_request_duration_seconds_bucket{le=\"%g\"} %llu\n",
                          kBuckets[i], static_cast<unsigned long long>(buckets_[i]));
            out += line;
        }
        // The +Inf bucket has to equal the count, so both print count_, read under the same lock
        // as the buckets.
        std::snprintf(line, sizeof line,
                      "skiv_matchmaker_request_duration_seconds_bucket{le=\"+Inf\"} %llu\n"
                      "skiv_matchmaker_request_duration_seconds_sum %.6f\n"
                      "skiv_matchmaker_request_duration_seconds_count %llu\n",
                      static_cast<unsigned long long>(count_), sum_,
                      static_cast<unsigned long long>(count_));
        out += line;
        // The fixed text here is about 465 characters and the longest numbers add 41, which just
        // fits into line. snprintf would silently cut off a further metric put into this call.
        std::snprintf(line, sizeof line,
                      "# HELP skiv_matchmaker_database_errors_total Database transactions that failed.\n"
                      "# TYPE skiv_matchmaker_database_errors_total counter\n"
                      "skiv_matchmaker_database_errors_total %llu\n"
                      "# HELP skiv_matchmaker_requests_in_flight Requests begun and not yet answered.\n"
                      "# TYPE skiv_matchmaker_requests_in_flight gauge\n"
                      "skiv_matchmaker_requests_in_flight %d\n"
                      "# HELP skiv_matchmaker_connections Open client connections.\n"
                      "# TYPE skiv_matchmaker_connections gauge\n"
                      "skiv_matchmaker_connections %u\n",
                      static_cast<unsigned long long>(database_errors), in_flight, connections);
        out += line;
        return out;
    }

private:
    std::mutex mutex_;
    // Entries are never removed. The map stays small because route_label yields at most 70 routes:
    // seven verbs times ten shapes.
    std::map<std::pair<std::string, int>, std::uint64_t> requests_;
    std::array<std::uint64_t, kBuckets.size()> buckets_{};
    std::uint64_t count_ = 0;
    double sum_ = 0;
};

// A fixed set of threads running queued jobs in order.
class Workers {
public:
    explicit Workers(int count) {
        for (int i = 0; i < count; ++i) threads_.emplace_back([this] { loop(); });
    }
    ~Workers() { finish(); }
    // Runs the jobs already queued, then ends the threads; later posts are refused.
    void finish() {
        {
            // stop_ changes under the mutex, or a thread that has just found nothing to do but
            // does not sleep yet would miss the wake-up and never end.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) {
            // finish runs again from the destructor, when the threads are joined already. It must
            // not be called from a job, as a thread cannot join itself.
            if (t.joinable()) t.join();
        }
    }
    // On false the job is dropped without running, and the caller has to do without it, as
    // on_request does by answering 503 itself.
    bool post(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) return false;
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return true;
    }

private:
    void loop() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
            // Past the wait an empty queue means that stop_ is set. A stopped pool with jobs left
            // goes on taking them, so accepted jobs are still run.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            // The job runs without the lock, so that other threads can take jobs and post does not
            // wait for it. A job must not throw: an exception leaving the thread's function ends
            // the process.
            lock.unlock();
            job();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stop_ = false;
    std::vector<std::thread> threads_;
};

// One request on a connection, from its request line to its end.
struct Exchange {
    std::string target;  // exactly as in the request line
    // Set when on_uri creates the exchange, so the measured time includes reading the body and
    // waiting for a worker.
    Clock::time_point started = Clock::now();
    bool headers_read = false;
    bool too_large = false;
    Call call;
    // Set by the worker before the connection is resumed.
    std::optional<Reply> reply;
    std::string content_type = "application/json";
    int status = 0;  // the status answered, 0 while none
};

std::string error_body(std::string_view message) {
    return nlohmann::json{{"error", message}}.dump();
}

}  // namespace

// Without a '?' find gives npos and the whole target is the path; "/v1/groups?a=1" gives
// "/v1/groups".
std::string_view request_path(std::string_view target) {
    return target.substr(0, target.find('?'));
}

// The group id is left out, so that the number of series stays small whatever clients send.
std::string route_label(std::string_view method, std::string_view path) {
    static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH"};
    std::string_view verb = "OTHER";
    for (auto known : kMethods) {
        if (method == known) verb = known;
    }
    std::string shape = "other";
    constexpr std::string_view kCollection = "/v1/groups";
    if (path == "/healthz" || path == "/metrics" || path == kCollection) {
        shape = std::string(path);
    } else if (path.starts_with(kCollection) && path.size() > kCollection.size() + 1 &&
               path[kCollection.size()] == '/') {
        // "/v1/groups/abc/join" leaves "abc/join" here and becomes "/v1/groups/{id}/join". A
        // longer tail such as "join/x" matches no action and stays "other", as does "/v1/groups/"
        // with nothing after the slash.
        const std::string_view rest = path.substr(kCollection.size() + 1);
        const auto slash = rest.find('/');
        if (slash == std::string_view::npos) {
            shape = "/v1/groups/{id}";
        } else {
            const std::string_view action = rest.substr(slash + 1);
            for (std::string_view known : {"join", "leave", "epoch", "reset", "presence"}) {
                if (action == known) shape = "/v1/groups/{id}/" + std::string(known);
            }
        }
    }
    return std::string(verb) + " " + shape;
}

bool body_declared_too_large(std::string_view content_length, std::size_t limit) {
    if (content_length.empty()) return false;
    // Twelve digits always fit the number parsed below, so longer texts are refused unparsed. A
    // missing header passes, and a text that is no number parses as 0; on_request still counts the
    // bytes that really arrive. A length equal to the limit is allowed.
    if (content_length.size() > 12) return true;
    return std::strtoull(std::string(content_length).c_str(), nullptr, 10) > limit;
}

struct HttpServer::State {
    // The server only refers to the service and the store, so both must outlive it.
    Service& service;
    Store& store;
    HttpLimits limits;
    Logger log = nullptr;
    // The daemon gets pointers into these two strings, so they stay here unchanged for as long as
    // it runs.
    std::string certificate;
    std::string key;
    MHD_Daemon* daemon = nullptr;
    Metrics metrics;
    // Goes up in on_uri and down in on_completed; stop waits for it to reach zero. A request for
    // /metrics counts itself.
    std::atomic<int> in_flight{0};
    std::unique_ptr<Workers> workers;

    State(Service& s, Store& st) : service(s), store(st) {}

    unsigned connections() const {
        const auto* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
        return info != nullptr ? info->num_connections : 0;
    }

    // Runs on a worker: the answer to a whole request.
    void answer(Exchange& exchange) {
        const std::string_view path = request_path(exchange.target);
        // Only GET is answered here; other methods on these two paths go to the service like any
        // request.
        if (path == "/healthz" && exchange.call.method == "GET") {
            exchange.reply = store.ping()
                                 ? Reply{200, nlohmann::json{{"status", "ok"}}.dump()}
                                 : Reply{503, error_body("the database does not answer")};
            return;
        }
        if (path == "/metrics" && exchange.call.method == "GET") {
            exchange.content_type = "text/plain; version=0.0.4";
            exchange.reply = Reply{200, metrics.render(store.errors(), in_flight.load(), connections())};
            return;
        }
        exchange.reply = service.handle(exchange.call);
    }

    static MHD_Result respond(MHD_Connection* connection, Exchange& exchange, const Reply& reply) {
        // The body is copied because reply may be a temporary, as the 413 answers are, while the
        // library sends after this function has returned.
        MHD_Response* response = MHD_create_response_from_buffer(
            reply.body.size(), const_cast<char*>(reply.body.data()), MHD_RESPMEM_MUST_COPY);
        if (response == nullptr) return MHD_NO;
        if (!reply.body.empty()) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                    exchange.content_type.c_str());
        }
        // After a refused body the rest of the stream cannot be trusted as a next request.
        if (reply.status == 413) {
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
        }
        const MHD_Result queued =
            MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
        // Gives up this function's reference only; a queued response is kept by the library until
        // it is sent.
        MHD_destroy_response(response);
        // Set only once the answer is queued, since on_completed takes 0 to mean that the request
        // got none.
        if (queued == MHD_YES) exchange.status = reply.status;
        return queued;
    }

    static void* on_uri(void* cls, const char* uri, MHD_Connection*) {
        auto* self = static_cast<State*>(cls);
        self->in_flight.fetch_add(1);
        auto* exchange = new Exchange;
        // Kept here because the library hands on_request the path without its query string. The
        // returned pointer becomes the first value of *context there.
        exchange->target = uri != nullptr ? uri : "";
        return exchange;
    }

    static MHD_Result on_request(void* cls, MHD_Connection* connection, const char*,
                                 const char* method, const char*, const char* upload_data,
                                 size_t* upload_size, void** context) {
        auto* self = static_cast<State*>(cls);
        auto* exchange = static_cast<Exchange*>(*context);
        if (exchange == nullptr) return MHD_NO;

        // The library calls on_request several times for one request: once after the headers, once
        // for each piece of the body, and once at the end with a size of 0. Returning MHD_YES
        // without an answer asks for the next call.
        if (!exchange->headers_read) {
            exchange->headers_read = true;
            Call& call = exchange->call;
            call.method = method;
            call.target = exchange->target;
            auto header = [&](const char* name) {
                const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
                return std::string(value != nullptr ? value : "");
            };
            call.device = header("x-skiv-device");
            call.timestamp = header("x-skiv-timestamp");
            call.signature = header("x-skiv-signature");
            // A declared body over the limit is refused before any of it is read.
            const std::string length = header(MHD_HTTP_HEADER_CONTENT_LENGTH);
            if (body_declared_too_large(length, self->limits.max_body_bytes)) {
                return respond(connection, *exchange,
                               Reply{413, error_body("the request body is too large")});
            }
            return MHD_YES;
        }
        if (*upload_size > 0) {
            // With a limit of 100, 90 bytes held and 20 arriving make 110, so the body is dropped
            // and the flag set. Without the flag the next 20 would fit into the emptied body. The
            // rest is still taken in, and the 413 follows in the last call.
            if (exchange->call.body.size() + *upload_size > self->limits.max_body_bytes) {
                exchange->too_large = true;
                exchange->call.body.clear();
            }
            // The size set to 0 afterwards tells the library that the piece is used up; otherwise
            // it would offer the same bytes again.
            if (!exchange->too_large) exchange->call.body.append(upload_data, *upload_size);
            *upload_size = 0;
            return MHD_YES;
        }
        // After a worker has resumed the connection the library calls again with a size of 0. The
        // reply is there by then, so the request is not queued a second time.
        if (exchange->reply) return respond(connection, *exchange, *exchange->reply);
        if (exchange->too_large) {
            return respond(connection, *exchange, Reply{413, error_body("the request body is too large")});
        }
        // The whole request is here: a worker answers it while the connection waits aside.
        MHD_suspend_connection(connection);
        // The suspension has to come before the post: a fast worker could otherwise resume a
        // connection that is not yet suspended, and it would then stay suspended. Once resumed,
        // the exchange may be answered and deleted, so the job does not touch it after that.
        const bool queued = self->workers->post([self, connection, exchange] {
            self->answer(*exchange);
            MHD_resume_connection(connection);
        });
        // No worker will resume this connection, so it is done here, and the next call sends the
        // 503.
        if (!queued) {
            exchange->reply = Reply{503, error_body("the matchmaker is stopping")};
            MHD_resume_connection(connection);
        }
        return MHD_YES;
    }

    static void on_completed(void* cls, MHD_Connection*, void** context,
                             MHD_RequestTerminationCode) {
        auto* self = static_cast<State*>(cls);
        auto* exchange = static_cast<Exchange*>(*context);
        if (exchange == nullptr) return;
        *context = nullptr;
        // Also called for requests that ended without an answer, such as a connection closed by
        // the client; those are neither counted nor logged.
        if (exchange->status != 0) {
            const double seconds =
                std::chrono::duration<double>(Clock::now() - exchange->started).count();
            const std::string_view path = request_path(exchange->target);
            self->metrics.record(route_label(exchange->call.method, path), exchange->status, seconds);
            if (self->log != nullptr) {
                char elapsed[32];
                std::snprintf(elapsed, sizeof elapsed, "%.2fms", seconds * 1000.0);
                // The log shows the real path without its query, as in "POST /v1/groups/abc/join
                // 200 3.25ms", while the metrics get the shortened route.
                self->log(exchange->call.method + " " + std::string(path) + " " +
                          std::to_string(exchange->status) + " " + elapsed);
            }
        }
        delete exchange;
        // Comes last, so that the exchange is gone when stop sees the count at zero.
        self->in_flight.fetch_sub(1);
    }

    // The library's own error reports (a failed accept, a TLS failure) go to the log.
    static void on_library_message(void* cls, const char* format, va_list arguments) {
        auto* self = static_cast<State*>(cls);
        char text[512];
        // A message longer than 511 characters is cut off.
        std::vsnprintf(text, sizeof text, format, arguments);
        std::string line = text;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        if (self->log != nullptr) self->log("http: " + line);
    }
};

HttpServer::HttpServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

// Waits for no grace period, though jobs already queued are still run. After an earlier stop this
// does nothing.
HttpServer::~HttpServer() { stop(0); }

Result<std::unique_ptr<HttpServer>, HttpError> HttpServer::start(
    Service& service, Store& store, const std::string& host, int port,
    const std::string& tls_certificate_pem, const std::string& tls_key_pem,
    const HttpLimits& limits, Logger log) {
    auto state = std::make_unique<State>(service, store);
    state->limits = limits;
    state->log = log;
    state->certificate = tls_certificate_pem;
    state->key = tls_key_pem;

    sockaddr_storage address{};
    socklen_t address_size = 0;
    // MHD_ALLOW_SUSPEND_RESUME is what permits suspending in on_request, and MHD_USE_ERROR_LOG
    // lets messages reach on_library_message.
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME |
                     MHD_USE_ERROR_LOG;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    // Both pointers view the same storage, and the first form that parses decides the family.
    // Names are not looked up, so "localhost" is refused.
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(port));
        address_size = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(port));
        address_size = sizeof *v6;
        flags |= MHD_USE_IPv6;
    } else {
        return fail(HttpError{"the listen address " + host + " is not an IP address"});
    }
    const bool tls = !tls_certificate_pem.empty();
    if (tls) flags |= MHD_USE_TLS;

    // The pool must exist before the daemon starts, since a request can arrive at once. With no
    // thread at all, suspended connections would never be resumed, hence at least one.
    state->workers = std::make_unique<Workers>(std::max(1, limits.workers));
    // Each item holds an option, a number and a pointer; for the callbacks the function goes into
    // the number and its first argument into the pointer. address is needed only during the start,
    // but the state is used as long as the daemon runs.
    std::vector<MHD_OptionItem> options = {
        {MHD_OPTION_SOCK_ADDR, 0, &address},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&State::on_uri), state.get()},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&State::on_completed), state.get()},
        {MHD_OPTION_EXTERNAL_LOGGER, reinterpret_cast<intptr_t>(&State::on_library_message), state.get()},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(limits.idle_timeout_s), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(limits.max_connections), nullptr},
        {MHD_OPTION_PER_IP_CONNECTION_LIMIT, static_cast<intptr_t>(limits.max_connections_per_address), nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(limits.max_header_bytes), nullptr},
        {MHD_OPTION_LISTEN_BACKLOG_SIZE, 4096, nullptr},
    };
    if (tls) {
        options.push_back({MHD_OPTION_HTTPS_MEM_CERT, 0, state->certificate.data()});
        options.push_back({MHD_OPTION_HTTPS_MEM_KEY, 0, state->key.data()});
    }
    // Ends the array for the library, so every other option has to be added before it.
    options.push_back({MHD_OPTION_END, 0, nullptr});
    (void)address_size;

    state->daemon = MHD_start_daemon(flags, static_cast<std::uint16_t>(port), nullptr, nullptr,
                                     &State::on_request, state.get(), MHD_OPTION_ARRAY,
                                     options.data(), MHD_OPTION_END);
    if (state->daemon == nullptr) {
        state->workers.reset();
        return fail(HttpError{"cannot listen on " + host + ":" + std::to_string(port) +
                              (tls ? " (or the TLS certificate and key cannot be used)" : "")});
    }
    // Moving the pointer leaves the State at its address, which the daemon's callbacks hold.
    return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

// Asks the daemon for the port really bound, which differs from the one given to start when that
// was 0 and the system chose.
int HttpServer::port() const {
    const auto* info = MHD_get_daemon_info(state_->daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info != nullptr ? info->port : -1;
}

void HttpServer::stop(int grace_s) {
    if (state_ == nullptr || state_->daemon == nullptr) return;
    // New connections stop here while open ones are still served. The library hands the listening
    // socket back, and closing it is then the caller's task.
    const MHD_socket listening = MHD_quiesce_daemon(state_->daemon);
    if (listening != MHD_INVALID_SOCKET) ::close(listening);
    const auto deadline = Clock::now() + std::chrono::seconds(grace_s);
    // Looks every 10 ms. The count includes requests whose body is still arriving, so a slow
    // client can use up the whole grace period.
    while (state_->in_flight.load() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Every request handed to a worker is answered (its connection resumed) before the
    // connections close.
    state_->workers->finish();
    MHD_stop_daemon(state_->daemon);
    // Marks the server as stopped, so that a second call returns at the top.
    state_->daemon = nullptr;
    // The polling thread may use the pool until the daemon has stopped, so the pool goes last.
    state_->workers.reset();
}

}  // namespace skiv::matchmaker
