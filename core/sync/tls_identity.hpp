// The endpoint's TLS credentials: a self-signed certificate over its Ed25519 key, with a verify
// function that authenticates peers by key (see tls_identity.cpp).
#pragma once

#include <gnutls/gnutls.h>

#include <optional>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "sync/endpoint.hpp"

namespace skiv::sync::detail {

class EndpointCore;

Result<gnutls_certificate_credentials_t, DataError> make_credentials(const SecretKey& secret,
                                                                     const PublicKey& public_key);

// The TLS settings of every session (TLS 1.3 only, Ed25519 certificates, the AEADs QUIC uses),
// read once per endpoint.
Result<gnutls_priority_t, DataError> make_priority();

// The peer's key of a resumed session: the key in the certificate that the full handshake the
// session's ticket came from proved. Nothing for a session that was not resumed.
std::optional<PublicKey> resumed_peer_key(gnutls_session_t session, EndpointCore& endpoint);

}  // namespace skiv::sync::detail
