// The capability performer: the core's capability callback. Routes a request by name to its
// handler, synchronous names first, then the asynchronous envelope {"id", "payload"}, and turns
// every handler's value into a JSON answer. Asynchronous answers reach the core later, through
// `capability_event` on the main thread, never from inside the callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "data_plane.hpp"
#include "update_files.hpp"
#include "identity.hpp"
#include "keychain.hpp"
#include "skiv/skiv.hpp"

class QNetworkAccessManager;
class QSettings;

namespace skiv::shell {

// Where the platform services keep their state; the application derives it from its bundle and
// the XDG directories, tests point it at temporary places.
struct ShellConfig {
    QString settings_path;  // the key-value store's file
    QString cache_root;     // the user's cache directory; the app's own is <cache_root>/<bundle id>
    QString info_plist;     // the running bundle's Info.plist
    QStringList arguments;  // the process arguments, program path first
    QString data_root;      // the user's data directory; the vault root is <data_root>/<bundle id>
    QString bundle_path;    // the running application bundle (…/Skiv.app)
    QString executable_name;  // the last path component of the running executable
    bool native_dialogs = true;  // false: Qt's own file panels (tests drive those)
    // `fetchText` and `desktopUpdateDownload` give up on a server that sends nothing for this
    // long.
    int transfer_timeout_ms = 60'000;
};

// The configuration of the running application bundle (Skiv.app/Contents/MacOS/skiv).
ShellConfig application_config();

// What the running bundle's Info.plist says; missing or non-text entries are empty.
struct BundleInfo {
    std::string short_version;
    std::string build_version;
    std::string identifier;
};
BundleInfo read_bundle_info(const QString& info_plist);
// Nothing when the file is missing, unreadable or not a dictionary.
std::optional<BundleInfo> read_bundle_plist(const QString& info_plist);

class Capabilities final : public QObject, public CapabilityCallback {
public:
    // Hands an asynchronous answer to the core; the default calls skiv::capability_event and
    // writes the lines it returns to the native log.
    using AnswerSink = std::function<void(std::uint64_t id, const std::string& answer)>;

    // `keychain` null: the Secret Service keychain under the bundle identifier.
    explicit Capabilities(ShellConfig config, AnswerSink sink = {}, std::shared_ptr<Keychain> keychain = {});

    // The bundle identifier the app's stores are named after: the running bundle's, else the
    // identifier the application was built with.
    const std::string& bundle_id() const { return bundle_id_; }
    DataPlane& data_plane() { return *data_plane_; }
    ~Capabilities() override;

    std::string capability(const std::string& name, const std::string& payload) override;

private:
    using json = nlohmann::json;

    json run_sync(const std::string& name, const json& payload, bool& known);
    void run_async(const std::string& name, std::uint64_t id, const json& payload);
    void answer(std::uint64_t id, const json& value);

    void read_file_base64(std::uint64_t id, const json& payload);
    // `verifySignature`: reads the envelope, checks and answers away from the main thread.
    void verify_in_background(const std::string& envelope_text);
    void fetch_text(std::uint64_t id, const json& payload);
    void http_request(std::uint64_t id, const json& payload);
    void prompt_text(std::uint64_t id, const json& payload);

    ShellConfig config_;
    BundleInfo bundle_;
    std::string bundle_id_;
    AnswerSink sink_;
    std::unique_ptr<Identity> identity_;
    std::unique_ptr<DataPlane> data_plane_;
    std::unique_ptr<UpdateFiles> update_files_;
    std::unique_ptr<QSettings> settings_;
    QNetworkAccessManager* network_;
};

// JSON text of a handler's value: null stays "null", everything else is serialised; a value
// that cannot be serialised answers "null".
std::string encode_answer(const nlohmann::json& value);

}  // namespace skiv::shell
