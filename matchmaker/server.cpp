#include "matchmaker/server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <httplib.h>
#include <mutex>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include "matchmaker/crypto.hpp"
#include "matchmaker/store.hpp"

namespace skiv::matchmaker {

namespace {

constexpr const char* kDatabaseName = "matchmaker.db";
constexpr const char* kKeyFileName = "server.key";
constexpr const char* kKeyVariable = "SKIV_MATCHMAKER_KEY";
constexpr auto kSweepInterval = std::chrono::seconds(30);

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::mutex log_mutex;

void log_line(const std::string& text) {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::lock_guard lock(log_mutex);
    std::fprintf(stderr, "%s.%03lldZ %s\n", stamp, static_cast<long long>(millis), text.c_str());
}

// When the request on this worker thread began; set as routing starts, read by the logger.
thread_local std::chrono::steady_clock::time_point request_start{};

Call to_call(const httplib::Request& request) {
    Call call;
    call.method = request.method;
    call.target = request.target;
    call.device = request.get_header_value("x-skiv-device");
    call.timestamp = request.get_header_value("x-skiv-timestamp");
    call.signature = request.get_header_value("x-skiv-signature");
    call.body = request.body;
    return call;
}

// Sweeps expired presence records and request signatures until stopped.
class Sweeper {
public:
    explicit Sweeper(Service& service) : thread_([this, &service] { loop(service); }) {}
    ~Sweeper() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void loop(Service& service) {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (wake_.wait_for(lock, kSweepInterval, [this] { return stop_; })) break;
            lock.unlock();
            service.prune();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

int migrate_from_sqlite(const std::filesystem::path& sqlite_file, const std::string& database) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(sqlite_file, error)) {
        log_line("the SQLite database " + sqlite_file.string() + " does not exist");
        return 1;
    }
    auto from = Store::open_sqlite(sqlite_file);
    if (!from) {
        log_line(from.error().message);
        return 1;
    }
    auto to = Store::open(database, 1);
    if (!to) {
        log_line(to.error().message);
        return 1;
    }
    auto copied = copy_store(**from, **to);
    if (!copied) {
        log_line("the copy failed: " + copied.error().message);
        return 1;
    }
    log_line("copied " + std::to_string(*copied) + " groups into PostgreSQL");
    return 0;
}

int run_server(const ServerOptions& options) {
    if (!crypto_init()) {
        log_line("the cryptographic library cannot start");
        return 1;
    }
    ::umask(077);
    if (!options.data.empty()) {
        std::error_code error;
        std::filesystem::create_directories(options.data, error);
        if (error || !std::filesystem::is_directory(options.data)) {
            log_line("the data directory " + options.data.string() + " cannot be created");
            return 1;
        }
        ::chmod(options.data.c_str(), 0700);
    }

    const auto key_file = options.key_file.empty() ? options.data / kKeyFileName : options.key_file;
    auto server_key = ServerKey::load(key_file, std::getenv(kKeyVariable));
    if (!server_key) {
        log_line(server_key.error().message);
        return 1;
    }
    auto store = Store::open(options.database.empty() ? (options.data / kDatabaseName).string() : options.database, options.database_connections);
    if (!store) {
        log_line(store.error().message);
        return 1;
    }
    Service service(**store, std::move(server_key).value(), options.settings, now_ms);
    service.on_failure([](const std::string& detail) { log_line("storage failure: " + detail); });

    // SIGINT and SIGTERM are taken by a waiting thread that stops the server; every other
    // thread (the server's workers included) starts with them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<httplib::Server> serving;
    const bool tls = !options.tls_certificate.empty();
    if (tls) {
        serving = std::make_unique<httplib::SSLServer>(options.tls_certificate.c_str(),
                                                       options.tls_key.c_str());
    } else {
        serving = std::make_unique<httplib::Server>();
    }
    if (!serving->is_valid()) {
        log_line("the TLS certificate " + options.tls_certificate.string() + " or key " +
                 options.tls_key.string() + " cannot be loaded");
        return 1;
    }
    httplib::Server& server = *serving;
    const int threads = options.threads;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_payload_max_length(64 * 1024);
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(2);
    server.set_read_timeout(10);
    server.set_write_timeout(10);

    auto handler = [&service](const httplib::Request& request, httplib::Response& response) {
        const Reply reply = service.handle(to_call(request));
        response.status = reply.status;
        if (!reply.body.empty()) response.set_content(reply.body, "application/json");
    };
    for (const char* pattern : {".*"}) {
        server.Get(pattern, handler);
        server.Post(pattern, handler);
        server.Put(pattern, handler);
        server.Delete(pattern, handler);
        server.Patch(pattern, handler);
    }
    server.set_pre_routing_handler([](const httplib::Request&, httplib::Response&) {
        request_start = std::chrono::steady_clock::now();
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Refusals made by the HTTP layer itself (a body too large, a malformed request) answer
    // in the same JSON form as the matchmaker's own.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request&, httplib::Response& response) {
        if (!response.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        const std::string message = response.status == 413
                                        ? "the request body is too large"
                                        : "the request could not be read";
        response.set_content(nlohmann::json{{"error", message}}.dump(), "application/json");
        return httplib::Server::HandlerResponse::Handled;
    }));
    if (!options.quiet) {
        server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
            char elapsed[32] = "-";
            if (request_start != std::chrono::steady_clock::time_point{}) {
                const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now() - request_start)
                                        .count();
                std::snprintf(elapsed, sizeof elapsed, "%.2fms", static_cast<double>(micros) / 1000.0);
                request_start = {};
            }
            log_line(request.method + " " + request.path + " " + std::to_string(response.status) +
                     " " + elapsed);
        });
    }

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
        if (port < 0) port = -1;
    } else if (!server.bind_to_port(options.host, port)) {
        port = -1;
    }
    if (port < 0) {
        log_line("cannot listen on " + options.host + ":" + std::to_string(options.port));
        return 1;
    }

    std::atomic<bool> stopping{false};
    std::thread signal_thread([&] {
        int received = 0;
        sigwait(&stop_signals, &received);
        stopping = true;
        server.stop();
    });
    std::optional<Sweeper> sweeper;
    sweeper.emplace(service);

    std::printf("listening on %s:%d\n", options.host.c_str(), port);
    std::fflush(stdout);
    // The database location is not logged: a URI may carry credentials.
    log_line(std::string("matchmaker listening (") + (tls ? "https" : "http") + ") on " +
             options.host + ":" + std::to_string(port) + ", storage: " + (*store)->engine());
    const bool clean = server.listen_after_bind();

    if (!stopping) pthread_kill(signal_thread.native_handle(), SIGTERM);
    signal_thread.join();
    sweeper.reset();
    log_line("matchmaker stopped");
    return clean || stopping ? 0 : 1;
}

}  // namespace skiv::matchmaker
