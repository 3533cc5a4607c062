// A PostgreSQL server for the matchmaker's tests and bench: the one a ctest fixture started
// (its directory in SKIV_TEST_POSTGRES_DIR), or else one of the program's own, started through
// postgres.sh on first use and stopped when the program ends. Each test takes a database of
// its own from it.
#pragma once

#include <libpq-fe.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include "harness.hpp"

namespace skiv::matchmaker::testing {

// The storage engine a parameterised test runs on.
enum class Backend { Sqlite, Postgresql };

inline const char* backend_name(Backend backend) {
    return backend == Backend::Sqlite ? "Sqlite" : "Postgresql";
}
inline void PrintTo(Backend backend, std::ostream* out) { *out << backend_name(backend); }

class TestPostgres {
public:
    static TestPostgres& instance() {
        static TestPostgres server;
        return server;
    }

    // Empty when the server runs; otherwise why it does not.
    const std::string& failure() const { return failure_; }

    // A new empty database, by name; empty when it could not be made.
    std::string create_database() {
        std::array<std::uint8_t, 8> bytes{};
        randombytes_buf(bytes.data(), bytes.size());
        std::string name = "t";
        for (auto b : bytes) {
            static constexpr char kHex[] = "0123456789abcdef";
            name += kHex[b >> 4];
            name += kHex[b & 15];
        }
        PGconn* conn = PQconnectdb(conninfo("postgres").c_str());
        const bool connected = PQstatus(conn) == CONNECTION_OK;
        PGresult* result = connected ? PQexec(conn, ("CREATE DATABASE " + name).c_str()) : nullptr;
        const bool created = result != nullptr && PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        PQfinish(conn);
        return created ? name : std::string();
    }

    // The location a matchmaker is given: no password in it.
    std::string uri(const std::string& database) const {
        return "postgresql://skiv@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }
    // The environment entry that carries the password to a matchmaker.
    std::string password_environment() const { return "PGPASSWORD=" + password_; }
    const std::string& password() const { return password_; }
    // A libpq connection string for the test program itself.
    std::string conninfo(const std::string& database) const {
        return "host=127.0.0.1 port=" + std::to_string(port_) + " user=skiv dbname=" + database +
               " password=" + password_;
    }

    ~TestPostgres() {
        if (own_) {
            run("stop");
        }
    }

private:
    TestPostgres() {
        const char* shared = std::getenv("SKIV_TEST_POSTGRES_DIR");
        if (shared != nullptr && std::filesystem::exists(std::filesystem::path(shared) / "port")) {
            dir_ = shared;
        } else {
            own_ = std::make_unique<TempDir>();
            // The server's own user (when run as root) must pass through to its directory.
            std::filesystem::permissions(own_->path(), std::filesystem::perms::others_exec,
                                         std::filesystem::perm_options::add);
            dir_ = own_->path() / "postgres";
            if (run("start") != 0) {
                failure_ = "the PostgreSQL test server did not start (see the output above)";
                return;
            }
        }
        port_ = std::atoi(read_text(dir_ / "port").c_str());
        password_ = read_text(dir_ / "password");
        if (port_ <= 0 || password_.empty()) failure_ = "the PostgreSQL test server left no port";
    }

    int run(const char* command) {
        const std::string line = std::string("'") + SKIV_POSTGRES_SCRIPT + "' " + command + " '" +
                                 dir_.string() + "'";
        return std::system(line.c_str());
    }

    std::unique_ptr<TempDir> own_;
    std::filesystem::path dir_;
    std::string failure_;
    int port_ = 0;
    std::string password_;
};

}  // namespace skiv::matchmaker::testing
