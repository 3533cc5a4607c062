#include "update_files.hpp"

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMetaObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QThreadPool>
#include <QUrl>

#include "capabilities.hpp"
#include "log.hpp"
#include "payload.hpp"
#include "skiv/skiv.hpp"

extern char** environ;

namespace skiv::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr int kPidPollMs = 50;

QString qtext(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// An array of text under `key`; any element of another type makes it absent as a whole.
std::vector<std::string> args_arg(const json& payload, const char* key) {
    std::vector<std::string> out;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_array()) return out;
    for (const json& element : *it) {
        if (!element.is_string()) return {};
        out.push_back(element.get<std::string>());
    }
    return out;
}

// Whether `path`, made lexically normal, stays inside `root` (both absolute and normal).
bool inside(const fs::path& root, const fs::path& path) {
    const fs::path normal = path.lexically_normal();
    auto r = root.begin();
    auto p = normal.begin();
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == normal.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

// --- unpacking -------------------------------------------------------------------------------

bool unpack_zip(const std::string& archive_path, const std::string& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    // Entries are written at absolute paths under the resolved destination, so that the
    // symbolic-link guard below only ever meets links that the archive itself made.
    const fs::path root = fs::canonical(destination, ec);
    if (ec) return false;

    struct archive* in = archive_read_new();
    archive_read_support_format_zip(in);
    struct archive* out = archive_write_disk_new();
    archive_write_disk_set_options(
        out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    bool ok = archive_read_open_filename(in, archive_path.c_str(), 64 * 1024) == ARCHIVE_OK;
    while (ok) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            ok = false;
            break;
        }
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr || name[0] == '/') {
            ok = false;
            break;
        }
        const fs::path target = root / fs::path(name);
        if (!inside(root, target)) {
            ok = false;
            break;
        }
        // A symbolic link may point only within the destination.
        if (const char* link = archive_entry_symlink(entry)) {
            const fs::path link_target = fs::path(link);
            if (link_target.is_absolute() || !inside(root, target.parent_path() / link_target)) {
                ok = false;
                break;
            }
        }
        if (const char* hard = archive_entry_hardlink(entry)) {
            const fs::path hard_target = root / fs::path(hard);
            if (hard[0] == '/' || !inside(root, hard_target)) {
                ok = false;
                break;
            }
            archive_entry_set_hardlink(entry, hard_target.c_str());
        }
        archive_entry_set_pathname(entry, target.c_str());
        if (archive_write_header(out, entry) != ARCHIVE_OK) {
            ok = false;
            break;
        }
        if (archive_entry_size(entry) > 0) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int rb;
            while ((rb = archive_read_data_block(in, &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) {
                    rb = ARCHIVE_FATAL;
                    break;
                }
            }
            if (rb != ARCHIVE_EOF) {
                ok = false;
                break;
            }
        }
        if (archive_write_finish_entry(out) != ARCHIVE_OK) ok = false;
    }
    if (archive_write_close(out) != ARCHIVE_OK) ok = false;
    archive_write_free(out);
    archive_read_free(in);
    return ok;
}

// --- processes -------------------------------------------------------------------------------

std::optional<int> start_process(const std::string& binary, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return static_cast<int>(pid);
}

int wait_process(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return -1;
}

// --- capabilities ----------------------------------------------------------------------------

UpdateFiles::UpdateFiles(QString bundle_path, QString executable_name, QNetworkAccessManager* network, Answer answer)
    : bundle_path_(std::move(bundle_path)),
      executable_name_(executable_name.isEmpty() ? QStringLiteral("app") : std::move(executable_name)),
      network_(network),
      answer_(std::move(answer)) {}

json UpdateFiles::installed_payload() const { return bundle_path_.toStdString(); }

json UpdateFiles::binary(const json& payload) const {
    return text_arg(payload, "bundle") + "/Contents/MacOS/" + executable_name_.toStdString();
}

json UpdateFiles::payload_bundle(const json& payload) const {
    return text_arg(payload, "unpacked") + "/" + executable_name_.toStdString() + ".app";
}

json UpdateFiles::bundle_version(const json& payload) {
    std::optional<BundleInfo> info = read_bundle_plist(qtext(text_arg(payload, "bundle") + "/Contents/Info.plist"));
    if (!info) return nullptr;
    return (info->short_version.empty() ? "0.0.0" : info->short_version) + "." +
           (info->build_version.empty() ? "0" : info->build_version);
}

void UpdateFiles::in_background(std::uint64_t id, std::function<json()> work) {
    QThreadPool::globalInstance()->start([this, id, work = std::move(work)] {
        json value = work();
        QMetaObject::invokeMethod(this, [this, id, value] { answer_(id, value); }, Qt::QueuedConnection);
    });
}

void UpdateFiles::download(std::uint64_t id, const json& payload) {
    const std::string url_text = text_arg(payload, "url");
    const std::string path = text_arg(payload, "path");
    QUrl url(qtext(url_text), QUrl::StrictMode);
    if (url_text.empty() || !url.isValid() || url.isRelative()) {
        answer_(id, false);
        return;
    }
    log_shell(Level::Debug, "download " + url_text + " to " + path);
    auto temp = std::make_shared<QTemporaryFile>();
    if (!temp->open()) {
        log_shell(Level::Error, "download of " + url_text + " failed: " + temp->errorString().toStdString());
        answer_(id, false);
        return;
    }
    QNetworkRequest request(url);
    QNetworkReply* reply = network_->get(request);
    // The archive streams to a temporary file, never whole into memory.
    QObject::connect(reply, &QNetworkReply::readyRead, this, [reply, temp] { temp->write(reply->readAll()); });
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, temp, id, url_text, path] {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            if (reply->error() != QNetworkReply::NoError) {
                log_shell(Level::Error, "download of " + url_text + " failed: " + reply->errorString().toStdString());
            }
            answer_(id, false);
            return;
        }
        if (status.toInt() != 200) {
            answer_(id, false);
            return;
        }
        temp->write(reply->readAll());
        temp->flush();
        const QString target = qtext(path);
        std::error_code ec;
        fs::create_directories(fs::path(path).parent_path(), ec);
        fs::remove_all(fs::path(path), ec);
        temp->setAutoRemove(false);
        temp->close();
        if (!QFile::rename(temp->fileName(), target)) {
            QFile::remove(temp->fileName());
            log_shell(Level::Error, "download of " + url_text + " failed: the file could not be moved to " + path);
            answer_(id, false);
            return;
        }
        log_shell(Level::Debug, "downloaded " + path);
        answer_(id, true);
    });
}

void UpdateFiles::verify(std::uint64_t id, const json& payload) {
    auto verified = verify_update_signature(text_arg(payload, "contentsBase64"), text_arg(payload, "signatureBase64"));
    answer_(id, verified ? json(*verified) : json(false));
}

void UpdateFiles::unzip(std::uint64_t id, const json& payload) {
    in_background(id, [archive = text_arg(payload, "archive"), destination = text_arg(payload, "destination")] {
        return json(unpack_zip(archive, destination));
    });
}

void UpdateFiles::run(std::uint64_t id, const json& payload) {
    in_background(id, [binary = text_arg(payload, "binary"), args = args_arg(payload, "args")] {
        std::optional<int> pid = start_process(binary, args);
        return json(pid ? wait_process(*pid) : -1);
    });
}

void UpdateFiles::spawn(std::uint64_t id, const json& payload) {
    std::optional<int> pid = start_process(text_arg(payload, "binary"), args_arg(payload, "args"));
    if (pid) {
        // Nobody waits for it; a detached reaper keeps it from lingering as a zombie.
        std::thread([pid = *pid] { (void)wait_process(pid); }).detach();
    }
    answer_(id, pid.has_value());
}

void UpdateFiles::wait_for_pid(std::uint64_t id, const json& payload) {
    std::int64_t pid = 0;
    if (auto it = payload.find("pid"); it != payload.end() && it->is_number_integer()) {
        const std::int64_t value = it->get<std::int64_t>();
        if (value >= INT32_MIN && value <= INT32_MAX) pid = value;
    }
    in_background(id, [pid] {
        if (pid <= 0) return json(false);
        for (;;) {
            if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(kPidPollMs));
                continue;
            }
            return json(errno == ESRCH);
        }
    });
}

void UpdateFiles::copy(std::uint64_t id, const json& payload) {
    const fs::path from = text_arg(payload, "from");
    const fs::path to = text_arg(payload, "to");
    std::error_code ec;
    fs::remove_all(to, ec);
    ec.clear();
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    answer_(id, !ec && fs::exists(fs::symlink_status(to)));
}

void UpdateFiles::replace(std::uint64_t id, const json& payload) {
    const fs::path replacement = text_arg(payload, "replacement");
    const fs::path installed = text_arg(payload, "installed");
    fs::path old = installed;
    old += ".old";
    std::error_code ec;
    fs::remove_all(old, ec);
    ec.clear();
    fs::rename(installed, old, ec);
    if (ec) {
        answer_(id, false);
        return;
    }
    fs::rename(replacement, installed, ec);
    if (ec) {
        std::error_code ignored;
        fs::rename(old, installed, ignored);
        answer_(id, false);
        return;
    }
    fs::remove_all(old, ec);
    answer_(id, true);
}

void UpdateFiles::remove(std::uint64_t id, const json& payload) {
    std::error_code ec;
    fs::remove_all(fs::path(text_arg(payload, "path")), ec);
    answer_(id, true);
}

}  // namespace skiv::shell
