// The exported data-plane operations: start, endpoint information, peers and stop. Arguments
// are read and the epoch checked as for the vault operations.

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "common/data_error.hpp"
#include "keys/boundary.hpp"
#include "keys/derive.hpp"
#include "keys/identifiers.hpp"
#include "skiv/skiv.hpp"
#include "sync/session.hpp"

namespace skiv {
namespace detail {

// A peer handed in, with its identifier and addresses read.
struct PeerArgument {
    // skiv_sync_peers fills this struct by position in a braced list, so the order of the two
    // fields must match that call.
    keys::EndpointId endpoint_id;
    // May be empty: the reading loop sets no lower limit, and a peer without addresses is handed
    // on like the others.
    std::vector<keys::SocketAddr> addresses;
};

// The bodies, called with arguments already read and checked; the data-plane session does the
// work.

namespace {

// Turns the typed identifier and addresses back into the texts that cross the interface. The
// addresses keep the order in which the session gave them.
SkivEndpointInfo exported_info(const sync::EndpointInfo& info) {
    SkivEndpointInfo out;
    out.endpoint_id = info.endpoint_id.text();
    for (const auto& address : info.addresses) out.addresses.push_back(address.text());
    return out;
}

}  // namespace

// Passes the start on to the session and exports what it reports. An error of the session goes out
// unchanged and is translated later, by `exported` in skiv_sync_start.
Result<SkivEndpointInfo, DataError> sync_start_body(const std::string& root,
                                                    const keys::GroupId& group_id,
                                                    std::uint64_t epoch,
                                                    const keys::MasterKey& master_key,
                                                    const keys::DeviceKey& device) {
    auto info = sync::start(root, group_id, epoch, master_key, device);
    if (!info) return fail(info.error());
    return exported_info(*info);
}

// Takes no argument, so a failure here comes from the session itself.
Result<SkivEndpointInfo, DataError> sync_info_body() {
    auto info = sync::info();
    if (!info) return fail(info.error());
    return exported_info(*info);
}

// sync::Peer takes the endpoint id as text but the addresses as typed values, so the id, already
// read once to check it, is written out again here. The text passed on is the one EndpointId
// gives, not the caller's string.
Result<void, DataError> sync_peers_body(const std::vector<PeerArgument>& peers) {
    std::vector<sync::Peer> handed;
    handed.reserve(peers.size());
    for (const auto& peer : peers) handed.push_back({peer.endpoint_id.text(), peer.addresses});
    return sync::sync_peers(handed);
}

// Catches nothing itself; whatever the stop throws is handled in skiv_sync_stop.
void sync_stop_body() { sync::stop(); }

}  // namespace detail

// The order of the checks decides which error is reported: group id, master key, device, then
// epoch. With a bad device key and epoch 0 the caller hears about the device key. The session is
// not touched until all four have passed; `root` goes through as given.
SkivResult<SkivEndpointInfo, SkivDataError> skiv_sync_start(const std::string& root,
                                                            const std::string& group_id,
                                                            std::uint64_t epoch,
                                                            const std::string& master_key,
                                                            const std::string& device) {
    constexpr std::string_view op = "skiv_sync_start";
    // The return type is written out because the lambda returns both `fail(...)` and
    // `exported(...)`, which differ in type, so it could not be deduced.
    return keys::guard_operation(op, [&]() -> SkivResult<SkivEndpointInfo, SkivDataError> {
        auto group = keys::read_argument<keys::GroupId>(op, "group_id", group_id);
        if (!group) return fail(group.error());
        auto key = keys::read_argument<keys::MasterKey>(op, "master_key", master_key);
        if (!key) return fail(key.error());
        auto device_key = keys::read_argument<keys::DeviceKey>(op, "device", device);
        if (!device_key) return fail(device_key.error());
        if (epoch == 0) return fail(keys::invalid_epoch());
        return exported(detail::sync_start_body(root, *group, epoch, *key, *device_key));
    });
}

SkivResult<SkivEndpointInfo, SkivDataError> skiv_sync_info() {
    return keys::guard_operation("skiv_sync_info",
                                 [&] { return exported(detail::sync_info_body()); });
}

// Works in two phases: the whole list is read into typed values, and then it is handed to the
// session in one call. One bad address in the last peer therefore stops the call before the
// session has seen any of the peers. An empty list is no error here and is handed on as an empty
// list.
SkivResult<void, SkivDataError> skiv_sync_peers(const std::vector<SkivPeer>& peers) {
    constexpr std::string_view op = "skiv_sync_peers";
    return keys::guard_operation(op, [&]() -> SkivResult<void, SkivDataError> {
        std::vector<detail::PeerArgument> read;
        read.reserve(peers.size());
        for (std::size_t i = 0; i < peers.size(); ++i) {
            // Names the faulty element by its zero-based position: the third address of the second
            // peer is reported as "peers[1].addresses[2]", its identifier as
            // "peers[1].endpoint_id".
            const std::string at = "peers[" + std::to_string(i) + "]";
            auto endpoint =
                keys::read_argument<keys::EndpointId>(op, at + ".endpoint_id", peers[i].endpoint_id);
            if (!endpoint) return fail(endpoint.error());
            std::vector<keys::SocketAddr> addresses;
            addresses.reserve(peers[i].addresses.size());
            for (std::size_t j = 0; j < peers[i].addresses.size(); ++j) {
                auto address = keys::read_argument<keys::SocketAddr>(
                    op, at + ".addresses[" + std::to_string(j) + "]", peers[i].addresses[j]);
                if (!address) return fail(address.error());
                addresses.push_back(*address);
            }
            // Both values are locals of this iteration and are not used again, so they can be
            // moved instead of copied.
            read.push_back({std::move(*endpoint), std::move(addresses)});
        }
        return exported(detail::sync_peers_body(read));
    });
}

// Returns void, so there is no result to carry an error; a failure shows up on stderr and nowhere
// else. That is why this operation has its own try block where the others go through
// guard_operation.
void skiv_sync_stop() {
    // Stopping never fails: a fault while releasing the session must not reach the caller.
    try {
        detail::sync_stop_body();
    } catch (const std::exception& fault) {
        std::fprintf(stderr, "skiv sync: stopping failed: %s\n", fault.what());
    } catch (...) {
        // Reached for a thrown value not derived from std::exception, which offers no text to
        // print.
        std::fprintf(stderr, "skiv sync: stopping failed\n");
    }
}

}  // namespace skiv
