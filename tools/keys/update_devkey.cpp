// Generates a development update key pair for builds that do not set SKIV_UPDATE_PUBLIC_KEY.
// Writes into <dir>: skiv_update_key.hpp (the public key built into the program) and
// update_dev_secret_key.txt (the 64-byte libsodium secret key as standard base64, for tests
// and local release rehearsals only; it never leaves the build tree).
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output dir>\n", argv[0]);
        return 2;
    }
    if (sodium_init() < 0) {
        std::fprintf(stderr, "update_devkey: libsodium could not be initialised\n");
        return 1;
    }
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(public_key, secret_key);

    auto encode = [](const unsigned char* bytes, std::size_t size) {
        std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
        out.resize(out.find('\0'));
        return out;
    };
    const std::string dir = argv[1];
    {
        // Created for its owner only; a file left by an older build is narrowed the same way.
        const std::string path = dir + "/update_dev_secret_key.txt";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::fchmod(fd, 0600) != 0) {
            if (fd >= 0) ::close(fd);
            std::fprintf(stderr, "update_devkey: the secret key file could not be created\n");
            return 1;
        }
        const std::string text = encode(secret_key, sizeof secret_key) + "\n";
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        if (::close(fd) != 0 || !written) return 1;
    }
    {
        std::ofstream out(dir + "/skiv_update_key.hpp", std::ios::trunc);
        out << "// Generated: a development update public key (SKIV_UPDATE_PUBLIC_KEY was not set).\n"
               "#pragma once\n#include <string_view>\n"
               "inline constexpr std::string_view kBuiltInUpdatePublicKey = \""
            << encode(public_key, sizeof public_key) << "\";\n"
            << "inline constexpr bool kBuiltInUpdateKeyIsDevelopment = true;\n";
        if (!out) return 1;
    }
    sodium_memzero(secret_key, sizeof secret_key);
    return 0;
}
