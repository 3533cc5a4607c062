// The vault and data-plane capabilities: the shell's side of the script's file actions and sync
// loop. It chooses the vault root, loads the keys from the keychain, shows the file panels,
// serialises data-plane start, stop and key adoption on the "skiv.session" queue, runs blocking
// core calls on background threads and paces the script's sync loop with a two-second ticker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <QFileDialog>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QThreadPool>

#include <nlohmann/json.hpp>

#include "identity.hpp"
#include "skiv/skiv.hpp"

class QTimer;

namespace skiv::shell {

// One worker thread running tasks in order: `async` queues and returns, `sync` queues and waits
// until the task has run.
class SerialQueue {
public:
    SerialQueue();
    ~SerialQueue();
    void async(std::function<void()> task);
    void sync(const std::function<void()>& task);

private:
    void run();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread worker_;
};

class DataPlane final : public QObject {
public:
    using json = nlohmann::json;
    using Answer = std::function<void(std::uint64_t id, const json& value)>;

    // `vault_root` is created before each use that needs it. `native_dialogs` false makes the
    // file panels Qt's own widgets (tests drive those).
    DataPlane(Identity& identity, QString vault_root, Answer answer, bool native_dialogs = true);
    ~DataPlane() override;

    // Synchronous capabilities.
    json stop();
    json endpoint();
    // The files as an array; with a "generation" member in the payload (a string an earlier
    // answer gave, or null), the object {"generation", "files"}, or {"generation",
    // "unchanged": true} without the list when the vault's listing is still that generation.
    json files(const json& payload = json::object());
    json rename(const json& payload);
    json remove(const json& payload);
    json peers(const json& payload);

    // Asynchronous capabilities; each answers `id` exactly once (a watch dropped by a stop never).
    void start(std::uint64_t id, const json& payload);
    void adopt(std::uint64_t id, const json& payload);
    void import(std::uint64_t id, const json& payload);
    void download(std::uint64_t id, const json& payload);
    void copy(std::uint64_t id, const json& payload);
    void replace(std::uint64_t id, const json& payload);
    void move(std::uint64_t id, const json& payload);
    void watch(std::uint64_t id);

    // The ticker: each tick answers the waiting watch, if any; stopping drops it unanswered.
    void tick();
    void stop_ticker();
    bool ticking() const { return timer_ != nullptr; }

    // The name a save panel suggests for a download called `name`.
    static std::string suggested_name(const std::string& name);

private:
    void when_ready(std::function<void()> then, int attempt = 1);
    void in_background(std::uint64_t id, std::function<json()> work);
    void ensure_root() const;
    void show_panel(QFileDialog::AcceptMode mode, QFileDialog::FileMode file_mode, const QString& button,
                    const QString& suggested, std::function<void(QStringList)> done);

    Identity& identity_;
    QString root_;
    Answer answer_;
    bool native_dialogs_;
    SerialQueue queue_;
    bool adopting_ = false;  // touched only on the queue's thread
    QTimer* timer_ = nullptr;
    std::optional<std::uint64_t> waiting_;
    QPointer<QFileDialog> panel_;  // the file panel kept between uses
    bool panel_in_use_ = false;
    // The vault's own background threads, apart from the process's shared pool where other
    // work may wait for a long time. Declared last: it finishes its tasks before the rest goes.
    QThreadPool pool_;
};

// The JSON forms of the core's records.
nlohmann::json file_object(const SkivFile& file);
nlohmann::json endpoint_object(const SkivEndpointInfo& info);

}  // namespace skiv::shell
