// skiv-matchmaker: the self-hostable service that keeps each group's signed member list and
// its devices' short-lived presence records.
#include <charconv>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "matchmaker/server.hpp"

namespace {

// The text goes out unchanged through fputs. The defaults in it are typed by hand, so a default
// changed in the options has to be changed here too. The raw literal ends at the first closing
// parenthesis directly followed by a double quote, so that pair must not appear inside the text.
constexpr const char* kUsage = R"(usage: skiv-matchmaker --data DIR [options]
       skiv-matchmaker --database postgresql://... --key-file PATH [options]
       skiv-matchmaker --migrate-from-sqlite FILE --database postgresql://...

Serves the "/v1/groups" API of Skiv groups over HTTP/1.1.

options:
  --data DIR        data directory (created if missing): the database "matchmaker.db"
                    and, unless given otherwise, the server key file "server.key"
  --database URI   a PostgreSQL database instead of the SQLite file: "postgresql://USER@HOST:
                    PORT/DBNAME" (or "postgresql:" and a libpq key=value string). Any
                    number of matchmakers may share it, given the same server key. Give
                    the password through PGPASSWORD, the password file or a service file
                    (PGSERVICE), never in this text
  --database-connections N
                    PostgreSQL connections this instance keeps at most (default 8)
  --migrate-from-sqlite FILE
                    copy the groups, presence records and seen requests of the SQLite
                    matchmaker database FILE into the (empty) --database, then exit
  --listen ADDR     address to listen on (default 127.0.0.1, loopback only)
  --port N          port to listen on (default 8787; 0 picks a free port)
  --key-file PATH   server key file (default DIR/server.key), created with mode 0600 on
                    first start; it seals the groups' authority keys. The environment
                    variable SKIV_MATCHMAKER_KEY (43 characters of base64url) takes
                    precedence over the file.
  --tls-cert FILE   PEM certificate chain; with --tls-key, serve HTTPS instead of HTTP
                    (devices accept plain HTTP only for a loopback matchmaker)
  --tls-key FILE    PEM private key of that certificate
  --threads N       workers running the request handling (default 16); an open
                    connection holds none while it waits
  --idle-timeout S  close a connection that sends nothing for S seconds (default 10)
  --max-connections N
                    open connections in all (default 20000)
  --max-connections-per-address N
                    open connections from one source address (default 128; 0: no cap,
                    for a matchmaker behind a load balancer or proxy)
  --sweep-interval S
                    drop expired presence records and seen request signatures every S
                    seconds (default 30); every instance on a shared database sweeps it
  --max-ttl S       longest presence lifetime in seconds (default 3600)
  --quiet           no log line per request
  --help            show this text

Once it accepts requests it prints "listening on ADDR:PORT" on standard output. Logs go to
standard error, one line per request (method, path, status, time). SIGINT or SIGTERM stop it
after the requests in flight are answered. GET /healthz answers 200 while the database
does; GET /metrics gives the Prometheus text of requests, latency and database errors.
)";

// Accepts text only when the whole of it is one decimal number from low to high, both included.
// from_chars skips no spaces and takes no plus sign, so "+80" and empty text fail, and a number
// too large for long long is an error instead of wrapping. For "80x" it reads 80 but stops at the
// x, short of the end, so that is refused too. On failure out keeps its old value.
bool parse_int(std::string_view text, long long low, long long high, long long& out) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
        return false;
    }
    out = value;
    return true;
}

// Returns exit status 2, so main can return the call directly; failures after the options are
// accepted give 1. Standard error is used because standard output carries the help text and the
// listening line.
int usage_error(const std::string& message) {
    std::fprintf(stderr, "skiv-matchmaker: %s\n(see --help)\n", message.c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    skiv::matchmaker::ServerOptions options;
    std::string migrate_from;
    // Options apply from left to right: a repeated one overwrites its earlier value, and the first
    // bad one ends the program. Checks that involve several options wait until after the loop, so
    // their order doesn't matter.
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (flag == "--quiet") {
            options.quiet = true;
            continue;
        }
        // The flags recognised below all take a value, so those without one must be handled above.
        // Testing before the increment keeps argv[++i] from reaching the null pointer at
        // argv[argc].
        if (i + 1 >= argc) return usage_error("the option " + std::string(flag) + " needs a value");
        const std::string_view value = argv[++i];
        long long number = 0;
        if (flag == "--data") {
            options.data = std::string(value);
        } else if (flag == "--database") {
            options.database = std::string(value);
        } else if (flag == "--migrate-from-sqlite") {
            migrate_from = std::string(value);
        } else if (flag == "--database-connections") {
            // The range is checked while the number is still a long long, so the cast to int loses
            // nothing. The other numeric options follow the same pattern.
            if (!parse_int(value, 1, 256, number)) return usage_error("--database-connections needs 1 to 256");
            options.database_connections = static_cast<int>(number);
        } else if (flag == "--listen") {
            options.host = std::string(value);
        } else if (flag == "--key-file") {
            options.key_file = std::string(value);
        } else if (flag == "--tls-cert") {
            options.tls_certificate = std::string(value);
        } else if (flag == "--tls-key") {
            options.tls_key = std::string(value);
        } else if (flag == "--port") {
            if (!parse_int(value, 0, 65535, number)) return usage_error("--port needs 0 to 65535");
            options.port = static_cast<int>(number);
        } else if (flag == "--threads") {
            if (!parse_int(value, 1, 1024, number)) return usage_error("--threads needs 1 to 1024");
            options.threads = static_cast<int>(number);
        } else if (flag == "--sweep-interval") {
            if (!parse_int(value, 1, 86400, number)) return usage_error("--sweep-interval needs 1 to 86400");
            options.sweep_interval_s = static_cast<int>(number);
        } else if (flag == "--idle-timeout") {
            // The lower bound of 1 also keeps negative numbers from the unsigned cast, where -1
            // would become a huge timeout.
            if (!parse_int(value, 1, 3600, number)) return usage_error("--idle-timeout needs 1 to 3600");
            options.idle_timeout_s = static_cast<unsigned>(number);
        } else if (flag == "--max-connections") {
            if (!parse_int(value, 1, 1000000, number)) {
                return usage_error("--max-connections needs 1 to 1000000");
            }
            options.max_connections = static_cast<unsigned>(number);
        } else if (flag == "--max-connections-per-address") {
            if (!parse_int(value, 0, 1000000, number)) {
                return usage_error("--max-connections-per-address needs 0 to 1000000");
            }
            options.max_connections_per_address = static_cast<unsigned>(number);
        } else if (flag == "--max-ttl") {
            if (!parse_int(value, 1, 86400, number)) return usage_error("--max-ttl needs 1 to 86400");
            options.settings.max_ttl_s = number;
        } else {
            return usage_error("unknown option " + std::string(flag));
        }
    }
    const bool shared = skiv::matchmaker::Store::is_postgresql(options.database);
    // An empty database is valid and makes run_server use the SQLite file in the data directory.
    if (!options.database.empty() && !shared) {
        return usage_error("--database needs a postgresql:// URI");
    }
    // Migration branches off before the data directory and TLS checks, because it only copies
    // between two databases and starts no server.
    if (!migrate_from.empty()) {
        if (!shared) return usage_error("--migrate-from-sqlite needs --database postgresql://...");
        return skiv::matchmaker::migrate_from_sqlite(migrate_from, options.database);
    }
    // The data directory supplies both the SQLite file and the default key path, so it can be left
    // out only when a shared database replaces the first and a key file or the variable replaces
    // the second. A PostgreSQL URI alone is refused; the same URI with --key-file passes. Only the
    // variable's presence is tested here; its content goes to ServerKey::load.
    if (options.data.empty() && !(shared && (!options.key_file.empty() ||
                                             std::getenv("SKIV_MATCHMAKER_KEY") != nullptr))) {
        return usage_error("--data DIR is required (with --database, --key-file or "
                           "SKIV_MATCHMAKER_KEY may take its place)");
    }
    // True when exactly one of the two is given. Past this point run_server can decide between
    // HTTP and HTTPS by looking at the certificate alone.
    if (options.tls_certificate.empty() != options.tls_key.empty()) {
        return usage_error("--tls-cert and --tls-key go together");
    }
    return skiv::matchmaker::run_server(options);
}
