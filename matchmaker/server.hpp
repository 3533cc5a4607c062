// The HTTP side of the matchmaker: serves the request handling of Service over HTTP/1.1,
// logs one line per request (method, path, status, time; never headers or bodies) and
// sweeps expired records in the background until asked to stop.
#pragma once

#include <filesystem>
#include <string>

#include "matchmaker/service.hpp"

namespace skiv::matchmaker {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 8787;  // 0 picks a free port
    std::filesystem::path data;
    std::filesystem::path key_file;  // empty: "server.key" in the data directory
    // PEM certificate chain and private key; both given: serve HTTPS instead of HTTP.
    std::filesystem::path tls_certificate;
    std::filesystem::path tls_key;
    int threads = 128;  // each open keep-alive connection holds one while it is open
    bool quiet = false;  // no per-request log lines
    Settings settings;
};

// Runs the server until SIGINT or SIGTERM; prints "listening on HOST:PORT" on standard
// output once it accepts requests. Returns the process exit status.
int run_server(const ServerOptions& options);

}  // namespace skiv::matchmaker
