// The matchmaker process: opens the storage and the server key, serves the request handling
// of Service over HTTP/1.1 (http.hpp), logs one line per request (method, path, status,
// time; never headers or bodies) and sweeps expired records in the background until SIGINT
// or SIGTERM, when it stops accepting, finishes the requests in flight and exits.
#pragma once

#include <filesystem>
#include <string>

#include "matchmaker/service.hpp"

namespace skiv::matchmaker {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8787;  // 0 picks a free port
    std::filesystem::path data;  // may be empty with a PostgreSQL database and a key given
    // Empty: the SQLite file "matchmaker.db" in the data directory. A "postgresql://" URI (or
    // "postgresql:" and a libpq key=value string): that PostgreSQL database, shared with any
    // other instance given the same database and server key.
    std::string database;
    int database_connections = 8;  // PostgreSQL connections this instance keeps at most
    std::filesystem::path key_file;  // empty: "server.key" in the data directory
    // PEM certificate chain and private key; both given: serve HTTPS instead of HTTP.
    std::filesystem::path tls_certificate;
    std::filesystem::path tls_key;
    int threads = 16;  // workers running the request handling (connections hold none)
    unsigned idle_timeout_s = 10;  // a connection silent this long is closed
    unsigned max_connections = 20000;
    unsigned max_connections_per_address = 128;  // 0: no cap (behind a proxy)
    int sweep_interval_s = 30;  // how often expired presence and seen signatures are dropped
    bool quiet = false;  // no per-request log lines
    Settings settings;
};

// Runs the server until SIGINT or SIGTERM; prints "listening on HOST:PORT" on standard
// output once it accepts requests. Returns the process exit status.
int run_server(const ServerOptions& options);

// Copies the SQLite matchmaker database `sqlite_file` into the empty PostgreSQL `database`,
// creating its schema; reports on standard error. Returns the process exit status.
int migrate_from_sqlite(const std::filesystem::path& sqlite_file, const std::string& database);

}  // namespace skiv::matchmaker
