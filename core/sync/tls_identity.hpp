// The endpoint's TLS credentials: a self-signed certificate over its Ed25519 key, with a verify
// function that authenticates peers by key (see tls_identity.cpp).
#pragma once

#include <gnutls/gnutls.h>

#include "common/data_error.hpp"
#include "common/result.hpp"
#include "sync/endpoint.hpp"

namespace skiv::sync::detail {

Result<gnutls_certificate_credentials_t, DataError> make_credentials(const SecretKey& secret,
                                                                     const PublicKey& public_key);

}  // namespace skiv::sync::detail
