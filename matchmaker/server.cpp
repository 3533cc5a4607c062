/*
 * Runs the matchmaker process from checked options to its exit status, or copies a SQLite database
 * into PostgreSQL and returns. A normal run prepares the data directory, loads the key, opens the
 * store, builds the Service on both and then starts the HTTP server and a background sweeper. The
 * main thread then sleeps until a stop signal and shuts down in order: requests first, then the
 * sweeper. Stop signals must be blocked before any of these threads start. A failed startup step
 * logs its reason and returns 1.
 */
#include "matchmaker/server.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <thread>

#include <sodium.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "matchmaker/crypto.hpp"
#include "matchmaker/http.hpp"
#include "matchmaker/store.hpp"

namespace skiv::matchmaker {

namespace {

constexpr const char* kDatabaseName = "matchmaker.db";
constexpr const char* kKeyFileName = "server.key";
constexpr const char* kKeyVariable = "SKIV_MATCHMAKER_KEY";
// How long a stop waits for the requests in flight.
constexpr int kStopGraceSeconds = 10;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Held only while a line is written, so lines from different threads don't mix. The time is taken
// before locking, so neighbouring lines can be slightly out of order.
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

// A missing or unreadable file gives an empty string, just like an empty file; run_server treats
// both as a failure.
std::string read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Every open connection is a file descriptor: take all the process may have.
void raise_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// Sweeps expired presence records and request signatures until stopped.
class Sweeper {
public:
    Sweeper(Service& service, std::chrono::seconds interval)
        : interval_(interval), thread_([this, &service] { loop(service); }) {}
    // The flag is set under the mutex so that the loop can't miss it between testing it and going
    // to sleep. The join waits for a sweep already running, so the service must outlive this
    // object.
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
            // Returns true on a stop and false when the interval has passed, so the first sweep
            // comes one interval after the start and a stop cuts the wait short.
            if (wake_.wait_for(lock, interval_, [this] { return stop_; })) break;
            // The sweep runs unlocked so that the destructor can set the flag meanwhile; the loop
            // condition then sees it.
            lock.unlock();
            service.prune();
            lock.lock();
        }
    }
    const std::chrono::seconds interval_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    // Must stay the last member: members are initialised in this order, and the thread uses the
    // others as soon as it starts.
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

    // With neither a data directory nor a key file this is just "server.key", a case main lets
    // through only when the key variable is set.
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

    // SIGINT and SIGTERM are taken by the main thread, which then stops the server; every
    // other thread (the server's included) starts with them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    std::string certificate;
    std::string tls_key;
    if (!options.tls_certificate.empty()) {
        certificate = read_file(options.tls_certificate);
        tls_key = read_file(options.tls_key);
        if (certificate.empty() || tls_key.empty()) {
            log_line("the TLS certificate " + options.tls_certificate.string() + " or key " +
                     options.tls_key.string() + " cannot be read");
            return 1;
        }
    }
    raise_file_limit();
    // The header and body size limits have no option and keep their defaults of 32 KiB and 64 KiB.
    HttpLimits limits;
    limits.workers = options.threads;
    limits.idle_timeout_s = options.idle_timeout_s;
    limits.max_connections = options.max_connections;
    limits.max_connections_per_address = options.max_connections_per_address;
    auto server = HttpServer::start(service, **store, options.host, options.port, certificate,
                                    tls_key, limits, options.quiet ? nullptr : &log_line);
    // Wiped before the result is checked, so the local key text is cleared on failure as well.
    sodium_memzero(tls_key.data(), tls_key.size());
    if (!server) {
        log_line(server.error().message);
        return 1;
    }
    // Read back from the server because a requested port of 0 means the real one is known only
    // now.
    const int port = (*server)->port();

    std::optional<Sweeper> sweeper;
    sweeper.emplace(service, std::chrono::seconds(options.sweep_interval_s));
    std::printf("listening on %s:%d\n", options.host.c_str(), port);
    // Output to a pipe is buffered, so without the flush a program waiting for this line might not
    // see it.
    std::fflush(stdout);
    // The database location is not logged: a URI may carry credentials.
    log_line(std::string("matchmaker listening (") + (certificate.empty() ? "http" : "https") +
             ") on " + options.host + ":" + std::to_string(port) +
             ", storage: " + (*store)->engine());

    int received = 0;
    // A signal that arrived during startup has stayed pending and is taken here at once.
    sigwait(&stop_signals, &received);
    log_line("stopping: finishing the requests in flight");
    (*server)->stop(kStopGraceSeconds);
    // Ends the sweeper explicitly so that its last sweep is over before the final log line and
    // before the service and store are destroyed.
    sweeper.reset();
    log_line("matchmaker stopped");
    return 0;
}

}  // namespace skiv::matchmaker
