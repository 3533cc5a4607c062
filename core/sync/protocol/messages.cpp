#include "sync/protocol/messages.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "common/strict_json.hpp"
#include "sync/protocol/frames.hpp"

namespace skiv::sync::protocol {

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

namespace {

// Reads a body straight into its records: the events of each element of the records array go
// to a `vault::SealedEvents`, and every other value is passed over without being kept, so that
// reading costs the records themselves plus a few bytes per open member name.
class RecordsEvents final : public JsonEvents {
public:
    // Why the reading stopped or failed, once it has.
    std::optional<MessageError> error;
    bool seen_records = false;
    std::vector<vault::Sealed> records;

    bool begin_object() override {
        if (record_) return forward(record_->begin_object());
        if (depth_ == 0) {
            shape_ = Shape::Object;
        } else if (in_records()) {
            record_.emplace();
            return forward(record_->begin_object());
        } else if (expecting_list() || (shape_ == Shape::Array && depth_ == 1)) {
            return refuse(MessageError::Shape);
        }
        ++depth_;
        return true;
    }
    bool begin_array() override {
        if (record_) return forward(record_->begin_array());
        if (depth_ == 0) {
            shape_ = Shape::Array;
        } else if (in_records()) {
            return refuse(MessageError::Record);
        } else if (expecting_list()) {
            list_depth_ = depth_ + 1;
            seen_records = true;
        } else if (shape_ == Shape::Array && depth_ == 1) {
            return refuse(MessageError::Shape);  // a second element beside the records
        }
        ++depth_;
        return true;
    }
    bool end_object() override {
        if (record_) return forward(record_->end_object());
        --depth_;
        return true;
    }
    bool end_array() override {
        if (record_) return forward(record_->end_array());
        if (depth_ == list_depth_) list_depth_ = 0;
        --depth_;
        return true;
    }
    bool key(std::string_view decoded, std::string_view raw) override {
        if (record_) return forward(record_->key(decoded, raw));
        if (shape_ == Shape::Object && depth_ == 1) records_next_ = decoded == "records";
        return true;
    }
    bool string(std::string_view decoded, std::string_view raw) override {
        if (record_) return forward(record_->string(decoded, raw));
        return other_scalar();
    }
    bool number(const JsonNumber& value) override {
        if (record_) return forward(record_->number(value));
        return other_scalar();
    }
    bool boolean(bool value) override {
        if (record_) return forward(record_->boolean(value));
        return other_scalar();
    }
    bool null() override {
        if (record_) return forward(record_->null());
        return other_scalar();
    }

private:
    enum class Shape { None, Object, Array };

    bool in_records() const { return list_depth_ != 0 && depth_ == list_depth_; }
    // The next value is the records array: the value of "records", or the first element of
    // the array form.
    bool expecting_list() const {
        if (depth_ != 1 || seen_records) return false;
        return shape_ == Shape::Object ? records_next_ : true;
    }

    bool refuse(MessageError why) {
        error = why;
        return false;
    }

    bool other_scalar() {
        if (depth_ == 0 || in_records()) return refuse(depth_ == 0 ? MessageError::Shape
                                                                    : MessageError::Record);
        if (expecting_list() || (shape_ == Shape::Array && depth_ == 1))
            return refuse(MessageError::Shape);
        return true;
    }

    bool forward(bool kept) {
        if (!record_->done()) return kept;
        auto record = record_->take();
        record_.reset();
        if (!record) return refuse(MessageError::Record);
        records.push_back(std::move(*record));
        return true;
    }

    std::size_t depth_ = 0;
    Shape shape_ = Shape::None;
    bool records_next_ = false;
    std::size_t list_depth_ = 0;  // the depth inside the records array, 0 outside it
    std::optional<vault::SealedEvents> record_;
};

}  // namespace

namespace {

// Readings running now, and the most that ever ran at once.
std::mutex reading_lock;
std::condition_variable reading_done;
std::size_t readings_now = 0;
std::size_t readings_peak = 0;

// Holds one of the `kParallelReads` places for the life of a reading. A reading is pure work
// on memory, linear in its body, so waiting for a place is short and cannot deadlock.
class ReadingPlace {
public:
    ReadingPlace() {
        std::unique_lock lock(reading_lock);
        reading_done.wait(lock, [] { return readings_now < kParallelReads; });
        readings_peak = std::max(readings_peak, ++readings_now);
    }
    ~ReadingPlace() {
        {
            std::lock_guard lock(reading_lock);
            --readings_now;
        }
        reading_done.notify_one();
    }
    ReadingPlace(const ReadingPlace&) = delete;
    ReadingPlace& operator=(const ReadingPlace&) = delete;
};

}  // namespace

std::size_t parallel_reads_peak() {
    std::lock_guard lock(reading_lock);
    return readings_peak;
}

Result<std::vector<vault::Sealed>, MessageError> read_records(std::string_view body) {
    const ReadingPlace place;
    RecordsEvents events;
    if (!read_json_events(body, events)) return fail(events.error.value_or(MessageError::Json));
    if (!events.seen_records) return fail(MessageError::Shape);
    return std::move(events.records);
}

}  // namespace skiv::sync::protocol
