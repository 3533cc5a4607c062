// The endpoint's TLS identity: a self-signed X.509 certificate over its Ed25519 key, built in
// memory, and the per-connection TLS 1.3 session that proves it and learns the peer's key.

#include <sodium.h>

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "sync/endpoint_core.hpp"
#include "sync/tls_identity.hpp"

namespace skiv::sync::detail {

namespace {

// TLS 1.3 only, Ed25519 signatures only, the AEADs QUIC uses, no middlebox compatibility mode.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:%DISABLE_TLS13_COMPAT_MODE";

// How a resumed handshake makes its keys, added to the above by role. The dialler offers the
// modes in its order of preference; the accepting side allows both and takes the dialler's
// first.
// - A dial offers an X25519 exchange beside the ticket's secret first (the library's own order
//   when no mode is named): a connection may carry anything for as long as it lasts, and its
//   keys stay out of reach of the ticket's secret alone.
// - A request (one short exchange, see `Endpoint::request`) offers the ticket's secret alone
//   first. Its request goes as early data, under that secret anyway, and skipping the exchange
//   saves both sides most of a resumed handshake's work. An accepting side that allows only the
//   exchange (an earlier version) takes the exchange, offered second.
std::atomic<bool> ticket_only_keys{true};

const char* key_modes(TlsRole role) {
    switch (role) {
        case TlsRole::Server: return ticket_only_keys ? ":+ECDHE-PSK:+PSK" : "";
        case TlsRole::Dial: return "";
        case TlsRole::Request: return ":+PSK:+ECDHE-PSK";
    }
    return "";
}

std::string gnutls_text(const char* what, int rv) {
    return std::string(what) + ": " + gnutls_strerror(rv);
}

// The Ed25519 key in the peer's certificate, if it is one. Each certificate is read once per
// endpoint (see EndpointCore::certificate_keys): a resumed session names the same certificate
// on every connection, and reading one costs more than a resumed handshake's key exchange.
std::optional<PublicKey> peer_key(gnutls_session_t session, EndpointCore& endpoint) {
    unsigned count = 0;
    const gnutls_datum_t* certificates = gnutls_certificate_get_peers(session, &count);
    if (certificates == nullptr || count == 0) return std::nullopt;
    const std::string_view der(reinterpret_cast<const char*>(certificates[0].data),
                               certificates[0].size);
    if (auto it = endpoint.certificate_keys.find(der); it != endpoint.certificate_keys.end())
        return it->second;
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_pubkey_t key = nullptr;
    std::optional<PublicKey> result;
    if (gnutls_x509_crt_init(&certificate) == 0 &&
        gnutls_x509_crt_import(certificate, &certificates[0], GNUTLS_X509_FMT_DER) == 0 &&
        gnutls_pubkey_init(&key) == 0 && gnutls_pubkey_import_x509(key, certificate, 0) == 0 &&
        gnutls_pubkey_get_pk_algorithm(key, nullptr) == GNUTLS_PK_EDDSA_ED25519) {
        gnutls_ecc_curve_t curve{};
        gnutls_datum_t x{};
        if (gnutls_pubkey_export_ecc_raw2(key, &curve, &x, nullptr, 0) == 0) {
            if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
                PublicKey k{};
                std::copy(x.data, x.data + 32, k.begin());
                result = k;
            }
            gnutls_free(x.data);
        }
    }
    if (key) gnutls_pubkey_deinit(key);
    if (certificate) gnutls_x509_crt_deinit(certificate);
    if (result) {
        // A group has few devices; a full table starts over.
        static constexpr std::size_t kMaxCertificates = 64;
        if (endpoint.certificate_keys.size() >= kMaxCertificates) endpoint.certificate_keys.clear();
        endpoint.certificate_keys.emplace(std::string(der), *result);
    }
    return result;
}

// Runs when the peer's certificate arrives. The dialler requires the key it dialled; the
// acceptor takes any Ed25519 key and hands it to the router. The handshake itself proves that
// the peer holds the certificate's key.
int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (ref == nullptr) return -1;
    auto* connection = static_cast<ConnectionCore*>(ref->user_data);
    auto key = peer_key(session, *connection->endpoint);
    if (!key) return -1;
    if (!connection->server && *key != connection->expected_key) {
        connection->key_mismatch = true;
        return -1;
    }
    connection->remote_key = *key;
    connection->have_remote_key = true;
    return 0;
}

// Runs on the dialling side when the peer sends a session ticket (after the handshake). The
// session data is kept for the next dial of the key this connection proved, and only for that
// key: a resumed handshake carries no certificate, so the key proven here is what a resumption
// with this data stands on.
int on_ticket(gnutls_session_t session, unsigned, unsigned when, unsigned, const gnutls_datum_t*) {
    if (when != GNUTLS_HOOK_POST) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    if (ref == nullptr) return 0;
    auto* connection = static_cast<ConnectionCore*>(ref->user_data);
    if (connection->server || !connection->have_remote_key ||
        connection->remote_key != connection->expected_key)
        return 0;
    gnutls_datum_t data{};
    if (gnutls_session_get_data2(session, &data) < 0) return 0;
    connection->endpoint->keep_ticket(connection->expected_key, data.data, data.size,
                                      ngtcp2_conn_get_remote_transport_params(connection->conn));
    sodium_memzero(data.data, data.size);
    gnutls_free(data.data);
    return 0;
}

}  // namespace

void set_ticket_only_keys(bool accepted) { ticket_only_keys = accepted; }

Result<gnutls_priority_t, DataError> make_priority(TlsRole role) {
    const std::string text = std::string(kPriority) + key_modes(role);
    gnutls_priority_t priority = nullptr;
    if (const int rv = gnutls_priority_init(&priority, text.c_str(), nullptr); rv < 0)
        return fail(DataError::other(gnutls_text("the tls priorities were refused", rv)));
    return priority;
}

std::optional<PublicKey> resumed_peer_key(gnutls_session_t session, EndpointCore& endpoint) {
    if (!gnutls_session_is_resumed(session)) return std::nullopt;
    return peer_key(session, endpoint);
}

Result<gnutls_certificate_credentials_t, DataError> make_credentials(const SecretKey& secret,
                                                                     const PublicKey& public_key) {
    gnutls_privkey_t private_key = nullptr;
    gnutls_pubkey_t key = nullptr;
    gnutls_x509_crt_t certificate = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_pcert_st* pcert = nullptr;
    auto cleanup = [&] {
        if (pcert) {
            gnutls_pcert_deinit(pcert);
            delete pcert;
        }
        if (certificate) gnutls_x509_crt_deinit(certificate);
        if (key) gnutls_pubkey_deinit(key);
        if (private_key) gnutls_privkey_deinit(private_key);
        if (credentials) gnutls_certificate_free_credentials(credentials);
    };
    auto failure = [&](const char* what, int rv) -> Result<gnutls_certificate_credentials_t,
                                                          DataError> {
        cleanup();
        return fail(DataError::other(gnutls_text(what, rv)));
    };

    int rv = gnutls_privkey_init(&private_key);
    if (rv < 0) return failure("the endpoint key could not be loaded", rv);
    // The public part must be given (3.7.9 crashes without it) and must be checked: a wrong one
    // would be taken silently.
    gnutls_datum_t x{const_cast<unsigned char*>(public_key.data()), 32};
    gnutls_datum_t k{const_cast<unsigned char*>(secret.data()), 32};
    rv = gnutls_privkey_import_ecc_raw(private_key, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
    if (rv < 0) return failure("the endpoint key could not be loaded", rv);
    rv = gnutls_privkey_verify_params(private_key);
    if (rv < 0) return failure("the endpoint key is not consistent", rv);

    if ((rv = gnutls_pubkey_init(&key)) < 0 ||
        (rv = gnutls_pubkey_import_privkey(key, private_key, 0, 0)) < 0)
        return failure("the endpoint certificate could not be made", rv);
    if ((rv = gnutls_x509_crt_init(&certificate)) < 0)
        return failure("the endpoint certificate could not be made", rv);
    unsigned char serial[8];
    randombytes_buf(serial, sizeof serial);
    serial[0] &= 0x7f;
    const std::time_t now = std::time(nullptr);
    static constexpr char kName[] = "skiv endpoint";
    if ((rv = gnutls_x509_crt_set_version(certificate, 3)) < 0 ||
        (rv = gnutls_x509_crt_set_serial(certificate, serial, sizeof serial)) < 0 ||
        (rv = gnutls_x509_crt_set_activation_time(certificate, now - 86400)) < 0 ||
        (rv = gnutls_x509_crt_set_expiration_time(certificate, now + 20L * 365 * 86400)) < 0 ||
        (rv = gnutls_x509_crt_set_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0, kName,
                                            sizeof kName - 1)) < 0 ||
        (rv = gnutls_x509_crt_set_issuer_dn_by_oid(certificate, GNUTLS_OID_X520_COMMON_NAME, 0,
                                                   kName, sizeof kName - 1)) < 0 ||
        (rv = gnutls_x509_crt_set_pubkey(certificate, key)) < 0 ||
        (rv = gnutls_x509_crt_privkey_sign(certificate, certificate, private_key,
                                           GNUTLS_DIG_SHA512, 0)) < 0)
        return failure("the endpoint certificate could not be made", rv);

    pcert = new gnutls_pcert_st{};
    if ((rv = gnutls_pcert_import_x509(pcert, certificate, 0)) < 0) {
        delete pcert;
        pcert = nullptr;
        return failure("the endpoint certificate could not be made", rv);
    }
    if ((rv = gnutls_certificate_allocate_credentials(&credentials)) < 0)
        return failure("the tls credentials could not be made", rv);
    // The credentials take the certificate and the key over.
    if ((rv = gnutls_certificate_set_key(credentials, nullptr, 0, pcert, 1, private_key)) < 0)
        return failure("the tls credentials could not be made", rv);
    delete pcert;  // its content now belongs to the credentials
    pcert = nullptr;
    private_key = nullptr;
    gnutls_certificate_set_verify_function(credentials, verify_peer);

    gnutls_x509_crt_deinit(certificate);
    gnutls_pubkey_deinit(key);
    return credentials;
}

Result<gnutls_session_t, DataError> EndpointCore::make_tls(
    ConnectionCore& connection, bool server, const std::vector<std::string>& alpns,
    std::optional<ngtcp2_transport_params>* early_params) {
    // A dialled connection resumes with the ticket of an earlier connection to the same key, if
    // one is kept. A server that does not take it (restarted, or its ticket key changed) runs
    // the full handshake, where the certificate is checked as always.
    Ticket kept;
    if (!server) kept = ticket_for(connection.expected_key);
    const bool early = !server && connection.request && !kept.session.empty() &&
                       kept.params && early_params != nullptr;
    gnutls_session_t session = nullptr;
    // The accepting side sends its ticket itself, after full handshakes only (see
    // ConnectionCore::on_handshake_completed).
    int rv = gnutls_init(&session, (server ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET
                                           : GNUTLS_CLIENT) |
                                       GNUTLS_NO_END_OF_EARLY_DATA |
                                       (server || early ? GNUTLS_ENABLE_EARLY_DATA : 0));
    if (rv < 0) return fail(DataError::other(gnutls_text("the tls session failed", rv)));
    auto failure = [&](const char* what, int code) -> Result<gnutls_session_t, DataError> {
        gnutls_deinit(session);
        return fail(DataError::other(gnutls_text(what, code)));
    };
    rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                : ngtcp2_crypto_gnutls_configure_client_session(session);
    if (rv != 0) return failure("the tls session failed", GNUTLS_E_INTERNAL_ERROR);
    const TlsRole role = server ? TlsRole::Server
                         : connection.request ? TlsRole::Request
                                              : TlsRole::Dial;
    if ((rv = gnutls_priority_set(session, priority(role))) < 0)
        return failure("the tls priorities were refused", rv);
    if ((rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials)) < 0)
        return failure("the tls session failed", rv);
    if (server) {
        gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);
        // Tickets are sealed under this endpoint's own key, made when it was bound and never
        // stored: only this endpoint can resume them, and a ticket names the peer key that the
        // full handshake it came from proved.
        if ((rv = gnutls_session_ticket_enable_server(session, &ticket_key)) < 0)
            return failure("the tls session failed", rv);
        // Early data rides on those tickets (QUIC asks for this size in them). Each ClientHello's
        // early data is taken once: a replayed one is refused by `seen_before`. The memory dies
        // with the endpoint, and so does the ticket key: a new endpoint opens no old ticket.
        if ((rv = gnutls_record_set_max_early_data_size(session, 0xffffffffu)) < 0)
            return failure("the tls session failed", rv);
        gnutls_anti_replay_enable(session, anti_replay);
    } else {
        if (!kept.session.empty()) {
            (void)gnutls_session_set_data(session, kept.session.data(), kept.session.size());
            sodium_memzero(kept.session.data(), kept.session.size());
        }
        if (early) *early_params = kept.params;
        gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                           GNUTLS_HOOK_POST, on_ticket);
    }

    std::vector<gnutls_datum_t> protocols;
    for (const auto& alpn : alpns)
        protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                             static_cast<unsigned>(alpn.size())});
    // Without MANDATORY a handshake that names no ALPN would succeed.
    const unsigned flags = server ? (GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE)
                                  : GNUTLS_ALPN_MANDATORY;
    if (!protocols.empty() &&
        (rv = gnutls_alpn_set_protocols(session, protocols.data(),
                                        static_cast<unsigned>(protocols.size()), flags)) < 0)
        return failure("the alpn could not be set", rv);
    gnutls_session_set_ptr(session, &connection.ref);
    return session;
}

}  // namespace skiv::sync::detail
