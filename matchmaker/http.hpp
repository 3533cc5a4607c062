// The matchmaker's event-driven HTTP/1.1 layer (GNU libmicrohttpd): one thread waits on every
// connection with epoll, reads requests with limits (a read deadline, a header size, a body
// size, connections per source address and in all) and hands each whole request to a small
// pool of workers that run the request handling; an idle or slow client costs a socket and a
// little memory, never a worker. Besides "/v1/groups" it serves `GET /healthz` (whether the
// database answers) and `GET /metrics` (Prometheus text: requests by route and status, a
// latency histogram, database errors, requests in flight, open connections).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "matchmaker/service.hpp"

namespace skiv::matchmaker {

struct HttpLimits {
    int workers = 16;                          // threads running the request handling
    unsigned idle_timeout_s = 10;              // a connection silent this long is closed
    unsigned max_connections = 20000;          // open connections in all
    unsigned max_connections_per_address = 128;  // from one source address (0: no cap)
    std::size_t max_header_bytes = 32 * 1024;  // request line and headers
    std::size_t max_body_bytes = 64 * 1024;
};

// The readings of a request that need no connection.
// The path of a request target: the target up to its query.
std::string_view request_path(std::string_view target);
// The label a request is counted under: its method (or OTHER) and the shape of its path, never
// a group id or any other text the client chose.
std::string route_label(std::string_view method, std::string_view path);
// Whether the declared Content-Length refuses the request before any of its body is read:
// more than 12 characters, or a number above `limit`.
bool body_declared_too_large(std::string_view content_length, std::size_t limit);

struct HttpError {
    std::string message;
};

class HttpServer {
public:
    using Logger = void (*)(const std::string&);

    // Listens on `host`:`port` (0: a free port). With a PEM certificate chain and key (the
    // file contents), serves HTTPS. `log` (may be null) gets one line per request.
    static Result<std::unique_ptr<HttpServer>, HttpError> start(
        Service& service, Store& store, const std::string& host, int port,
        const std::string& tls_certificate_pem, const std::string& tls_key_pem,
        const HttpLimits& limits, Logger log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    int port() const;
    // Stops accepting connections, lets the requests in flight finish (at most `grace_s`
    // seconds), then closes every connection.
    void stop(int grace_s);

    struct State;

private:
    explicit HttpServer(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace skiv::matchmaker
