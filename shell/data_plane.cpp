/*
 * Vault actions run across three places: the object's own thread reads payloads and keys, shows
 * panels and delivers answers; a serial queue orders sync start, stop and the adoption flag; a
 * private pool runs the blocking file calls. A file action goes from its payload, through a panel
 * where one is needed, to `when_ready`, then `in_background`, whose result is posted back to the
 * object's thread for `answer_`. Adoption stops sync on the queue first, rewrites the vault in the
 * pool, then saves the key, and a start that runs meanwhile is turned down. The ticker separately
 * answers one waiting watch per tick.
 */
#include "data_plane.hpp"

#include <memory>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QMetaObject>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include "log.hpp"
#include "payload.hpp"
#include "skiv/skiv.hpp"

namespace skiv::shell {
namespace {

using json = nlohmann::json;

constexpr int kTickMs = 2000;
// With the 50 ms pause below, 60 attempts mean at most 59 pauses, so a file action waits roughly 3
// seconds (59 × 50 = 2950 ms) for sync before going ahead.
constexpr int kReadyAttempts = 60;
constexpr int kReadyPauseMs = 50;

// The length is passed explicitly, so text with an embedded NUL is not cut short.
QString qtext(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// A path as the file system takes it (Qt's file name encoding), for the vault's own calls.
std::string local_path(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

json file_object(const SkivFile& file) {
    return json{{"id", file.id},       {"name", file.name},     {"size", file.size},
                {"importedAt", file.imported_at}, {"device", file.device}, {"available", file.available}};
}

json endpoint_object(const SkivEndpointInfo& info) {
    return json{{"endpointId", info.endpoint_id}, {"addresses", info.addresses}};
}

// --- serial queue ----------------------------------------------------------------------------

SerialQueue::SerialQueue() : worker_([this] { run(); }) {}

// Blocks until every task already queued has run: `run` leaves its loop only when the queue is
// empty, so stopping drops nothing.
SerialQueue::~SerialQueue() {
    {
        // The flag changes under the mutex; otherwise the worker could test it, miss the change
        // and the wake-up, and sleep on while `join` waits for it.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
}

// May be called from any thread, including from a task on the queue itself, since no lock is held
// while a task runs.
void SerialQueue::async(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notify_all();
}

// Must not be called from a task on this same queue: the worker would wait for a task that only it
// can run. Tasks queued earlier run first, so the caller waits for those too.
void SerialQueue::sync(const std::function<void()>& task) {
    std::mutex done_mutex;
    std::condition_variable done_signal;
    bool done = false;
    // Capturing by reference is sound here because this frame stays alive until the task has set
    // `done`.
    async([&] {
        task();
        // The lock is held through the notify, so the waiting caller cannot return and destroy the
        // mutex and condition variable while this thread still uses them.
        std::lock_guard lock(done_mutex);
        done = true;
        done_signal.notify_all();
    });
    std::unique_lock lock(done_mutex);
    // The predicate covers both a spurious wake-up and a task that finished before the wait began.
    done_signal.wait(lock, [&] { return done; });
}

void SerialQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping, and every queued task has run
            // The task is moved out and run after the lock is released, so other threads can keep
            // queueing during a long task.
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

// --- data plane ------------------------------------------------------------------------------

DataPlane::DataPlane(Identity& identity, QString vault_root, Answer answer, bool native_dialogs)
    : identity_(identity), root_(std::move(vault_root)), answer_(std::move(answer)), native_dialogs_(native_dialogs) {
    // At least two threads, even where Qt reports one core, so that one long import or export does
    // not hold up every other file action.
    pool_.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
}

// The kept file panel goes with the data plane unless its window took it first.
DataPlane::~DataPlane() { delete panel_.data(); }

// The vault root holds the group's sealed files and records: the user's alone (0700).
void DataPlane::ensure_root() const {
    // `mkpath` accepts a folder that already exists, so this can run before each use; the
    // permissions are set again each time, also on a root that was there before.
    QDir().mkpath(root_);
    QFile::setPermissions(root_, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// Keeps the last non-empty part between slashes, so the result never holds a "/". "a/b/" gives
// "b": the parts are "a", "b" and an empty one, which is passed over. An empty name, "/" and
// "a/.." all give "download".
std::string DataPlane::suggested_name(const std::string& name) {
    std::string last;
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = name.find('/', begin);
        if (end == std::string::npos) end = name.size();
        if (end > begin) last = name.substr(begin, end - begin);
        begin = end + 1;
    }
    if (last.empty() || last == "." || last == "..") return "download";
    return last;
}

// Returns before sync has actually stopped. The stop is queued behind earlier starts, and a start
// requested afterwards runs behind it, so the calls take effect in the order they were made.
json DataPlane::stop() {
    stop_ticker();
    queue_.async([] { skiv_sync_stop(); });
    return nullptr;
}

// Null stands for an endpoint that cannot be read.
json DataPlane::endpoint() {
    auto info = skiv_sync_info();
    if (!info) {
        log_shell(Level::Error, "read the skiv endpoint: " + describe(info.error()));
        return nullptr;
    }
    return endpoint_object(*info);
}

// The mere presence of "generation" selects the object form, even when its value is null; without
// it the answer is a plain array. Null means the listing failed, which differs from an empty array
// for a vault without files.
json DataPlane::files(const json& payload) {
    if (payload.is_object() && payload.contains("generation")) {
        const json& held = payload["generation"];
        // A held value that is not a string, such as the null of a first call, is passed on as an
        // empty generation.
        auto listing = skiv_files_since(held.is_string() ? held.get<std::string>() : std::string());
        if (!listing) {
            log_shell(Level::Error, "read the skiv files: " + describe(listing.error()));
            return nullptr;
        }
        if (listing->unchanged) return json{{"generation", listing->generation}, {"unchanged", true}};
        json files = json::array();
        for (const SkivFile& f : listing->files) files.push_back(file_object(f));
        return json{{"generation", listing->generation}, {"files", std::move(files)}};
    }
    auto list = skiv_files();
    if (!list) {
        log_shell(Level::Error, "read the skiv files: " + describe(list.error()));
        return nullptr;
    }
    json out = json::array();
    for (const SkivFile& f : *list) out.push_back(file_object(f));
    return out;
}

// False when the core reports an error, which goes to the log; otherwise the core's own result is
// passed through.
json DataPlane::rename(const json& payload) {
    auto renamed = skiv_rename(text_arg(payload, "id"), text_arg(payload, "name"));
    if (!renamed) {
        log_shell(Level::Error, "rename a skiv file: " + describe(renamed.error()));
        return false;
    }
    return *renamed;
}

json DataPlane::remove(const json& payload) {
    auto deleted = skiv_delete(text_arg(payload, "id"));
    if (!deleted) {
        log_shell(Level::Error, "delete a skiv file: " + describe(deleted.error()));
        return false;
    }
    return *deleted;
}

// The answer is null whether or not the hand-over worked; a failure shows only in the log.
json DataPlane::peers(const json& payload) {
    const std::vector<SkivPeer> list = peers_arg(payload);
    auto handed = skiv_sync_peers(list);
    if (!handed) log_shell(Level::Error, "hand skiv peers to the data plane: " + describe(handed.error()));
    return nullptr;
}

// Keys are read on the calling thread and only the sync call itself goes to the queue. Three
// outcomes are possible: the endpoint object, {"stale": true}, or null when a key is missing, an
// adoption is under way or the core fails to start.
void DataPlane::start(std::uint64_t id, const json& payload) {
    const std::string group_id = text_arg(payload, "groupId");
    const std::uint64_t epoch = u64_arg(payload, "epoch");
    std::optional<StoredGroupKey> key = identity_.load_group_key(group_id);
    // The device key is looked up only once the group key is found; either one missing ends the
    // start.
    std::optional<std::string> device = key ? identity_.device_public_key() : std::nullopt;
    if (!key || !device) {
        log_shell(Level::Error, "the skiv group key is unavailable");
        answer_(id, nullptr);
        return;
    }
    // The stored key belongs to another epoch than the one asked for, say 3 stored and 4
    // requested; sync is not started with a key that does not match.
    if (key->epoch != epoch) {
        answer_(id, json{{"stale", true}});
        return;
    }
    ensure_root();
    const std::string root = local_path(root_);
    queue_.async([this, id, root, group_id, epoch, master = key->master, device = *device] {
        json result = nullptr;
        // Read here rather than in the caller because the flag belongs to the queue's thread.
        // While an adoption rewrites the vault, sync must not open it, so the answer stays null.
        if (!adopting_) {
            auto info = skiv_sync_start(root, group_id, epoch, master, device);
            if (info) result = endpoint_object(*info);
        }
        // Posted back because `answer_` is to run on the object's thread; with `this` as context,
        // Qt drops the call if the object is gone by then.
        QMetaObject::invokeMethod(this, [this, id, result] { answer_(id, result); }, Qt::QueuedConnection);
    });
}

// Re-keys the vault from the old group to the new one. Answers true when the vault is adopted and
// the new key saved, "wrong" when the passcode does not match `check`, and false on other
// failures. Sync stays stopped afterwards; a new `start` is needed to resume it.
void DataPlane::adopt(std::uint64_t id, const json& payload) {
    const std::string old_group = text_arg(payload, "oldGroupId");
    const std::string new_group = text_arg(payload, "newGroupId");
    const std::uint64_t epoch = u64_arg(payload, "epoch");
    const std::string passcode = text_arg(payload, "passcode");
    const std::string check = text_arg(payload, "check");

    std::optional<StoredGroupKey> old_key = identity_.load_group_key(old_group);
    if (!old_key) {
        log_shell(Level::Error, "the skiv group key is unavailable");
        answer_(id, false);
        return;
    }
    auto new_master = skiv_master_key(passcode, new_group, epoch);
    auto derived_check = skiv_passcode_check(passcode);
    if (!new_master || !derived_check) {
        log_shell(Level::Error, "adopt the skiv group key: " +
                                    (!new_master ? describe(new_master.error()) : describe(derived_check.error())));
        queue_.sync([this] { adopting_ = false; });
        answer_(id, false);
        return;
    }
    // Compared before sync is stopped, so a mistyped passcode leaves the running session
    // undisturbed.
    if (*derived_check != check) {
        answer_(id, "wrong");
        return;
    }
    // Flag and stop form one queue task, so no start can slip in between. Waiting for it also lets
    // starts queued earlier finish and be stopped, which means sync is down before the pool
    // touches the vault.
    queue_.sync([this] {
        adopting_ = true;
        skiv_sync_stop();
    });
    ensure_root();
    const std::string root = local_path(root_);
    pool_.start([this, id, root, old_group, new_group, epoch, old_master = old_key->master,
                                          master = *new_master] {
        auto adopted = skiv_adopt(root, old_group, new_group, epoch, old_master, master);
        std::string failure = adopted ? std::string() : describe(adopted.error());
        const bool ok = adopted.has_value();
        // Key storage and the answer go back to the object's thread; the pool thread only does the
        // vault work and carries plain copies.
        QMetaObject::invokeMethod(
            this,
            [this, id, ok, failure, old_group, new_group, epoch, master] {
                if (!ok) {
                    log_shell(Level::Error, "adopt the skiv group key: " + failure);
                    queue_.sync([this] { adopting_ = false; });
                    answer_(id, false);
                    return;
                }
                const bool saved = identity_.save_group_key(new_group, epoch, master);
                // The old key is forgotten only after the new one is saved, so a failed save never
                // leaves neither. When just the epoch changes the group id is the same, and
                // forgetting it would remove the key saved a moment ago.
                if (saved && new_group != old_group) (void)identity_.forget_group_key(old_group);
                // Cleared before the answer goes out, so a `start` made in response to it is not
                // refused.
                queue_.sync([this] { adopting_ = false; });
                answer_(id, saved);
            },
            Qt::QueuedConnection);
    });
}

// Runs `then` at once when sync is up, else polls. It also runs `then` after the last attempt, so
// the action still gets an answer: the core call that follows succeeds or reports its own error.
void DataPlane::when_ready(std::function<void()> then, int attempt) {
    if (skiv_sync_info().has_value() || attempt >= kReadyAttempts) {
        then();
        return;
    }
    QTimer::singleShot(kReadyPauseMs, this, [this, then = std::move(then), attempt] { when_ready(then, attempt + 1); });
}

// `work` runs on a pool thread, so it should capture values and leave the object's members and
// widgets alone; its result becomes the answer to `id`.
void DataPlane::in_background(std::uint64_t id, std::function<json()> work) {
    pool_.start([this, id, work = std::move(work)] {
        json value = work();
        QMetaObject::invokeMethod(this, [this, id, value] { answer_(id, value); }, Qt::QueuedConnection);
    });
}

// The file panel: application-modal; `done` gets the chosen paths, empty when cancelled.
//
// One panel is kept between uses and hidden after each, not destroyed: destroying a panel writes
// its state to the user's Qt settings file and flushes that file on the main thread, where the
// flush waits behind whatever the disk is writing, which right after an answer is the import or
// download the answer starts. A panel asked for while the kept one is open is a panel of its own,
// destroyed when it closes. Each use starts afresh: in the home folder, with only the suggested
// name typed.
void DataPlane::show_panel(QFileDialog::AcceptMode mode, QFileDialog::FileMode file_mode, const QString& button,
                           const QString& suggested, std::function<void(QStringList)> done) {
    QWidget* window = QApplication::activeWindow();
    // Not the kept panel when it is open, nor when the window it would belong to is its own
    // (a panel opened over it that is still open).
    const auto holds = [](const QWidget* ancestor, const QWidget* widget) {
        // The walk starts at the widget itself, so a panel that is the active window counts as
        // holding it.
        for (; widget; widget = widget->parentWidget())
            if (widget == ancestor) return true;
        return false;
    };
    // True on the first use as well, when `panel_` is still null: the panel created below then
    // becomes the kept one.
    const bool kept = !panel_in_use_ && !(panel_ && holds(panel_, window));
    QFileDialog* panel = kept ? panel_.data() : nullptr;
    if (!panel) {
        panel = new QFileDialog(window);
        panel->setObjectName("skiv-file-panel");
        panel->setWindowModality(Qt::ApplicationModal);
        if (!native_dialogs_) panel->setOption(QFileDialog::DontUseNativeDialog);
        if (kept) panel_ = panel;
        else panel->setAttribute(Qt::WA_DeleteOnClose);
    } else if (panel->parentWidget() != window) {
        // The flags are passed along because reparenting without them would clear the window flags
        // and turn the dialog into an embedded child.
        panel->setParent(window, panel->windowFlags());
    }
    if (kept) panel_in_use_ = true;
    panel->setAcceptMode(mode);
    panel->setFileMode(file_mode);
    panel->setLabelText(QFileDialog::Accept, button);
    panel->setDirectory(QDir::homePath());  // not the process's working directory
    if (auto* name = panel->findChild<QLineEdit*>("fileNameEdit")) name->clear();  // Qt's own panel
    if (!suggested.isEmpty()) panel->selectFile(suggested);
    // Answers once: when the panel ends either way, or as cancelled when it goes without ending
    // (its window was dropped), on a turn of its own.
    struct Use {
        // Shared by the two handlers below, so whichever signal comes first settles the use and
        // the other finds it answered.
        bool answered = false;
        std::function<void(QStringList)> done;
        QMetaObject::Connection finished, destroyed;
    };
    auto use = std::make_shared<Use>();
    use->done = std::move(done);
    // Releases the kept panel before `done` runs, so a `done` that asks for another panel can have
    // it again.
    const auto end_use = [this, use, kept] {
        use->answered = true;
        QObject::disconnect(use->finished);
        QObject::disconnect(use->destroyed);
        if (kept) panel_in_use_ = false;
    };
    use->finished = QObject::connect(panel, &QFileDialog::finished, this, [panel, use, end_use](int result) {
        if (use->answered) return;
        end_use();
        use->done(result == QDialog::Accepted ? panel->selectedFiles() : QStringList());
    });
    // The panel is already being torn down here, so it is neither captured nor asked for files,
    // and the answer is queued instead of being given in the middle of the destruction.
    use->destroyed = QObject::connect(panel, &QObject::destroyed, this, [this, use, end_use] {
        if (use->answered) return;
        end_use();
        QMetaObject::invokeMethod(this, [use] { use->done(QStringList()); }, Qt::QueuedConnection);
    });
    // Returns at once; the choice arrives through the signals connected above.
    panel->open();
}

namespace {

std::vector<std::string> paths_of(const QStringList& list) {
    std::vector<std::string> out;
    for (const QString& p : list) out.push_back(local_path(p));
    return out;
}

}  // namespace

// Cancelling answers an empty array and a failed import answers null, so the caller can tell them
// apart; success gives the imported files' records.
void DataPlane::import(std::uint64_t id, const json&) {
    show_panel(QFileDialog::AcceptOpen, QFileDialog::ExistingFiles, "Import", {},
               [this, id](QStringList chosen) {
                   if (chosen.isEmpty()) {
                       answer_(id, json::array());
                       return;
                   }
                   when_ready([this, id, paths = paths_of(chosen)] {
                       in_background(id, [paths] {
                           auto files = skiv_import(paths);
                           if (!files) {
                               log_shell(Level::Error, "import skiv files: " + describe(files.error()));
                               return json(nullptr);
                           }
                           json out = json::array();
                           for (const SkivFile& f : *files) out.push_back(file_object(f));
                           return out;
                       });
                   });
               });
}

// Answers "saved", "failed" or "cancelled". The name is reduced to a single path component first,
// so it cannot steer the panel out of the home folder.
void DataPlane::download(std::uint64_t id, const json& payload) {
    const std::string file_id = text_arg(payload, "id");
    const std::string name = suggested_name(text_arg(payload, "name", "download"));
    show_panel(QFileDialog::AcceptSave, QFileDialog::AnyFile, "Save", qtext(name),
               [this, id, file_id](QStringList chosen) {
                   if (chosen.isEmpty()) {
                       answer_(id, "cancelled");
                       return;
                   }
                   when_ready([this, id, file_id, path = local_path(chosen.front())] {
                       in_background(id, [file_id, path] {
                           auto exported = skiv_export(file_id, path);
                           if (!exported) {
                               log_shell(Level::Error, "download a skiv file: " + describe(exported.error()));
                               return json("failed");
                           }
                           return json("saved");
                       });
                   });
               });
}

void DataPlane::copy(std::uint64_t id, const json& payload) {
    when_ready([this, id, file_id = text_arg(payload, "id")] {
        in_background(id, [file_id] {
            auto copied = skiv_copy(file_id);
            if (!copied) {
                log_shell(Level::Error, "copy a skiv file: " + describe(copied.error()));
                return json(nullptr);
            }
            return file_object(*copied);
        });
    });
}

// Cancelling answers "cancelled", failure null, and success the file's new record.
void DataPlane::replace(std::uint64_t id, const json& payload) {
    const std::string file_id = text_arg(payload, "id");
    show_panel(QFileDialog::AcceptOpen, QFileDialog::ExistingFile, "Replace", {},
               [this, id, file_id](QStringList chosen) {
                   if (chosen.isEmpty()) {
                       answer_(id, "cancelled");
                       return;
                   }
                   when_ready([this, id, file_id, path = local_path(chosen.front())] {
                       in_background(id, [file_id, path] {
                           auto replaced = skiv_replace(file_id, path);
                           if (!replaced) {
                               log_shell(Level::Error, "replace a skiv file: " + describe(replaced.error()));
                               return json(nullptr);
                           }
                           return file_object(*replaced);
                       });
                   });
               });
}

// The target group's key is derived from the passcode, group id and epoch before anything is
// queued, so a wrong passcode is answered without waiting for sync. Only the derived key, not the
// passcode, travels to the background thread.
void DataPlane::move(std::uint64_t id, const json& payload) {
    const std::string file_id = text_arg(payload, "id");
    const std::string target = text_arg(payload, "targetGroupId");
    const std::uint64_t epoch = u64_arg(payload, "targetEpoch");
    const std::string passcode = text_arg(payload, "passcode");
    auto master = skiv_master_key(passcode, target, epoch);
    auto check = skiv_passcode_check(passcode);
    if (!master || !check) {
        log_shell(Level::Error, "move a skiv file: " + (!master ? describe(master.error()) : describe(check.error())));
        answer_(id, false);
        return;
    }
    if (*check != text_arg(payload, "check")) {
        answer_(id, "wrong");
        return;
    }
    when_ready([this, id, file_id, target, epoch, master = *master] {
        in_background(id, [file_id, target, epoch, master] {
            auto moved = skiv_move(target, epoch, master, file_id);
            if (!moved) {
                log_shell(Level::Error, "move a skiv file: " + describe(moved.error()));
                return json(false);
            }
            return json(true);
        });
    });
}

// The ticker keeps its own rhythm and is not restarted by a new watch, so the wait is up to one
// interval: a watch set 1500 ms after a tick is answered about 500 ms later.
void DataPlane::watch(std::uint64_t id) {
    waiting_ = id;  // a second watch replaces the first, which stays unanswered
    if (timer_ == nullptr) {
        timer_ = new QTimer(this);
        timer_->setInterval(kTickMs);
        QObject::connect(timer_, &QTimer::timeout, this, [this] { tick(); });
        timer_->start();
    }
}

void DataPlane::tick() {
    if (!waiting_) return;
    const std::uint64_t id = *waiting_;
    // Emptied before answering, so a watch registered from within the answer is kept for the next
    // tick instead of being wiped.
    waiting_.reset();
    answer_(id, true);
}

void DataPlane::stop_ticker() {
    if (timer_ != nullptr) {
        timer_->stop();
        // Deleted later rather than at once, because a stop can come from an answer given inside
        // this timer's own timeout. With the pointer null, the next watch creates a fresh timer.
        timer_->deleteLater();
        timer_ = nullptr;
    }
    waiting_.reset();
}

}  // namespace skiv::shell
