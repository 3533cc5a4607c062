// What the two storage engines share inside the matchmaker library: the failure a storage step
// throws inside a transaction, and the text form of a member list in a row.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "matchmaker/store.hpp"

namespace skiv::matchmaker {

// A failed storage step inside a transaction; turned into a StoreError by the transaction.
struct StorageFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A member list is stored as a JSON array of device keys.
inline std::string members_json(const std::vector<std::string>& members) {
    return nlohmann::json(members).dump();
}

inline std::vector<std::string> parse_members(const std::string& text) {
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_array()) throw StorageFailure("a stored member list is not readable");
    std::vector<std::string> members;
    for (const auto& item : json) {
        if (!item.is_string()) throw StorageFailure("a stored member list is not readable");
        members.push_back(item.get<std::string>());
    }
    return members;
}

// A group from a row of the columns epoch, authority, sealed_secret, check_text, signature,
// members, move (in that order), read through either engine's row accessor.
template <class Row>
GroupRow read_group_row(const Row& row, std::string id) {
    GroupRow group;
    group.id = std::move(id);
    group.epoch = row.integer(0);
    group.authority = row.text(1);
    group.sealed_secret = row.blob(2);
    group.check = row.text(3);
    group.signature = row.text(4);
    group.members = parse_members(row.text(5));
    if (!row.is_null(6)) group.move = row.text(6);
    return group;
}

}  // namespace skiv::matchmaker
