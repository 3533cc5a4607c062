// Test and bench harness for the matchmaker: starts the real `skiv-matchmaker` binary on a
// free loopback port in a scratch directory, and speaks to it as a device would, with
// requests signed by a fresh Ed25519 device key. The membership statement and signature
// checks here are written from the wire contract, independently of the server's code.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "keys/base64.hpp"

// Runs the matchmaker as a child process and talks to it over HTTP with requests signed by
// throwaway device keys. A test makes a TempDir, starts a ServerProcess on it, reads the chosen
// port and points an HTTP client there. Device signs method, path, time and body, and send_raw
// turns the reply into an Answer. The free functions at the end rebuild a group's membership
// statement and verify its signature. start() must succeed before port() means anything.
extern char** environ;

namespace skiv::matchmaker::testing {

using Json = nlohmann::json;

// A scratch directory removed with everything in it.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string. If it
        // fails, path_ stays empty and the destructor removes nothing.
        std::string pattern = (std::filesystem::temp_directory_path() / "skiv-mm-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code error;
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        if (!path_.empty()) std::filesystem::remove_all(path_, error);
    }
    // A copy would delete the directory while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A file that cannot be opened reads as an empty string, so callers cannot tell it from an empty
// file.
inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The server as a child process; its standard error goes to `log_file`.
class ServerProcess {
public:
    ServerProcess(std::filesystem::path data, std::filesystem::path log_file,
                  std::vector<std::string> extra_arguments = {},
                  std::vector<std::string> extra_environment = {})
        : data_(std::move(data)),
          log_file_(std::move(log_file)),
          extra_arguments_(std::move(extra_arguments)),
          extra_environment_(std::move(extra_environment)) {}
    ~ServerProcess() { stop(); }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Starts the server and waits (at most 10 s) for its "listening on" line. False when it
    // exits first; `exit_status()` then tells how.
    bool start() {
        int out[2];
        // Close-on-exec keeps both pipe ends out of the new program. The copy made on descriptor 1
        // below does not carry the flag, so standard output stays connected.
        if (::pipe2(out, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // Appending keeps the log of an earlier run when a server is started again on the same
        // file.
        posix_spawn_file_actions_addopen(&actions, 2, log_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Port 0 lets the system pick a free port, so servers can run side by side; the real
        // number is read from the output below.
        std::vector<std::string> arguments = {SKIV_MATCHMAKER_BINARY, "--data", data_.string(),
                                              "--port", "0"};
        arguments.insert(arguments.end(), extra_arguments_.begin(), extra_arguments_.end());
        std::vector<char*> argv;
        // These pointers refer into the strings of `arguments`, which must not change until the
        // spawn is done.
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e) {
            // An inherited key is dropped, so the server gets one only when the test passes it in
            // extra_environment_.
            if (!std::string_view(*e).starts_with("SKIV_MATCHMAKER_KEY=")) environment.emplace_back(*e);
        }
        environment.insert(environment.end(), extra_environment_.begin(), extra_environment_.end());
        std::vector<char*> envp;
        for (auto& e : environment) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (rc != 0) {
            ::close(out[0]);
            pid_ = -1;
            return false;
        }
        std::string line;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            // Waiting in slices of 100 ms lets the loop check its deadline even when the server
            // prints nothing.
            if (::poll(&p, 1, 100) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            // Zero means end of file. It arrives when the child exits, because the parent has
            // already closed its own write end, and it spares the rest of the 10 s.
            if (n <= 0) break;
            line.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        const auto colon = line.rfind(':');
        if (!line.starts_with("listening on ") || colon == std::string::npos) {
            // This ends a server that is still running and also collects the status of one that
            // has already exited.
            stop();
            return false;
        }
        port_ = std::atoi(line.c_str() + colon + 1);
        return port_ > 0;
    }

    // Sends SIGTERM and waits; the exit status, or -1 when it was not running.
    int stop() {
        // A repeated call returns the remembered status, so the destructor can follow an explicit
        // stop().
        if (pid_ <= 0) return exit_status_;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // Death by a signal is reported as in a shell: SIGKILL, number 9, gives 137.
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_status_;
    }

    int port() const { return port_; }
    int exit_status() const { return exit_status_; }
    std::string log() const { return read_text(log_file_); }

private:
    std::filesystem::path data_;
    std::filesystem::path log_file_;
    std::vector<std::string> extra_arguments_;
    std::vector<std::string> extra_environment_;
    pid_t pid_ = -1;
    int port_ = 0;
    int exit_status_ = -1;
};

inline std::string b64url(const std::uint8_t* data, std::size_t size) {
    return keys::base64url_encode(std::span<const std::uint8_t>(data, size));
}

// A fresh random passphrase check text.
inline std::string random_check() {
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return b64url(bytes.data(), bytes.size());
}

struct Answer {
    int status = 0;  // 0 when the server did not answer
    std::string body;
    Json json;  // discarded when the body is not JSON
};

// The signed headers of one request.
struct Signed {
    std::string device;
    std::string timestamp;
    std::string signature;
};

inline Answer send_raw(httplib::Client& client, const std::string& method, const std::string& path,
                       const std::string& body, const httplib::Headers& extra) {
    httplib::Headers headers = extra;
    headers.emplace("content-type", "application/json");
    httplib::Result result(nullptr, httplib::Error::Unknown);
    if (method == "GET") {
        result = client.Get(path, headers);
    } else if (method == "POST") {
        // The content type is passed as an argument here, so the copy among the headers is taken
        // out first.
        headers.erase("content-type");
        result = client.Post(path, headers, body, "application/json");
    } else if (method == "PUT") {
        headers.erase("content-type");
        result = client.Put(path, headers, body, "application/json");
    } else {
        // Every method text other than the three above is sent as DELETE.
        result = client.Delete(path, headers, body, "application/json");
    }
    Answer answer;
    // Without a reply the status stays 0 and the JSON is null, not discarded.
    if (!result) return answer;
    answer.status = result->status;
    answer.body = result->body;
    // With exceptions off, a body that does not parse yields a discarded value instead of
    // throwing.
    answer.json = Json::parse(answer.body, nullptr, false);
    return answer;
}

class Device {
public:
    Device() {
        crypto_sign_keypair(public_key_.data(), secret_key_.data());
        key_ = b64url(public_key_.data(), public_key_.size());
    }
    const std::string& key() const { return key_; }

    // Only signs and sends nothing, so a test can write the request itself, in pieces if it likes.
    // The caller chooses the time.
    Signed sign(const std::string& method, const std::string& path, const std::string& body,
                std::int64_t timestamp) const {
        const std::string stamp = std::to_string(timestamp);
        // An empty body still leaves the line feed after the timestamp, as in
        // "GET\n/v1/groups\n1700000000\n".
        const std::string message = method + "\n" + path + "\n" + stamp + "\n" + body;
        std::array<std::uint8_t, crypto_sign_BYTES> signature{};
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             secret_key_.data());
        return Signed{key_, stamp, b64url(signature.data(), signature.size())};
    }

    static httplib::Headers headers(const Signed& s) {
        return {{"x-skiv-device", s.device},
                {"x-skiv-timestamp", s.timestamp},
                {"x-skiv-signature", s.signature}};
    }

    // Signs the same path and body it sends. The offset moves only the signed time: -60 signs as
    // if a minute ago.
    Answer send(httplib::Client& client, const std::string& method, const std::string& path,
                const std::string& body = "", std::int64_t clock_offset_s = 0) const {
        return send_raw(client, method, path, body,
                        headers(sign(method, path, body, unix_now() + clock_offset_s)));
    }

private:
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_key_{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_key_{};
    std::string key_;
};

// The membership statement of a group record.
inline std::string statement(const Json& group) {
    // Sorts a copy, so the record keeps its own order. A missing field throws here and below.
    auto members = group.at("members").get<std::vector<std::string>>();
    std::sort(members.begin(), members.end());
    std::string text = "skiv.members\n" + group.at("groupId").get<std::string>() + "\n" +
                       std::to_string(group.at("epoch").get<std::int64_t>()) + "\n" +
                       group.at("authority").get<std::string>() + "\n" +
                       group.at("check").get<std::string>() + "\n" + std::to_string(members.size());
    for (const auto& m : members) text += "\n" + m;
    return text;
}

// Whether `signature` (86 characters) verifies with `authority` (43 characters) over `message`.
inline bool verifies(const std::string& authority, const std::string& signature,
                     const std::string& message) {
    auto key = keys::base64url_decode(authority);
    auto sig = keys::base64url_decode(signature);
    // The sizes are checked first because libsodium reads 64 and 32 bytes from these pointers
    // without being told a length.
    if (!key || !sig || key->size() != 32 || sig->size() != 64) return false;
    return crypto_sign_verify_detached(sig->data(),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), key->data()) == 0;
}

// Whether a group record is signed by its own authority.
inline bool signed_by_own_authority(const Json& group) {
    // The statement contains the authority's key, so the signature covers that key as well.
    return verifies(group.at("authority"), group.at("signature"), statement(group));
}

}  // namespace skiv::matchmaker::testing
