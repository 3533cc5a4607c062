// What the two storage engines share inside the matchmaker library: the failure a storage step
// throws inside a transaction, and the text form of a member list in a row.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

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

}  // namespace skiv::matchmaker
