// The file operations of the self-update: download, signature check, unpacking, locating the
// bundle and its executable, running and starting processes, waiting for a process to end, and
// swapping application bundles on disk. Every failure folds into the answer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

class QNetworkAccessManager;

namespace skiv::shell {

class UpdateFiles final : public QObject {
public:
    using json = nlohmann::json;
    using Answer = std::function<void(std::uint64_t id, const json& value)>;

    // `bundle_path` is the running application bundle (…/Skiv.app), `executable_name` the last
    // component of the running executable ("app" when empty). A download gives up after
    // `transfer_timeout_ms` without progress.
    UpdateFiles(QString bundle_path, QString executable_name, QNetworkAccessManager* network, Answer answer,
                int transfer_timeout_ms = 60'000);

    // Synchronous capabilities.
    json installed_payload() const;
    json binary(const json& payload) const;
    json payload_bundle(const json& payload) const;
    static json bundle_version(const json& payload);
    // The signature check of `verifySignature`; it may run on any thread (the performer runs it
    // on a background task, since the archive is large).
    static json verify(const json& payload);

    // Asynchronous capabilities.
    void download(std::uint64_t id, const json& payload);
    void unzip(std::uint64_t id, const json& payload);
    void run(std::uint64_t id, const json& payload);
    void spawn(std::uint64_t id, const json& payload);
    void wait_for_pid(std::uint64_t id, const json& payload);
    void copy(std::uint64_t id, const json& payload);
    void replace(std::uint64_t id, const json& payload);
    void remove(std::uint64_t id, const json& payload);

private:
    void in_background(std::uint64_t id, std::function<json()> work);

    QString bundle_path_;
    QString executable_name_;
    QNetworkAccessManager* network_;
    Answer answer_;
    int transfer_timeout_ms_;
};

// Unpacks the ZIP archive at `archive` into `destination` (created when missing), keeping
// permissions and symbolic links. Entries whose path or link target would leave `destination`
// (a link also when it leaves through another link of the archive) refuse the whole archive,
// and no link that leaves is kept. True on success.
bool unpack_zip(const std::string& archive, const std::string& destination);

// Starts `binary` with `args`, standard output and error on the null device. The process id,
// or nothing when it could not be started.
std::optional<int> start_process(const std::string& binary, const std::vector<std::string>& args);

// Waits for a started process: its exit code, or the signal number that ended it.
int wait_process(int pid);

}  // namespace skiv::shell
