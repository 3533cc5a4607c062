// A loopback HTTP server that answers every GET with one body but holds the answer back: it
// sends nothing, or the status line, the headers and the first `sent_before_hold` bytes of the
// body, and sends the rest only when released. It shows how a client copes with a server that
// stalls.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace skiv::test {

class HeldServer {
public:
    // `answer_headers` false: the server accepts and reads the request, then says nothing.
    HeldServer(std::string body, std::size_t sent_before_hold, bool answer_headers = true)
        : body_(std::move(body)), before_hold_(sent_before_hold), answer_headers_(answer_headers) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~HeldServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        changed_.notify_all();
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (std::thread& t : handlers_) t.join();
        ::close(listener_);
        for (int fd : connections_) ::close(fd);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Lets every held answer finish.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

    // Whether a request has arrived and its answer is being held.
    bool holding() {
        std::lock_guard lock(mutex_);
        return holding_;
    }

private:
    void accept_loop() {
        for (;;) {
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            connections_.push_back(fd);
            handlers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
            if (sent <= 0) return;
            data += sent;
            size -= static_cast<std::size_t>(sent);
        }
    }

    void serve(int fd) {
        std::string request;
        char buffer[1024];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        const std::size_t first = answer_headers_ ? std::min(before_hold_, body_.size()) : 0;
        if (answer_headers_) {
            const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                     std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n";
            send_all(fd, head.data(), head.size());
            send_all(fd, body_.data(), first);
        }
        std::unique_lock lock(mutex_);
        holding_ = true;
        changed_.wait(lock, [this] { return released_ || stopping_; });
        if (stopping_ || !answer_headers_) return;
        lock.unlock();
        send_all(fd, body_.data() + first, body_.size() - first);
    }

    std::string body_;
    std::size_t before_hold_;
    bool answer_headers_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> handlers_;
    std::vector<int> connections_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    bool stopping_ = false;
    bool holding_ = false;
};

}  // namespace skiv::test
