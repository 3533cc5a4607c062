/*
 * Answers the core's named requests with JSON text. capability() takes one of three paths:
 * verifySignature goes whole to a pool thread, a name run_sync() knows is answered by the return
 * value, and any other request carrying an id is queued for run_async() while "null" is returned
 * at once. Late answers made here reach sink_ with that id, on the thread this object lives on.
 * The constructor builds the helpers in a fixed order, because the data plane needs the identity
 * and the update files need the network manager.
 */
#include "capabilities.hpp"

#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPushButton>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>
#include <QThread>
#include <QThreadPool>
#include <QUrl>
#include <QVBoxLayout>
#include <plist/plist.h>

#include "keys/base64.hpp"
#include "log.hpp"
#include "payload.hpp"

namespace skiv::shell {
namespace {

using json = nlohmann::json;

// Applies to http_request(); fetch_text() takes its limit from the config. Qt restarts the count
// whenever bytes move, so a slow reply that keeps moving may last longer than these 60 seconds.
constexpr int kHttpTimeoutMs = 60'000;

// The size is passed explicitly, so text with an embedded NUL is not cut short.
QString qtext(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
std::string utf8(const QString& s) { return s.toStdString(); }

// Decodes UTF-8 strictly; nullopt when the bytes are not valid UTF-8.
std::optional<std::string> strict_utf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end of the input count as an error; a stateful
    // decoder would keep it and wait for more bytes.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    // decode() returns a lazy object, and the conversion to QString is what runs the decoder.
    // hasError() means something only after this line.
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) return std::nullopt;
    // The original bytes are returned, not the decoded text, so nothing is normalised on the way:
    // a leading byte order mark, for one, is kept.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// A URL the network layer can use: well formed and absolute.
std::optional<QUrl> parse_url(const std::string& text) {
    // StrictMode rejects malformed text instead of repairing it. Text without a scheme, such as
    // "images/a.png", parses but counts as relative and is refused below.
    QUrl url(qtext(text), QUrl::StrictMode);
    if (text.empty() || !url.isValid() || url.isRelative()) return std::nullopt;
    return url;
}

// run_sync() touches the settings, the clipboard and the helpers without locks, so a call from
// another thread ends the process instead of racing with the main one.
void require_main_thread() {
    if (QThread::currentThread() != QCoreApplication::instance()->thread()) {
        log_shell(Level::Error, "a capability was requested off the main thread");
        std::abort();
    }
}

// The window a prompt is shown on: the active window, else the first window of the app.
QWidget* prompt_window() {
    // A dialog from prompt_text() can be the active window but does not carry this property; an
    // unset property reads as false, so the search moves on to the app's windows.
    if (QWidget* active = QApplication::activeWindow(); active && active->property("skivWindow").toBool()) {
        return active;
    }
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->property("skivWindow").toBool()) return w;
    }
    return nullptr;
}

}  // namespace

// dump() throws on a string that is not valid UTF-8. Such a value becomes "null", so the core
// still receives an answer that parses.
std::string encode_answer(const json& value) {
    try {
        return value.dump();
    } catch (const json::exception&) {
        return "null";
    }
}

// nullopt means that the file could not be opened or does not hold a dictionary. A dictionary that
// lacks a key, or holds something other than a string under it, still gives a BundleInfo, with
// that field empty.
std::optional<BundleInfo> read_bundle_plist(const QString& info_plist) {
    QFile file(info_plist);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = file.readAll();
    plist_t root = nullptr;
    // A parse failure is seen by root staying null, which is why it is initialised above and
    // tested below.
    plist_from_memory(data.constData(), static_cast<uint32_t>(data.size()), &root);
    if (root == nullptr) return std::nullopt;
    if (plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return std::nullopt;
    }
    auto read = [&](const char* key) {
        std::string out;
        // The item is borrowed from root and must not be freed on its own, so root has to outlive
        // every call of this lambda.
        plist_t item = plist_dict_get_item(root, key);
        if (item != nullptr && plist_get_node_type(item) == PLIST_STRING) {
            char* value = nullptr;
            // This hands out a newly allocated copy that the caller must free, so it is copied
            // into out and released here.
            plist_get_string_val(item, &value);
            if (value != nullptr) {
                out = value;
                std::free(value);
            }
        }
        return out;
    };
    BundleInfo info;
    info.short_version = read("CFBundleShortVersionString");
    info.build_version = read("CFBundleVersion");
    info.identifier = read("CFBundleIdentifier");
    plist_free(root);
    return info;
}

// Turns an unreadable plist into empty fields, which the users of the fields replace with their
// own defaults.
BundleInfo read_bundle_info(const QString& info_plist) { return read_bundle_plist(info_plist).value_or(BundleInfo{}); }

// Needs the application object to exist, since the executable's path and the arguments are read
// from it.
ShellConfig application_config() {
    ShellConfig config;
    config.info_plist = QCoreApplication::applicationDirPath() + "/../Info.plist";
    BundleInfo bundle = read_bundle_info(config.info_plist);
    // The same fallback as in the cacheDir answer. The constructor falls back to
    // SKIV_DEFAULT_BUNDLE_ID instead when it names the keychain and the data directory.
    const QString id = bundle.identifier.empty() ? QStringLiteral("unknown-bundle") : qtext(bundle.identifier);
    config.settings_path =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + "/" + id + ".conf";
    config.cache_root = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    config.arguments = QCoreApplication::arguments();
    config.data_root = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    // Goes two levels up from the executable's directory: "/opt/App/Contents/bin" gives
    // "/opt/App". cleanPath() works on the text alone and does not resolve symbolic links.
    config.bundle_path = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../..");
    config.executable_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    return config;
}

// The plist path is read from the member config_, because the parameter has been moved from by
// then. This relies on config_ being declared before bundle_ in the class.
Capabilities::Capabilities(ShellConfig config, AnswerSink sink, std::shared_ptr<Keychain> keychain)
    : config_(std::move(config)), bundle_(read_bundle_info(config_.info_plist)), sink_(std::move(sink)) {
    bundle_id_ = bundle_.identifier.empty() ? std::string(SKIV_DEFAULT_BUNDLE_ID) : bundle_.identifier;
    if (!keychain) {
        // With data root "/d" and id "a.b" the keychain path is "/d/a.b.keychain", next to the
        // data plane's directory "/d/a.b".
        keychain = application_keychain(bundle_id_, utf8(config_.data_root) + "/" + bundle_id_ + ".keychain");
    }
    identity_ = std::make_unique<Identity>(std::move(keychain));
    // Without a sink from the caller, answers go back into the core, and the lines it returns for
    // each one are logged.
    if (!sink_) {
        sink_ = [](std::uint64_t id, const std::string& answer) {
            for (const std::string& line : skiv::capability_event(id, answer)) log_core(line);
        };
    }
    // The settings file holds the group record: created private (0600) before the first write,
    // whose atomic replacement keeps those permissions.
    if (!QFileInfo::exists(config_.settings_path)) {
        QDir().mkpath(QFileInfo(config_.settings_path).absolutePath());
        QFile created(config_.settings_path);
        // NewOnly fails if the file has appeared since the check above, so existing settings are
        // never truncated here.
        if (created.open(QIODevice::WriteOnly | QIODevice::NewOnly)) created.close();
    }
    // Runs for an existing file too, so one left with wider permissions is narrowed before
    // QSettings opens it.
    QFile::setPermissions(config_.settings_path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    settings_ = std::make_unique<QSettings>(config_.settings_path, QSettings::IniFormat);
    // Owned through the Qt parent, so it is deleted in the QObject base destructor, after the
    // members. update_files_, which is given this pointer, is therefore gone first.
    network_ = new QNetworkAccessManager(this);
    // Must come after identity_ is set, since it is dereferenced here. Answers from the data plane
    // take the same route as the others, through answer().
    data_plane_ = std::make_unique<DataPlane>(
        *identity_, config_.data_root + "/" + qtext(bundle_id_),
        [this](std::uint64_t id, const json& value) { answer(id, value); }, config_.native_dialogs);
    update_files_ = std::make_unique<UpdateFiles>(config_.bundle_path, config_.executable_name, network_,
                                                  [this](std::uint64_t id, const json& value) { answer(id, value); },
                                                  config_.transfer_timeout_ms);
}

Capabilities::~Capabilities() = default;

std::string Capabilities::capability(const std::string& name, const std::string& payload_text) {
    require_main_thread();
    // A signature check carries a whole release archive as text: even reading its envelope
    // takes long enough to freeze the window, so all of it happens on a background task.
    if (name == "verifySignature") {
        verify_in_background(payload_text);
        return "null";
    }
    json payload = read_payload(payload_text);

    // Synchronous names are tried first and get the payload as it came, so a name known there is
    // answered directly even if the payload carries an id.
    bool known = false;
    json value = run_sync(name, payload, known);
    if (known) return encode_answer(value);

    // The id is what ties a late answer to its request. A request without one cannot be answered
    // later, so it falls through to the warning.
    if (std::optional<std::uint64_t> envelope = envelope_id(payload)) {
        const std::uint64_t id = *envelope;
        json inner = envelope_payload(payload);
        if (log_enabled(Level::Debug)) log_shell(Level::Debug, "async capability " + name + " " + std::to_string(id));
        // Runs as its own main-loop task, after this callback has returned to the core.
        QMetaObject::invokeMethod(
            this, [this, name, id, inner = std::move(inner)] { run_async(name, id, inner); }, Qt::QueuedConnection);
        return "null";
    }

    log_shell(Level::Warn, "unknown capability " + name);
    return "null";
}

// known starts as true and only the last lines clear it, so every earlier return counts as the
// answer, even a null one. A new synchronous name must be handled above those lines. The debug
// line is written before the name is matched, so asynchronous names show up in it as well.
json Capabilities::run_sync(const std::string& name, const json& payload, bool& known) {
    known = true;
    if (log_enabled(Level::Debug)) log_shell(Level::Debug, "capability " + name);  // never the payload
    if (name == "desktopAppVersion") {
        const std::string short_version = bundle_.short_version.empty() ? "0.0.0" : bundle_.short_version;
        const std::string build = bundle_.build_version.empty() ? "0" : bundle_.build_version;
        return short_version + "." + build;
    }
    if (name == "keyValueGet") {
        const std::string key = text_arg(payload, "key");
        if (key.empty()) return nullptr;  // the store holds nothing under the empty key
        const QVariant stored = settings_->value(qtext(key));
        if (!stored.isValid()) return nullptr;
        return utf8(stored.toString());
    }
    if (name == "keyValueSet") {
        const QString key = qtext(text_arg(payload, "key"));
        if (key.isEmpty()) return nullptr;
        auto value = payload.find("value");
        // A value that is missing or not a string removes the key, so setting null is how the
        // script deletes an entry.
        if (value != payload.end() && value->is_string()) settings_->setValue(key, qtext(value->get<std::string>()));
        else settings_->remove(key);
        // Writes the change out now instead of leaving it to a later turn of the event loop, so it
        // does not depend on how the process ends.
        settings_->sync();
        return nullptr;
    }
    // The exit is queued, so this call returns its answer to the core before the main loop is
    // left.
    if (name == "quit") {
        // exit(), not quit(): quit() first closes every window, and each close would reach the
        // script as a user's "close".
        QMetaObject::invokeMethod(QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        return nullptr;
    }
    if (name == "bootArguments") {
        json args = json::array();
        // Starts at 1 because the first argument is the program itself.
        for (qsizetype i = 1; i < config_.arguments.size(); ++i) args.push_back(utf8(config_.arguments[i]));
        return args;
    }
    if (name == "processId") return static_cast<std::int64_t>(::getpid());
    if (name == "unixTime") {
        return static_cast<std::int64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    }
    if (name == "skivDeviceKey") return identity_->device_key_answer();
    if (name == "skivSign") return identity_->sign_answer(text_arg(payload, "message"));
    if (name == "skivGroupKey") {
        return identity_->group_key_answer(text_arg(payload, "passcode"), text_arg(payload, "groupId"),
                                           u64_arg(payload, "epoch", 1));
    }
    if (name == "skivCheck") return Identity::check_answer(text_arg(payload, "passcode"));
    if (name == "skivVerify") {
        return Identity::verify_answer(text_arg(payload, "message"), text_arg(payload, "signature"),
                                       text_arg(payload, "authority"));
    }
    if (name == "skivForgetGroup") {
        const int status = identity_->forget_group_key(text_arg(payload, "groupId"));
        // A key that was not there counts as forgotten, so repeating the request still succeeds.
        // On any other status the answer is false and the data plane keeps running; it is stopped
        // only once the key is gone.
        if (status != 0 && status != kKeychainNotFound) return false;
        data_plane_->stop();
        return true;
    }
    if (name == "skivStop") return data_plane_->stop();
    if (name == "skivEndpoint") return data_plane_->endpoint();
    if (name == "skivFiles") return data_plane_->files(payload);
    if (name == "skivRename") return data_plane_->rename(payload);
    if (name == "skivDelete") return data_plane_->remove(payload);
    if (name == "skivPeers") return data_plane_->peers(payload);
    if (name == "desktopUpdateInstalledPayload") return update_files_->installed_payload();
    if (name == "desktopUpdateBinary") return update_files_->binary(payload);
    if (name == "desktopUpdatePayload") return update_files_->payload_bundle(payload);
    if (name == "desktopUpdateBundleVersion") return UpdateFiles::bundle_version(payload);
    if (name == "clipboardSet") {
        QClipboard* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr) return false;
        const QString text = qtext(text_arg(payload, "text"));
        clipboard->clear();
        clipboard->setText(text);
        // setText() reports nothing, so the text is read back to learn whether the clipboard took
        // it. Empty text compares equal after the clear and gives true.
        return clipboard->text() == text;
    }
    known = false;
    return nullptr;
}

// Runs on the main loop, so a branch with long work has to move it elsewhere, as
// read_file_base64() does. Each branch hands on the id or answers it; the last one answers null so
// that the core does not wait on an unknown name.
void Capabilities::run_async(const std::string& name, std::uint64_t id, const json& payload) {
    if (name == "skivStart") {
        data_plane_->start(id, payload);
    } else if (name == "skivAdopt") {
        data_plane_->adopt(id, payload);
    } else if (name == "skivImport") {
        data_plane_->import(id, payload);
    } else if (name == "skivDownload") {
        data_plane_->download(id, payload);
    } else if (name == "skivCopy") {
        data_plane_->copy(id, payload);
    } else if (name == "skivReplace") {
        data_plane_->replace(id, payload);
    } else if (name == "skivMove") {
        data_plane_->move(id, payload);
    } else if (name == "skivWatch") {
        data_plane_->watch(id);
    } else if (name == "desktopUpdateDownload") {
        update_files_->download(id, payload);
    } else if (name == "desktopUpdateUnzip") {
        update_files_->unzip(id, payload);
    } else if (name == "desktopUpdateRemove") {
        update_files_->remove(id, payload);
    } else if (name == "desktopUpdateCopy") {
        update_files_->copy(id, payload);
    } else if (name == "desktopUpdateReplace") {
        update_files_->replace(id, payload);
    } else if (name == "desktopUpdateSpawn") {
        update_files_->spawn(id, payload);
    } else if (name == "desktopUpdateRun") {
        update_files_->run(id, payload);
    } else if (name == "desktopUpdateWaitForPid") {
        update_files_->wait_for_pid(id, payload);
    } else if (name == "cacheDir") {
        const std::string bundle_id = bundle_.identifier.empty() ? "unknown-bundle" : bundle_.identifier;  // as the bundle reports it
        answer(id, utf8(config_.cache_root) + "/" + bundle_id);
    } else if (name == "readFileBase64") {
        read_file_base64(id, payload);
    } else if (name == "fetchText") {
        fetch_text(id, payload);
    } else if (name == "httpRequest") {
        http_request(id, payload);
    } else if (name == "promptText") {
        prompt_text(id, payload);
    } else {
        log_shell(Level::Warn, "unknown async capability " + name);
        answer(id, nullptr);
    }
}

// Encodes on the calling thread. read_file_base64() calls sink_ itself because its text was
// already encoded on the pool thread.
void Capabilities::answer(std::uint64_t id, const json& value) { sink_(id, encode_answer(value)); }

// A release archive is tens of megabytes: it is read, encoded and its answer text made on a
// background task, and only the finished text hops back to the main thread.
void Capabilities::read_file_base64(std::uint64_t id, const json& payload) {
    // The path is taken out of the payload before the task starts, since the payload is a
    // reference that may not outlive this call.
    QThreadPool::globalInstance()->start([this, id, path = qtext(text_arg(payload, "path"))] {
        json value = nullptr;
        QFile file(path);
        if (!path.isEmpty() && file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            // readAll() returns whatever it got even when reading fails, so the error state
            // decides. An empty file is answered with an empty string, a failed read with null.
            if (file.error() == QFileDevice::NoError) {
                value = keys::base64_encode(std::span<const std::uint8_t>(
                    reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
            }
        }
        std::string text = encode_answer(value);
        QMetaObject::invokeMethod(this, [this, id, text = std::move(text)] { sink_(id, text); }, Qt::QueuedConnection);
    });
}

void Capabilities::verify_in_background(const std::string& envelope_text) {
    // The text is copied into the task because the argument is a reference into the caller's
    // request; mutable lets the task release that copy.
    QThreadPool::globalInstance()->start([this, text = envelope_text]() mutable {
        json envelope = read_payload(text);
        // Swapping with an empty string frees the buffer, which clear() need not do, so the raw
        // text and the parsed envelope are not both held during the check.
        std::string().swap(text);
        const std::optional<std::uint64_t> id = envelope_id(envelope);
        // The false for a missing id is only a filler: the queued step below logs a warning in
        // that case and sends no answer.
        const json value = id ? UpdateFiles::verify(envelope_payload(envelope)) : json(false);
        QMetaObject::invokeMethod(
            this,
            [this, id, value] {
                if (!id) {
                    log_shell(Level::Warn, "unknown capability verifySignature");
                    return;
                }
                if (log_enabled(Level::Debug)) log_shell(Level::Debug, "async capability verifySignature " + std::to_string(*id));
                answer(*id, value);
            },
            Qt::QueuedConnection);
    });
}

// Answers the body only for status 200 with valid UTF-8, and null for everything else. The script
// cannot tell a 404 from a timeout here; http_request() gives it the status.
void Capabilities::fetch_text(std::uint64_t id, const json& payload) {
    const std::string url_text = text_arg(payload, "url");
    std::optional<QUrl> url = parse_url(url_text);
    if (!url) {
        answer(id, nullptr);
        return;
    }
    log_shell(Level::Debug, "fetch " + url_text);
    QNetworkRequest request(*url);
    request.setTransferTimeout(config_.transfer_timeout_ms);
    QNetworkReply* reply = network_->get(request);
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, id, url_text] {
        // deleteLater() rather than delete, because the reply is still emitting the signal that
        // runs this handler; it stays usable until the handler returns.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A transport error, including a server that stalls in the middle of the body.
        const bool transport_error = reply->error() != QNetworkReply::NoError &&
                                     (!status.isValid() || reply->error() < QNetworkReply::ContentAccessDenied);
        // Qt also reports HTTP error statuses as reply errors, numbered from ContentAccessDenied
        // (201) up, while network and proxy failures lie below. A 404 is error 203, so it passes
        // here and becomes null at the status check further down. A timeout after the headers is
        // error 5 and stops here although a status is present.
        if (!status.isValid() || transport_error) {
            if (reply->error() != QNetworkReply::NoError) {
                log_shell(Level::Error, "fetch of " + url_text + " failed: " + utf8(reply->errorString()));
            }
            answer(id, nullptr);
            return;
        }
        log_shell(Level::Debug, "fetch " + url_text + " answered " + std::to_string(status.toInt()));
        std::optional<std::string> body = strict_utf8(reply->readAll());
        if (status.toInt() == 200 && body) answer(id, *body);
        else answer(id, nullptr);
    });
}

// Any HTTP status is an answer, so a 404 with the body "gone" gives {"status":404,"body":"gone"}.
// Null is left for an unusable URL or a request that got no status.
void Capabilities::http_request(std::uint64_t id, const json& payload) {
    const std::string method = text_arg(payload, "method", "GET");
    const std::string url_text = text_arg(payload, "url");
    const std::string body = text_arg(payload, "body");
    std::optional<QUrl> url = parse_url(url_text);
    if (!url) {
        log_shell(Level::Error, "the request url is not valid: " + url_text);
        answer(id, nullptr);
        return;
    }
    QNetworkRequest request(*url);
    request.setTransferTimeout(kHttpTimeoutMs);
    for (const auto& [name, value] : headers_arg(payload, "headers")) {
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    log_shell(Level::Debug, "http " + method + " " + url_text);
    // An empty body sends no bytes; methods other than GET and HEAD still announce the empty
    // length so that the server does not wait for a body.
    const QByteArray verb = QByteArray::fromStdString(method);
    // The comparison is case-sensitive: "get" without a body takes the second form and sends an
    // empty one.
    QNetworkReply* reply = body.empty() && (verb == "GET" || verb == "HEAD")
                               ? network_->sendCustomRequest(request, verb)
                               : network_->sendCustomRequest(request, verb, QByteArray::fromStdString(body));
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, id, url_text] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            if (reply->error() != QNetworkReply::NoError) {
                log_shell(Level::Error, "the request to " + url_text + " failed: " + utf8(reply->errorString()));
            }
            answer(id, nullptr);
            return;
        }
        log_shell(Level::Debug, "http " + url_text + " answered " + std::to_string(status.toInt()));
        std::optional<std::string> text = strict_utf8(reply->readAll());
        // A body that is not valid UTF-8 is answered as an empty string, with its status kept.
        answer(id, json{{"status", status.toInt()}, {"body", text.value_or("")}});
    });
}

// Returns as soon as the dialog is shown, and the answer comes from its signals. With no window to
// attach to, the answer is null at once.
void Capabilities::prompt_text(std::uint64_t id, const json& payload) {
    QWidget* window = prompt_window();
    if (window == nullptr) {
        answer(id, nullptr);
        return;
    }
    // As a child of the window, the dialog is destroyed along with it; the destroyed handler below
    // covers that case.
    auto* dialog = new QDialog(window);
    dialog->setObjectName("skiv-prompt");
    dialog->setWindowModality(Qt::WindowModal);
    // The dialog deletes itself once closed, and that deletion is deferred, so the field can still
    // be read in the finished handler.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(qtext(text_arg(payload, "title")));

    auto* layout = new QVBoxLayout(dialog);
    auto* title = new QLabel(qtext(text_arg(payload, "title")), dialog);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    auto* message = new QLabel(qtext(text_arg(payload, "message")), dialog);
    message->setWordWrap(true);
    layout->addWidget(message);

    auto* field = new QLineEdit(dialog);
    field->setObjectName("skiv-prompt-field");
    field->setFixedSize(280, 24);
    field->setPlaceholderText(qtext(text_arg(payload, "placeholder")));
    if (bool_arg(payload, "secure")) field->setEchoMode(QLineEdit::Password);
    layout->addWidget(field);

    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* go = buttons->addButton("Continue", QDialogButtonBox::AcceptRole);
    buttons->addButton("Cancel", QDialogButtonBox::RejectRole);
    // Makes Enter in the text field act as Continue.
    go->setDefault(true);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);

    // Answers once, when the dialog ends either way, or with no value when the dialog goes
    // without ending (its window was dropped); the entered text never reaches a log.
    auto answered = std::make_shared<bool>(false);
    // Accepting an empty field answers an empty string, while cancelling answers null, so the two
    // stay distinct. The flag is shared with the handler below, since closing the dialog later
    // destroys it and fires that one too.
    QObject::connect(dialog, &QDialog::finished, this, [this, id, field, answered](int result) {
        if (*answered) return;
        *answered = true;
        if (result == QDialog::Accepted) answer(id, utf8(field->text()));
        else answer(id, nullptr);
    });
    // Uses only the id and the flag, because the dialog and its field are already being torn down
    // when this signal arrives.
    QObject::connect(dialog, &QObject::destroyed, this, [this, id, answered] {
        if (*answered) return;
        *answered = true;
        // On a turn of its own: the dialog goes while the renderer applies a batch.
        QMetaObject::invokeMethod(this, [this, id] { answer(id, nullptr); }, Qt::QueuedConnection);
    });
    field->setFocus();
    // open() returns at once, unlike exec(), which would run a nested event loop inside this call.
    dialog->open();
}

}  // namespace skiv::shell
