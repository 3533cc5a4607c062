// One QUIC connection on ngtcp2: packet input, packet output (batched for UDP GSO), timers,
// closing and draining, stream bookkeeping and the ngtcp2 callbacks. Strand only.

#include <sodium.h>

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include <asio/post.hpp>

#include "sync/endpoint_core.hpp"
#include "sync/tls_identity.hpp"

namespace skiv::sync::detail {

namespace {

constexpr std::uint64_t kStreamWindow = 6 * 1024 * 1024;
constexpr std::uint64_t kConnectionWindow = 12 * 1024 * 1024;
constexpr std::uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr std::uint64_t kMaxConnectionWindow = 24 * 1024 * 1024;
// Received bytes buffered beyond what a read asks for before flow control pushes back.
constexpr std::size_t kReceiveBufferLimit = 8 * 1024 * 1024;
constexpr ngtcp2_duration kIdleTimeout = 30 * NGTCP2_SECONDS;
constexpr ngtcp2_duration kHandshakeTimeout = 10 * NGTCP2_SECONDS;
constexpr std::size_t kMaxBatchBytes = 64000;
// Bytes one flush writes before it lets the strand run other work (it goes on in a posted flush).
constexpr std::size_t kMaxFlushBytes = 1024 * 1024;
// How long a one-round-trip exchange holds back what carries no stream data (see
// ConnectionCore::hold_until): about what a handler takes to answer from the disk.
std::atomic<ngtcp2_duration> exchange_hold{2 * NGTCP2_MILLISECONDS};

ConnectionCore* self(void* user_data) { return static_cast<ConnectionCore*>(user_data); }

void random_bytes(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
    randombytes_buf(dest, length);
}

int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t length, void* user_data, void*) {
    return self(user_data)->on_stream_data(flags, id, data, length);
}

int cb_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    auto* connection = self(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    connection->add_stream(id);
    connection->incoming.push_back(id);
    return 0;
}

int cb_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
             void* user_data, void*) {
    auto* connection = self(user_data);
    auto it = connection->streams.find(id);
    if (it != connection->streams.end())
        it->second->on_acked(offset + length, connection->chunk_pool);
    return 0;
}

int cb_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* user_data, void*) {
    return self(user_data)->on_stream_close(flags, id, code);
}

int cb_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
    auto* connection = self(user_data);
    auto it = connection->streams.find(id);
    if (it != connection->streams.end()) {
        it->second->reset_received = true;
        it->second->reset_code = code;
    }
    return 0;
}

int cb_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
    auto* connection = self(user_data);
    auto it = connection->streams.find(id);
    if (it != connection->streams.end()) {
        it->second->write_closed = true;
        it->second->write_error =
            "the peer stopped reading the stream (code " + std::to_string(code) + ")";
    }
    return 0;
}

int cb_handshake_completed(ngtcp2_conn*, void* user_data) {
    return self(user_data)->on_handshake_completed();
}

int cb_handshake_confirmed(ngtcp2_conn*, void* user_data) {
    self(user_data)->handshake_confirmed = true;
    return 0;
}

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
               void* user_data) {
    return self(user_data)->on_new_cid(cid, token, length);
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    return self(user_data)->on_remove_cid(cid);
}

int cb_extend_streams(ngtcp2_conn*, std::uint64_t, void*) { return 0; }

ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks callbacks{};
    if (server) {
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = random_bytes;
    callbacks.get_new_connection_id = cb_new_cid;
    callbacks.remove_connection_id = cb_remove_cid;
    callbacks.recv_stream_data = cb_recv_stream_data;
    callbacks.stream_open = cb_stream_open;
    callbacks.acked_stream_data_offset = cb_acked;
    callbacks.stream_close = cb_stream_close;
    callbacks.stream_reset = cb_stream_reset;
    callbacks.stream_stop_sending = cb_stop_sending;
    callbacks.handshake_completed = cb_handshake_completed;
    callbacks.handshake_confirmed = cb_handshake_confirmed;
    callbacks.extend_max_local_streams_bidi = cb_extend_streams;
    return callbacks;
}

// `local_payload` is the datagram size of a path the host delivers to itself (0 for others).
ngtcp2_settings make_settings(std::size_t local_payload) {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ts();
    settings.max_window = kMaxConnectionWindow;
    settings.max_stream_window = kMaxStreamWindow;
    settings.handshake_timeout = kHandshakeTimeout;
    // BBR paces by the bandwidth and round trip it measures instead of growing a window until
    // loss: on a path with none (a local network, this host) a bulk transfer keeps a steady
    // flow, where Cubic's bursts left both ends waiting on each other (256 MiB on loopback:
    // about 7 % sooner end to end).
    settings.cc_algo = NGTCP2_CC_ALGO_BBR;
    if (local_payload > 0) {
        // Nothing on such a path can drop a datagram for its size: every packet takes the full
        // size at once (the library's probing tops out at Ethernet sizes).
        settings.max_tx_udp_payload_size = local_payload;
        settings.no_tx_udp_payload_size_shaping = 1;
        settings.no_pmtud = 1;
    }
    return settings;
}

ngtcp2_transport_params make_params() {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kStreamWindow;
    params.initial_max_stream_data_bidi_remote = kStreamWindow;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = kConnectionWindow;
    params.initial_max_streams_bidi = 128;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = kIdleTimeout;
    params.active_connection_id_limit = 4;
    return params;
}

ngtcp2_cid random_cid() {
    ngtcp2_cid cid;
    cid.datalen = kCidLength;
    randombytes_buf(cid.data, kCidLength);
    return cid;
}

std::string cid_key(const std::uint8_t* data, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

std::string transport_close_text(const ngtcp2_connection_close_error& error) {
    if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT &&
        (error.error_code & ~0xffULL) == NGTCP2_CRYPTO_ERROR)
        return "the peer refused the handshake (tls alert " +
               std::to_string(error.error_code & 0xff) + ")";
    std::string reason(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    if (error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION)
        return "the peer closed the connection (code " + std::to_string(error.error_code) +
               (reason.empty() ? "" : ": " + reason) + ")";
    return "the peer closed the connection with transport error " +
           std::to_string(error.error_code) + (reason.empty() ? "" : ": " + reason);
}

}  // namespace

void set_exchange_hold(std::chrono::nanoseconds hold) {
    exchange_hold = static_cast<ngtcp2_duration>(hold.count());
}

// --- StreamCore ------------------------------------------------------------------------------

std::size_t StreamCore::unsent_vectors(ngtcp2_vec* vectors, std::size_t capacity,
                                       std::uint64_t& total) const {
    total = 0;
    std::size_t count = 0;
    std::uint64_t offset = acked;
    for (const auto& chunk : chunks) {
        if (count == capacity) break;
        const std::uint64_t end = offset + chunk.size();
        if (end > sent) {
            const std::size_t skip = sent > offset ? static_cast<std::size_t>(sent - offset) : 0;
            vectors[count].base = const_cast<std::uint8_t*>(chunk.data()) + skip;
            vectors[count].len = chunk.size() - skip;
            total += vectors[count].len;
            ++count;
        }
        offset = end;
    }
    return count;
}

void StreamCore::on_acked(std::uint64_t end, ChunkPool& pool) {
    while (!chunks.empty() && acked + chunks.front().size() <= end) {
        acked += chunks.front().size();
        pool.give(std::move(chunks.front()));
        chunks.pop_front();
    }
}

void StreamCore::queue(const std::uint8_t* data, std::size_t length, ChunkPool& pool) {
    while (length > 0) {
        if (chunks.empty() || chunks.back().size() == chunks.back().capacity())
            chunks.push_back(pool.take(length));
        auto& chunk = chunks.back();
        const std::size_t n = std::min(length, chunk.capacity() - chunk.size());
        chunk.insert(chunk.end(), data, data + n);
        data += n;
        length -= n;
        written += n;
    }
}

void StreamCore::deliver(const std::uint8_t* data, std::size_t length) {
    // A frame that only ends the stream carries no data (and may come with no buffer at all).
    if (length == 0) return;
    if (direct && received.size() == 0 && direct_filled < direct_capacity) {
        const std::size_t n = std::min(length, direct_capacity - direct_filled);
        std::memcpy(direct + direct_filled, data, n);
        direct_filled += n;
        data += n;
        length -= n;
    }
    if (length > 0) received.append(data, length);
}

std::vector<std::uint8_t> ChunkPool::take(std::size_t wanted) {
    if (wanted >= kChunk && !spare.empty()) {
        auto chunk = std::move(spare.back());
        spare.pop_back();
        return chunk;
    }
    std::vector<std::uint8_t> chunk;
    chunk.reserve(std::min(wanted, kChunk));
    return chunk;
}

void ChunkPool::give(std::vector<std::uint8_t> chunk) {
    if (chunk.capacity() != kChunk || spare.size() >= kSpare) return;
    chunk.clear();
    spare.push_back(std::move(chunk));
}

void ByteQueue::append(const std::uint8_t* data, std::size_t length) {
    size_ += length;
    while (length > 0) {
        if (blocks_.empty() || blocks_.back().size() == kBlock) {
            if (!spare_.empty()) {
                blocks_.push_back(std::move(spare_.back()));
                spare_.pop_back();
            } else {
                blocks_.emplace_back().reserve(kBlock);
            }
        }
        auto& block = blocks_.back();
        const std::size_t n = std::min(length, kBlock - block.size());
        block.insert(block.end(), data, data + n);
        data += n;
        length -= n;
    }
}

void ByteQueue::read(std::uint8_t* out, std::size_t length) {
    length = std::min(length, size_);
    size_ -= length;
    while (length > 0) {
        auto& block = blocks_.front();
        const std::size_t n = std::min(length, block.size() - front_);
        std::memcpy(out, block.data() + front_, n);
        out += n;
        length -= n;
        front_ += n;
        if (front_ == block.size()) {
            front_ = 0;
            block.clear();
            if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
            blocks_.pop_front();
        }
    }
    if (size_ == 0 && !blocks_.empty()) {
        // Only a partly filled last block is left, read to its end: start it over.
        front_ = 0;
        blocks_.back().clear();
    }
}

// --- ConnectionCore --------------------------------------------------------------------------

ConnectionCore::ConnectionCore(std::shared_ptr<EndpointCore> endpoint_, bool server_,
                               int socket_index_)
    : endpoint(std::move(endpoint_)),
      server(server_),
      socket_index(socket_index_),
      timer(endpoint->strand) {
    ref.get_conn = &ConnectionCore::get_conn;
    ref.user_data = this;
    ngtcp2_path_storage_zero(&close_path);
    ngtcp2_path_storage_zero(&blocked_path);
}

ConnectionCore::~ConnectionCore() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
}

ngtcp2_conn* ConnectionCore::get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<ConnectionCore*>(ref->user_data)->conn;
}

Result<void, DataError> ConnectionCore::start_client(const sockaddr_storage& local,
                                                     socklen_t local_length,
                                                     const sockaddr_storage& remote,
                                                     socklen_t remote_length,
                                                     const PublicKey& expected,
                                                     const std::vector<std::string>& alpns) {
    expected_key = expected;
    alpn = alpns.empty() ? std::string() : alpns.front();
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&local));
    path.local.addrlen = local_length;
    path.remote.addr =
        const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(&remote));
    path.remote.addrlen = remote_length;
    const ngtcp2_cid dcid = random_cid();
    const ngtcp2_cid scid = random_cid();
    const auto callbacks = make_callbacks(false);
    local_payload = endpoint->local_payload_to(remote);
    const auto settings = make_settings(local_payload);
    const auto params = make_params();
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                    &settings, &params, nullptr, this);
    if (rv != 0) return skiv::fail(DataError::other(std::string("the connection could not be made: ") +
                                              ngtcp2_strerror(rv)));
    std::optional<ngtcp2_transport_params> early_params;
    auto session = endpoint->make_tls(*this, false, alpns, &early_params);
    if (!session) return skiv::fail(session.error());
    tls = *session;
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    const std::string key = cid_key(scid.data, scid.datalen);
    cids.push_back(key);
    endpoint->register_cid(key, shared_from_this());
    if (early_params) {
        // The request goes as early data, in the first flight beside the ClientHello, within
        // the limits the peer gave the connection its ticket came from. Only the endpoint that
        // issued the ticket can read it; its answer is read once the handshake is complete.
        ngtcp2_conn_set_early_remote_transport_params(conn, &*early_params);
        early_attempted = queue_request();
    }
    return {};
}

bool ConnectionCore::queue_request() {
    std::int64_t id = -1;
    if (!request || ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) != 0) return false;
    request_stream = add_stream(id);
    request_stream->queue(request->data(), request->size(), chunk_pool);
    request_stream->fin_requested = true;
    return true;
}

Result<void, DataError> ConnectionCore::start_server(const ngtcp2_path& path,
                                                     const ngtcp2_pkt_hd& header) {
    const ngtcp2_cid scid = random_cid();
    const auto callbacks = make_callbacks(true);
    {
        sockaddr_storage remote{};
        std::memcpy(&remote, path.remote.addr,
                    std::min<std::size_t>(path.remote.addrlen, sizeof remote));
        local_payload = endpoint->local_payload_to(remote);
    }
    const auto settings = make_settings(local_payload);
    auto params = make_params();
    params.original_dcid = header.dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                 endpoint->reset_secret.data(),
                                                 endpoint->reset_secret.size(), &scid);
    int rv = ngtcp2_conn_server_new(&conn, &header.scid, &scid, &path, header.version, &callbacks,
                                    &settings, &params, nullptr, this);
    if (rv != 0) return skiv::fail(DataError::other(std::string("the connection could not be made: ") +
                                              ngtcp2_strerror(rv)));
    std::vector<std::string> alpns;
    // The server's order decides: names in reverse order put "skiv/sync/2" before "skiv/sync/1".
    for (auto it = endpoint->handlers.rbegin(); it != endpoint->handlers.rend(); ++it)
        alpns.push_back(it->first);
    auto session = endpoint->make_tls(*this, true, alpns);
    if (!session) return skiv::fail(session.error());
    tls = *session;
    ngtcp2_conn_set_tls_native_handle(conn, tls);
    for (const ngtcp2_cid* cid : {&scid, &header.dcid}) {
        const std::string key = cid_key(cid->data, cid->datalen);
        cids.push_back(key);
        endpoint->register_cid(key, shared_from_this());
    }
    return {};
}

void ConnectionCore::notify() {
    waiters.notify_all();
    for (auto& watcher : watchers) watcher->notify_all();
}

std::shared_ptr<StreamCore> ConnectionCore::add_stream(std::int64_t id) {
    auto stream = std::make_shared<StreamCore>();
    stream->id = id;
    streams[id] = stream;
    return stream;
}

std::string ConnectionCore::failure_message() const {
    if (state == State::Handshake || state == State::Open) return "the connection is not open";
    return close_info.message;
}

void ConnectionCore::credit(StreamCore& stream) {
    if (!conn || stream.uncredited == 0) return;
    if (stream.unread() > std::max(kReceiveBufferLimit, stream.wanted)) return;
    ngtcp2_conn_extend_max_stream_offset(conn, stream.id, stream.uncredited);
    ngtcp2_conn_extend_max_offset(conn, stream.uncredited);
    stream.uncredited = 0;
}

void ConnectionCore::consume(StreamCore& stream, std::uint8_t* out, std::size_t n) {
    stream.received.read(out, n);
    credit(stream);
}

int ConnectionCore::on_stream_data(std::uint32_t flags, std::int64_t id,
                                   const std::uint8_t* data, std::size_t length) {
    auto it = streams.find(id);
    if (it == streams.end()) {
        // Data for a stream we no longer track: give the credit back and drop it.
        ngtcp2_conn_extend_max_stream_offset(conn, id, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }
    StreamCore& stream = *it->second;
    stream.deliver(data, length);
    stream.uncredited += length;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.fin_received = true;
    credit(stream);
    return 0;
}

int ConnectionCore::on_stream_close(std::uint32_t flags, std::int64_t id, std::uint64_t code) {
    auto it = streams.find(id);
    if (it != streams.end()) {
        StreamCore& stream = *it->second;
        stream.closed = true;
        if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) && !stream.fin_received) {
            stream.reset_received = true;
            stream.reset_code = code;
        }
        if (!stream.write_closed && stream.has_pending_send()) {
            stream.write_closed = true;
            stream.write_error = "the stream was closed";
        }
        streams.erase(it);
    }
    if (!ngtcp2_conn_is_local_stream(conn, id) && ngtcp2_is_bidi_stream(id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
}

int ConnectionCore::on_handshake_completed() {
    handshake_done = true;
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(tls, &selected) == 0)
        alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    // Both sides are open once their handshake is complete: the dialler proved the dialled key
    // in it, and its first stream data goes out right behind its Finished instead of one round
    // trip later with the server's confirmation (which only tells that the server got it).
    if (!have_remote_key) {
        // A resumed handshake has no certificate to verify: the key is the one the ticket's
        // full handshake proved, and the dialler holds tickets only by the key they proved.
        const auto key = resumed_peer_key(tls, *endpoint);
        if (!key) return NGTCP2_ERR_CALLBACK_FAILURE;
        if (!server && *key != expected_key) {
            key_mismatch = true;
            return NGTCP2_ERR_CALLBACK_FAILURE;
        }
        remote_key = *key;
        have_remote_key = true;
    }
    resumed = gnutls_session_is_resumed(tls) != 0;
    // A resumed handshake that took its keys from the ticket alone negotiated no group.
    forward_secret = gnutls_group_get(tls) != GNUTLS_GROUP_INVALID;
    // A server's handshake is confirmed once complete; the library tells only the client.
    if (server) handshake_confirmed = true;
    // A ticket goes out after a full handshake only: the dialler uses it for every later dial
    // (see EndpointCore::keep_ticket), so a resumed connection has no need of a new one, and
    // making one costs a sealing of the session here and a datagram to the dialler, which has
    // often closed by then.
    if (server && !resumed && gnutls_session_ticket_send(tls, 1, 0) < 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    if (!server && request) {
        if (early_attempted && (gnutls_session_get_flags(tls) & GNUTLS_SFLAGS_EARLY_DATA)) {
            early = true;
        } else {
            // The peer did not take the early data (or none went): the request goes again on
            // a stream of the completed handshake, right behind the Finished.
            if (early_attempted) {
                if (ngtcp2_conn_early_data_rejected(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
                if (request_stream) {
                    request_stream->closed = true;
                    streams.erase(request_stream->id);
                    request_stream.reset();
                }
            }
            if (!queue_request()) return NGTCP2_ERR_CALLBACK_FAILURE;
        }
    }
    state = State::Open;
    return 0;
}

bool ConnectionCore::open_early() {
    if (!server || state != State::Handshake || dispatched || !tls) return false;
    if (!(gnutls_session_get_flags(tls) & GNUTLS_SFLAGS_EARLY_DATA)) return false;
    // Early data comes only with a resumed session, whose key the ticket's full handshake
    // proved; the ClientHello's binder proves the dialler holds that session's secret.
    const auto key = resumed_peer_key(tls, *endpoint);
    gnutls_datum_t selected{};
    if (!key || gnutls_alpn_get_selected_protocol(tls, &selected) != 0) return false;
    alpn.assign(reinterpret_cast<const char*>(selected.data), selected.size);
    remote_key = *key;
    have_remote_key = true;
    resumed = true;
    early = true;
    return true;
}

int ConnectionCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t length) {
    cid->datalen = length;
    randombytes_buf(cid->data, length);
    if (ngtcp2_crypto_generate_stateless_reset_token(token, endpoint->reset_secret.data(),
                                                     endpoint->reset_secret.size(), cid) != 0)
        return NGTCP2_ERR_CALLBACK_FAILURE;
    const std::string key = cid_key(cid->data, cid->datalen);
    cids.push_back(key);
    endpoint->register_cid(key, shared_from_this());
    return 0;
}

int ConnectionCore::on_remove_cid(const ngtcp2_cid* cid) {
    const std::string key = cid_key(cid->data, cid->datalen);
    std::erase(cids, key);
    endpoint->unregister_cid(key);
    return 0;
}

void ConnectionCore::on_datagram(const ngtcp2_path& path, const std::uint8_t* data,
                                 std::size_t length) {
    if (state == State::Closing) {
        // Answer a peer that keeps sending with our close again.
        if (!close_packet.empty())
            endpoint->send(socket_index, close_path.path, close_packet.data(),
                           close_packet.size(), close_packet.size());
        return;
    }
    if (state == State::Draining || state == State::Closed || !conn) return;
    ngtcp2_pkt_info info{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &info, data, length, now_ts());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_DRAINING) {
            enter_draining();
        } else if (rv == NGTCP2_ERR_DROP_CONN) {
            remove("the connection was dropped");
        } else {
            fail(rv);
        }
        return;
    }
    after_read();
}

void ConnectionCore::after_read() {
    if (server && !dispatched && (state == State::Open || open_early())) {
        dispatched = true;
        // The handler answers the early request at once: its first bytes go out with the
        // handshake flight, in one datagram, instead of one datagram behind it.
        if (early) hold_until = now_ts() + exchange_hold;
        endpoint->dispatch(shared_from_this());
    }
    if (!server && early && !hold_used && state == State::Open && request_stream &&
        request_stream->fin_received) {
        // The whole answer of a resumed exchange is here, and the dialler usually closes next:
        // its Finished and acknowledgements then go right before the close, and the accepting
        // side reads both at once instead of answering the Finished first.
        hold_used = true;
        hold_until = now_ts() + exchange_hold;
    }
    notify();
}

void ConnectionCore::enter_draining() {
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(conn, &error);
    close_info.origin = CloseInfo::Origin::Peer;
    close_info.application = error.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    close_info.code = error.error_code;
    close_info.reason.assign(reinterpret_cast<const char*>(error.reason), error.reasonlen);
    close_info.message = transport_close_text(error);
    state = State::Draining;
    notify();
    // Stay silent for three probe timeouts, then forget the connection.
    timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
    timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto connection = weak.lock()) connection->remove("");
    });
}

void ConnectionCore::fail(int liberr) {
    if (state >= State::Closing) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    std::string message;
    if (liberr == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &error, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
        message = key_mismatch ? "the peer did not prove the dialled endpoint key"
                               : "the tls handshake failed";
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, liberr, nullptr, 0);
        message = std::string("the connection failed: ") + ngtcp2_strerror(liberr);
    }
    close_info.origin = CloseInfo::Origin::Failure;
    close_info.application = false;
    close_info.code = error.error_code;
    close_info.message = message;
    send_close(error);
}

void ConnectionCore::send_close(const ngtcp2_connection_close_error& error) {
    // Written into the connection's packet buffer (kept for the connection's life, not zeroed)
    // and kept as a copy of just its bytes, so that a short connection does not pay at its close
    // for a buffer of the largest datagram, made and zeroed.
    const std::size_t limit = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
    if (tx_capacity < limit) {
        tx_capacity = limit;
        tx = std::make_unique_for_overwrite<std::uint8_t[]>(tx_capacity);
    }
    ngtcp2_pkt_info info{};
    const auto written = ngtcp2_conn_write_connection_close(conn, &close_path.path, &info,
                                                            tx.get(), limit, &error, now_ts());
    if (written > 0) {
        close_packet.assign(tx.get(), tx.get() + written);
        endpoint->send(socket_index, close_path.path, close_packet.data(), close_packet.size(),
                       close_packet.size());
    } else {
        close_packet.clear();
    }
    state = State::Closing;
    notify();
    timer.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
    timer.async_wait([weak = weak_from_this()](std::error_code ec) {
        if (ec) return;
        if (auto connection = weak.lock()) connection->remove("");
    });
}

void ConnectionCore::close_local(std::uint64_t code, std::string_view reason,
                                 std::string message) {
    if (state >= State::Closing || !conn) return;
    if (hold_until != 0) {
        // What was held goes first, right before the close: the accepting side's flight, so
        // that the dialler reads the close under the handshake it proved; the dialler's
        // Finished and acknowledgements, so that the accepting side completes its handshake,
        // reads the close as the application's and measures the path for its closing period.
        hold_until = 0;
        flush();
        if (state >= State::Closing || !conn) return;
    }
    close_info.origin = CloseInfo::Origin::Local;
    close_info.application = true;
    close_info.code = code;
    close_info.reason = std::string(reason);
    close_info.message = std::move(message);
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_default(&error);
    ngtcp2_connection_close_error_set_application_error(
        &error, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    send_close(error);
}

void ConnectionCore::remove(std::string message_if_open) {
    if (state == State::Closed) return;
    if (state == State::Handshake || state == State::Open) {
        close_info.origin = CloseInfo::Origin::Failure;
        close_info.message = std::move(message_if_open);
    }
    state = State::Closed;
    timer.cancel();
    auto keep = shared_from_this();
    for (const auto& cid : cids) endpoint->unregister_cid(cid);
    cids.clear();
    endpoint->forget(keep);
    for (auto& [id, stream] : streams) stream->closed = true;
    if (conn) {
        ngtcp2_conn_del(conn);
        conn = nullptr;
    }
    if (tls) {
        gnutls_deinit(tls);
        tls = nullptr;
    }
    blocked_batch.clear();
    tx_blocked = false;
    notify();
}

void ConnectionCore::arm_timer() {
    if (!conn || state >= State::Closing) return;
    const ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn),
                                          hold_until != 0 ? hold_until : UINT64_MAX);
    // A timer already due no later than the expiry is left as it is: setting a timer is a system
    // call, and this runs after every read and write. One that fires early finds nothing expired
    // and is set again for the real expiry.
    if (expiry == UINT64_MAX || timer_due <= expiry) return;
    timer_due = expiry;
    const ngtcp2_tstamp now = now_ts();
    timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timer.async_wait([weak = weak_from_this(), expiry](std::error_code ec) {
        if (ec) return;
        auto connection = weak.lock();
        if (!connection) return;
        if (connection->timer_due == expiry) connection->timer_due = UINT64_MAX;
        connection->on_timer();
    });
}

void ConnectionCore::on_timer() {
    if (!conn || state >= State::Closing) return;
    const int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
    if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            remove("the connection timed out");
        } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            remove("the peer did not answer");
        } else {
            fail(rv);
        }
        return;
    }
    flush();
}

bool ConnectionCore::send_batch(const ngtcp2_path& path, const std::uint8_t* data,
                                std::size_t length, std::size_t segment) {
    if (endpoint->send(socket_index, path, data, length, segment) == EndpointCore::Sent::Ok)
        return true;
    blocked_batch.assign(data, data + length);
    ngtcp2_path_copy(&blocked_path.path, &path);
    blocked_segment = segment;
    tx_blocked = true;
    endpoint->wait_writable(socket_index, shared_from_this());
    return false;
}

void ConnectionCore::retry_blocked() {
    if (!tx_blocked) return;
    tx_blocked = false;
    std::vector<std::uint8_t> batch = std::move(blocked_batch);
    blocked_batch.clear();
    if (state >= State::Closing || batch.empty()) return;
    if (!send_batch(blocked_path.path, batch.data(), batch.size(), blocked_segment)) return;
    flush();
}

StreamCore* ConnectionCore::next_to_send(const std::vector<std::int64_t>& skipped) const {
    for (const auto& [id, stream] : streams) {
        if (stream->has_pending_send() && !stream->write_closed &&
            std::find(skipped.begin(), skipped.end(), id) == skipped.end())
            return stream.get();
    }
    return nullptr;
}

void ConnectionCore::flush() {
    if (!conn || state >= State::Closing || tx_blocked) return;
    if (hold_until != 0) {
        if (now_ts() < hold_until && next_to_send({}) == nullptr) {
            arm_timer();
            return;
        }
        hold_until = 0;
    }
    const std::size_t packet_size = packet_limit();
    const std::size_t batch_packets =
        endpoint->sockets[socket_index].gso
            ? std::clamp<std::size_t>(kMaxBatchBytes / packet_size, 1, 64)
            : 1;
    if (tx_capacity < packet_size * (batch_packets + 1)) {
        tx_capacity = packet_size * (batch_packets + 1);
        tx = std::make_unique_for_overwrite<std::uint8_t[]>(tx_capacity);
    }

    // The pacer is fed only once an RTT sample exists: before it, the initial RTT makes it hold
    // the next handshake flight back for tens of milliseconds. A path the host delivers to itself
    // is not paced at all: no queue lies between the endpoints, and every paced gap would cost a
    // timer's wake-up.
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn, &stat);
    const bool paced = stat.first_rtt_sample_ts != UINT64_MAX && state != State::Handshake &&
                       local_payload == 0;

    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_path_storage batch_path;
    ngtcp2_path_storage_zero(&batch_path);
    std::size_t batch_length = 0;
    std::size_t batch_count = 0;
    std::size_t segment = 0;
    std::size_t flushed_bytes = 0;
    std::vector<std::int64_t> blocked;

    auto send_pending = [&]() -> bool {
        if (batch_length == 0) return true;
        const bool ok = send_batch(batch_path.path, tx.get(), batch_length, segment);
        batch_length = 0;
        batch_count = 0;
        return ok;
    };

    // Bursts of one send quantum each, as long as the pacer lets the next one go: a burst that
    // took longer to write than the pacer's gap after it is followed at once, without a timer.
    // Unpaced, the bursts go on until the congestion window is full.
    bool more = true;
    while (more) {
        const ngtcp2_tstamp ts = now_ts();
        const std::size_t quantum = ngtcp2_conn_get_send_quantum(conn);
        const std::size_t max_packets = std::clamp<std::size_t>(quantum / packet_size, 1, 64);
        std::size_t packets = 0;
        for (;;) {
            StreamCore* stream = next_to_send(blocked);
            ngtcp2_vec vectors[16];
            std::size_t vector_count = 0;
            std::uint64_t total = 0;
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            std::int64_t stream_id = -1;
            if (stream) {
                stream_id = stream->id;
                vector_count = stream->unsent_vectors(vectors, 16, total);
                if (stream->fin_requested && !stream->fin_sent &&
                    stream->sent + total == stream->written)
                    flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
            ngtcp2_ssize consumed = -1;
            ngtcp2_pkt_info info{};
            std::uint8_t* dest = tx.get() + batch_length;
            const ngtcp2_ssize written =
                ngtcp2_conn_writev_stream(conn, &ps.path, &info, dest, packet_size, &consumed,
                                          flags, stream_id, vectors, vector_count, ts);
            auto account = [&] {
                if (stream && consumed >= 0) {
                    stream->sent += static_cast<std::uint64_t>(consumed);
                    if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) &&
                        static_cast<std::uint64_t>(consumed) == total)
                        stream->fin_sent = true;
                }
            };
            if (written < 0) {
                if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED ||
                    written == NGTCP2_ERR_STREAM_SHUT_WR || written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                    if (stream) blocked.push_back(stream_id);
                    continue;
                }
                if (written == NGTCP2_ERR_WRITE_MORE) {
                    account();
                    continue;
                }
                send_pending();
                fail(static_cast<int>(written));
                return;
            }
            account();
            if (written == 0) {
                more = false;
                break;
            }
            const auto size = static_cast<std::size_t>(written);
            if (batch_length > 0 &&
                (!ngtcp2_path_eq(&batch_path.path, &ps.path) || size > segment)) {
                // This packet cannot join the batch: send the batch, then start a new one with it.
                std::vector<std::uint8_t> packet(dest, dest + size);
                if (!send_pending()) return;
                std::memcpy(tx.get(), packet.data(), size);
            }
            if (batch_length == 0) {
                segment = size;
                ngtcp2_path_copy(&batch_path.path, &ps.path);
            }
            batch_length += size;
            flushed_bytes += size;
            ++batch_count;
            ++packets;
            if (size < segment || batch_count >= batch_packets) {
                if (!send_pending()) return;
            }
            if (packets >= max_packets) {
                break;
            }
        }
        if (!send_pending()) return;
        if (paced) ngtcp2_conn_update_pkt_tx_time(conn, ts);
        if (more && flushed_bytes >= kMaxFlushBytes) {
            // Let received packets in before going on.
            post_flush();
            break;
        }
    }
    arm_timer();
}

void ConnectionCore::post_flush() {
    if (flush_posted) return;
    flush_posted = true;
    asio::post(endpoint->strand, [weak = weak_from_this()] {
        if (auto connection = weak.lock()) {
            connection->flush_posted = false;
            connection->flush();
        }
    });
}

std::size_t ConnectionCore::packet_limit() const {
    // Datagrams that carry an Initial packet are padded to the full size the transport may
    // write: handshake datagrams of the local size would carry some 64 KB of padding each, to
    // encrypt, send and decrypt. Until the handshake is confirmed (no Initial packet follows),
    // they keep the size other paths start with.
    if (local_payload > 0 && handshake_confirmed) return local_payload;
    if (local_payload > 0) return NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
    return ngtcp2_conn_get_max_tx_udp_payload_size(conn);
}

}  // namespace skiv::sync::detail
