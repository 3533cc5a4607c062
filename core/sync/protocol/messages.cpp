#include "sync/protocol/messages.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <optional>
#include <set>

#include "common/strict_json.hpp"
#include "sync/protocol/frames.hpp"

namespace skiv::sync::protocol {

namespace {

using nlohmann::json;

}  // namespace

Result<std::string, DataError> encode_records(std::span<const vault::Sealed> records) {
    std::string body = "{\"records\":[";
    try {
        bool first = true;
        for (const auto& record : records) {
            if (!first) body.push_back(',');
            first = false;
            body += record.json();
            // Stop building as soon as the body cannot be sent anyway.
            if (body.size() > kMaxSyncFrame) return fail(InvalidError::SyncFrameTooLarge);
        }
        body += "]}";
    } catch (const std::exception&) {
        return fail(InvalidError::SyncFrameEncode);
    }
    if (body.size() > kMaxSyncFrame) return fail(InvalidError::SyncFrameTooLarge);
    return body;
}

Result<std::vector<vault::Sealed>, MessageError> read_records(std::string_view body) {
    auto document = parse_strict_json(body);
    if (!document) return fail(MessageError::Json);

    const json* list = nullptr;
    if (document->is_object()) {
        const auto it = document->find("records");
        if (it == document->end()) return fail(MessageError::Shape);
        list = &*it;
    } else if (document->is_array() && document->size() == 1) {
        list = &(*document)[0];
    }
    if (list == nullptr || !list->is_array()) return fail(MessageError::Shape);

    std::vector<vault::Sealed> records;
    records.reserve(list->size());
    for (const auto& element : *list) {
        if (!element.is_object()) return fail(MessageError::Record);
        // The record's own reading decides; it gets the element back as text. Member names
        // were already checked for repeats by the document parse.
        std::string text;
        try {
            text = element.dump();
        } catch (const std::exception&) {
            return fail(MessageError::Record);
        }
        auto record = vault::read_sealed_json(text);
        if (!record) return fail(MessageError::Record);
        records.push_back(std::move(*record));
    }
    return records;
}

}  // namespace skiv::sync::protocol
