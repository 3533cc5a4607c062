// The endpoint's TLS credentials: a self-signed certificate over its Ed25519 key, with a verify
// function that authenticates peers by key (see tls_identity.cpp).
#pragma once

#include <gnutls/gnutls.h>

#include <cstddef>
#include <optional>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "sync/endpoint.hpp"

namespace skiv::sync::detail {

class EndpointCore;

Result<gnutls_certificate_credentials_t, DataError> make_credentials(const SecretKey& secret,
                                                                     const PublicKey& public_key);

// Which side of which connection a TLS session is.
enum class TlsRole { Server, Dial, Request };
inline constexpr std::size_t kTlsRoles = 3;

// The TLS settings of the sessions of one role (TLS 1.3 only, Ed25519 certificates, the AEADs
// QUIC uses; the roles differ only in how a resumed handshake makes its keys), read once per
// endpoint.
Result<gnutls_priority_t, DataError> make_priority(TlsRole role);
// Whether endpoints bound from now on accept a resumed handshake that takes its keys from the
// ticket alone (the default). Off, they allow only the key exchange, as earlier versions did.
// For tests.
void set_ticket_only_keys(bool accepted);

// The peer's key of a resumed session: the key in the certificate that the full handshake the
// session's ticket came from proved. Nothing for a session that was not resumed.
std::optional<PublicKey> resumed_peer_key(gnutls_session_t session, EndpointCore& endpoint);

}  // namespace skiv::sync::detail
