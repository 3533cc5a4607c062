// A second device for end-to-end runs inside one process. The process's data plane holds one
// session at a time, so the other device is put together from the same parts as a session: its
// own runtime, endpoint and store, a presence map, and the router handlers (admission by the
// presence map, then the record exchange or the blob service). Its outgoing sync runs the same
// peer sync as a sync task. Built with `sync2` false, it speaks "skiv/sync/1" only, as a device
// of an earlier release.
#pragma once

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../sync/endpoint_fixture.hpp"
#include "forwarding_stream.hpp"
#include "sync/protocol/blob_wire.hpp"
#include "sync/protocol/handlers.hpp"
#include "sync/session.hpp"

namespace skiv::sync::protocol::testing {

// Told of each blob request that a device serves: the blob asked for and the offset it is
// asked from.
using BlobRequestObserver = std::function<void(const keys::FileId& id, std::uint64_t offset)>;

class PeerDevice {
public:
    PeerDevice(const std::filesystem::path& root, const keys::GroupId& group, std::uint64_t epoch,
               const keys::MasterKey& master, const keys::DeviceKey& device,
               BlobRequestObserver observe = {}, bool sync2 = true)
        : sync2_(sync2) {
        auto store = vault::SkivStore::open(root, group, epoch, master, device);
        if (!store) throw std::runtime_error(store.error().message());
        state_ = std::make_shared<SyncState>(std::move(*store), runtime_.bind());
        std::weak_ptr<SyncState> weak = state_;
        auto lines = lines_;
        auto admitted = [weak](Connection& connection, std::atomic<int> SyncState::*counter)
            -> std::pair<std::shared_ptr<SyncState>, std::optional<std::vector<keys::SocketAddr>>> {
            auto state = weak.lock();
            if (!state) return {nullptr, std::nullopt};
            auto addresses = state->admit(connection.remote_key());
            if (!addresses) {
                connection.close(kRefusedCode, DataError(InvalidError::PeerNotKnown).message());
                return {nullptr, std::nullopt};
            }
            ++((*state).*counter);
            return {state, addresses};
        };
        Handler answer = [admitted, lines](Connection connection) -> asio::awaitable<void> {
            auto [state, addresses] = admitted(connection, &SyncState::admitted_sync);
            if (!state) co_return;
            if (connection.alpn() == kSync2Alpn) ++state->admitted_sync2;
            PeerSyncHooks hooks;
            hooks.diagnostic = [lines](std::string_view text) { lines->add(text); };
            co_await answer_sync(state, connection, std::move(*addresses), hooks);
        };
        std::map<std::string, Handler> handlers = {
            {kSyncAlpn, answer},
            {std::string(kBlobAlpn),
             [admitted, observe](Connection connection) -> asio::awaitable<void> {
                 auto [state, addresses] = admitted(connection, &SyncState::admitted_blobs);
                 if (!state) co_return;
                 if (!observe) {
                     co_await serve_blob_connection(state, connection);
                     co_return;
                 }
                 EndpointBlobConnection blobs(connection);
                 for (;;) {
                     auto stream = co_await blobs.accept_stream();
                     if (!stream) co_return;
                     ObservedRequest observed(**stream, observe);
                     if (!co_await serve_blob_request(observed, state->store.blobs())) co_return;
                 }
             }},
        };
        if (sync2) handlers.emplace(kSync2Alpn, answer);
        state_->endpoint.serve(std::move(handlers));
    }

    ~PeerDevice() {
        auto endpoint = state_->endpoint;
        runtime_.run([](Endpoint endpoint) -> asio::awaitable<int> {
            co_await endpoint.shutdown_router();
            co_await endpoint.close();
            co_return 0;
        }(endpoint));
    }

    const vault::SkivStore& store() const { return state_->store; }
    SyncState& state() { return *state_; }
    PublicKey key() const { return state_->endpoint.key(); }
    keys::SocketAddr address() const {
        return ::skiv::sync::testing::loopback4(state_->endpoint.port_v4());
    }
    Peer as_peer() const { return Peer{endpoint_key_text(key()), {address()}}; }

    // Replaces the presence map, as handing peers in does.
    void set_presence(std::vector<std::pair<PublicKey, std::vector<keys::SocketAddr>>> peers) {
        std::lock_guard lock(presence_mutex_);
        auto held = state_->presence_lock.hold();
        state_->presence.clear();
        for (auto& [key, addresses] : peers) state_->presence[key] = std::move(addresses);
    }

    // One outgoing sync, as a sync task runs it; waits for its end.
    Result<void, DataError> sync_with(const PublicKey& key, std::vector<keys::SocketAddr> addresses) {
        PeerSyncHooks hooks;
        auto lines = lines_;
        hooks.diagnostic = [lines](std::string_view text) { lines->add(text); };
        if (!sync2_) hooks.sync_alpns = {kSyncAlpn};
        return runtime_.run(peer_sync(*state_, key, std::move(addresses), hooks),
                            std::chrono::seconds(60));
    }

    std::vector<std::string> lines() const { return lines_->all(); }

private:
    // A served blob stream that tells the observer of the request once its 40 bytes are read.
    class ObservedRequest : public ForwardingStream {
    public:
        ObservedRequest(ByteStream& stream, const BlobRequestObserver& observe)
            : ForwardingStream(stream), observe_(observe) {}
        asio::awaitable<Result<std::size_t, DataError>> read_some(
            std::span<std::uint8_t> buffer) override {
            auto got = co_await inner_.read_some(buffer);
            if (got && request_.size() < kBlobRequestSize) {
                const auto take = std::min(*got, kBlobRequestSize - request_.size());
                request_.insert(request_.end(), buffer.begin(), buffer.begin() + take);
                if (request_.size() == kBlobRequestSize) {
                    std::uint64_t offset = 0;
                    for (std::size_t i = 32; i < kBlobRequestSize; ++i)
                        offset = (offset << 8) | request_[i];
                    observe_(keys::FileId::from_bytes(
                                 std::span<const std::uint8_t, 32>(request_.data(), 32)),
                             offset);
                }
            }
            co_return got;
        }

    private:
        const BlobRequestObserver& observe_;
        std::vector<std::uint8_t> request_;
    };

    struct Lines {
        void add(std::string_view text) {
            std::lock_guard lock(mutex);
            texts.emplace_back(text);
        }
        std::vector<std::string> all() {
            std::lock_guard lock(mutex);
            return texts;
        }
        std::mutex mutex;
        std::vector<std::string> texts;
    };

    bool sync2_;
    ::skiv::sync::testing::Runtime runtime_;
    std::shared_ptr<SyncState> state_;
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
    std::mutex presence_mutex_;
};

}  // namespace skiv::sync::protocol::testing
