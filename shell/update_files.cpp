/*
 * Carries out the disk, network and process steps of an update, taking arguments from a JSON
 * payload. Lookups return their value at once, while the methods that take an id report through
 * answer_. Work that may block for long (unpacking, running a program, waiting for a pid) goes
 * through in_background to the global thread pool, and its answer is posted back to this object's
 * thread. Downloads are driven by network signals instead, and copy, replace and remove do their
 * work on the calling thread. The methods keep no progress between calls, so the order of the
 * steps is up to the caller.
 */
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

// POSIX leaves this declaration to the program; start_process hands it on so that children inherit
// the environment.
extern char** environ;

namespace skiv::shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The end of a process is noticed up to about this long after it happens.
constexpr int kPidPollMs = 50;

// Passes the length along, so a text with a NUL inside is converted whole instead of being cut
// there.
QString qtext(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Whether `path`, made lexically normal, stays inside `root` (both absolute and normal).
bool inside(const fs::path& root, const fs::path& path) {
    // This works on the text alone: "/a/b/../../c" becomes "/c" without a look at the disk.
    // Symbolic links are not followed here, which is why link_stays_inside exists.
    const fs::path normal = path.lexically_normal();
    auto r = root.begin();
    auto p = normal.begin();
    // Whole components are compared, not characters, so "/a/bc" is not inside "/a/b". The root
    // itself counts as inside.
    for (; r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == normal.end() || *p != *r) return false;
    }
    return true;
}

// Whether the symbolic link at `link` points, through every link already on disk, to a place
// inside `root` (a resolved directory). A target that does not exist yet is resolved as far as
// it exists; a loop counts as leaving.
bool link_stays_inside(const fs::path& root, const fs::path& link) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(link, ec);
    // A link that cannot be read counts as leaving, and so does an absolute target, even one that
    // names a place under the root.
    if (ec || target.is_absolute()) return false;
    // A relative target starts from the directory that holds the link, not from the root.
    const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, ec);
    return !ec && inside(root, resolved);
}

}  // namespace

// --- unpacking -------------------------------------------------------------------------------

bool unpack_zip(const std::string& archive_path, const std::string& destination) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    // Entries are written at absolute paths under the resolved destination, so that the
    // symbolic-link guard below only ever meets links that the archive itself made.
    const fs::path root = fs::canonical(destination, ec);
    // canonical fails on a path that does not exist, so this test also catches a destination that
    // could not be created.
    if (ec) return false;

    struct archive* in = archive_read_new();
    archive_read_support_format_zip(in);
    struct archive* out = archive_write_disk_new();
    // The two SECURE flags make libarchive refuse to write through a symbolic link and refuse
    // names containing "..". A name like "a/../b" therefore passes inside() below but still ends
    // the unpacking at its header.
    archive_write_disk_set_options(
        out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    bool ok = archive_read_open_filename(in, archive_path.c_str(), 64 * 1024) == ARCHIVE_OK;
    std::vector<fs::path> links;
    // A refused entry ends the loop, but entries written before it stay on disk, so a false result
    // can leave a partly filled destination.
    while (ok) {
        struct archive_entry* entry = nullptr;
        const int r = archive_read_next_header(in, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
            ok = false;
            break;
        }
        const char* name = archive_entry_pathname(entry);
        // Absolute names must go before the join below: joining the root with an absolute path
        // gives that path alone.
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
            // The target is judged from the entry's own directory. For an entry "a/link", the
            // target "../b" lands on "b" under the root and passes, while "../../b" leaves and is
            // refused.
            if (link_target.is_absolute() || !inside(root, target.parent_path() / link_target)) {
                ok = false;
                break;
            }
        }
        if (const char* hard = archive_entry_hardlink(entry)) {
            // Unlike a symbolic link's target, a hard link's target is a name within the archive,
            // so it is joined to the root and not to the entry's directory.
            const fs::path hard_target = root / fs::path(hard);
            if (hard[0] == '/' || !inside(root, hard_target)) {
                ok = false;
                break;
            }
            // A relative target would be looked up from the current directory of the process, so
            // it is made absolute like the path name below.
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
                    // Carries the write failure out of the loop: any result but ARCHIVE_EOF
                    // refuses the archive below.
                    rb = ARCHIVE_FATAL;
                    break;
                }
            }
            if (rb != ARCHIVE_EOF) {
                ok = false;
                break;
            }
        }
        // This only clears the flag, so a link that is already on disk is still recorded for the
        // later pass; the loop condition then stops the unpacking.
        if (archive_write_finish_entry(out) != ARCHIVE_OK) ok = false;
        if (archive_entry_symlink(entry) != nullptr) links.push_back(target);
    }
    // Closing applies what libarchive holds back until the end, such as directory times and
    // permissions, so its failure counts too.
    if (archive_write_close(out) != ARCHIVE_OK) ok = false;
    archive_write_free(out);
    archive_read_free(in);
    // Each link stays inside on its own, but may leave through another link of the archive,
    // whichever came first: with everything on disk, resolve every link the archive made and
    // remove those that end outside the destination.
    for (const fs::path& link : links) {
        // For example, "a/up" pointing to ".." is the root and passes. "a/out" pointing to "up/.."
        // reads as "a" and passes the lexical check, but followed through "up" it is the root's
        // parent, which shows only here.
        if (!link_stays_inside(root, link)) {
            std::error_code ignored;
            // Removes the link itself, not what it points to.
            fs::remove(link, ignored);
            ok = false;
        }
    }
    return ok;
}

// --- processes -------------------------------------------------------------------------------

std::optional<int> start_process(const std::string& binary, const std::vector<std::string>& args) {
    // The pointers borrow from `binary` and `args`, which outlive the call. The list starts with
    // the program's own name and must end with a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only the two output streams are redirected; standard input is inherited.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawn does not search PATH, so `binary` has to be a path. It returns its error number
    // directly instead of setting errno.
    const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return static_cast<int>(pid);
}

// Works only for a child of this process, and once per child, since waitpid reaps it. Exit codes
// and signals share one range: an exit with code 9 and a death by signal 9 both give 9.
int wait_process(int pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A signal handler can interrupt the wait, which is then resumed; another error, such as
        // no such child, gives -1.
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WTERMSIG(status);
    return -1;
}

// --- capabilities ----------------------------------------------------------------------------

UpdateFiles::UpdateFiles(QString bundle_path, QString executable_name, QNetworkAccessManager* network, Answer answer,
                         int transfer_timeout_ms)
    : bundle_path_(std::move(bundle_path)),
      executable_name_(executable_name.isEmpty() ? QStringLiteral("app") : std::move(executable_name)),
      network_(network),
      answer_(std::move(answer)),
      transfer_timeout_ms_(transfer_timeout_ms) {}

json UpdateFiles::installed_payload() const { return bundle_path_.toStdString(); }

// Joins texts without checking the disk: bundle "/tmp/N.app" with the name "app" gives
// "/tmp/N.app/Contents/MacOS/app".
json UpdateFiles::binary(const json& payload) const {
    return text_arg(payload, "bundle") + "/Contents/MacOS/" + executable_name_.toStdString();
}

// Expects a bundle named after the executable at the top level of the unpacked directory: "/tmp/u"
// with the name "app" gives "/tmp/u/app.app".
json UpdateFiles::payload_bundle(const json& payload) const {
    return text_arg(payload, "unpacked") + "/" + executable_name_.toStdString() + ".app";
}

json UpdateFiles::bundle_version(const json& payload) {
    std::optional<BundleInfo> info = read_bundle_plist(qtext(text_arg(payload, "bundle") + "/Contents/Info.plist"));
    if (!info) return nullptr;
    return (info->short_version.empty() ? "0.0.0" : info->short_version) + "." +
           (info->build_version.empty() ? "0" : info->build_version);
}

// `work` runs on a pool thread, so callers give it copies and not references to their payload. The
// queued call runs answer_ on the thread this object lives in, which needs a running event loop
// there. The object must outlive the task, which holds a plain pointer to it.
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
    // A relative URL has no scheme to fetch with, so it is refused before anything touches the
    // disk.
    if (url_text.empty() || !url.isValid() || url.isRelative()) {
        answer_(id, false);
        return;
    }
    log_shell(Level::Debug, "download " + url_text + " to " + path);
    // Logs and answers in one go, so each caller must return right after it or the id would be
    // answered twice.
    auto fail = [this, id, url_text](const std::string& why) {
        log_shell(Level::Error, "download of " + url_text + " failed: " + why);
        answer_(id, false);
    };
    // The archive streams to a temporary file beside the destination, never whole into memory,
    // so that the final move is a rename within one file system.
    const fs::path target(path);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // A path that ends in a slash has an empty file name and would leave nothing to rename to.
    if (ec || target.filename().empty()) {
        fail(ec ? ec.message() : "the destination is not a file path");
        return;
    }
    // For "/tmp/u/a.zip" the template is "/tmp/u/.a.zip.XXXXXX.part", whose X's Qt replaces on
    // opening. The signal handlers share ownership of the object, and unless told otherwise it
    // deletes its file when it is destroyed.
    auto temp = std::make_shared<QTemporaryFile>(qtext((target.parent_path() / ("." + target.filename().string())).string() +
                                                       ".XXXXXX.part"));
    if (!temp->open()) {
        fail(temp->errorString().toStdString());
        return;
    }
    // Shared by both handlers: a failed write does not stop the transfer, but is remembered and
    // judged when the reply finishes.
    auto written = std::make_shared<bool>(true);
    QNetworkRequest request(url);
    request.setTransferTimeout(transfer_timeout_ms_);
    QNetworkReply* reply = network_->get(request);
    QObject::connect(reply, &QNetworkReply::readyRead, this, [reply, temp, written] {
        const QByteArray bytes = reply->readAll();
        if (temp->write(bytes) != bytes.size()) *written = false;
    });
    QObject::connect(reply, &QNetworkReply::finished, this, [this, reply, temp, written, id, url_text, path, fail] {
        // The reply is still emitting its signal here, so it is deleted later from the event loop,
        // which also releases the handlers and the temporary file they hold.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        const bool complete = reply->error() == QNetworkReply::NoError;
        // Tested before the transfer error because Qt also reports statuses such as 404 as errors;
        // these answer false without an error line in the log.
        if (status.isValid() && status.toInt() != 200) {
            temp->remove();
            answer_(id, false);
            return;
        }
        // Reached without an HTTP status, as after a failed connection, or when a transfer with
        // status 200 broke off midway.
        if (!status.isValid() || !complete) {
            temp->remove();
            if (reply->error() != QNetworkReply::NoError) fail(reply->errorString().toStdString());
            else answer_(id, false);
            return;
        }
        // Picks up bytes that arrived after the last readyRead.
        const QByteArray rest = reply->readAll();
        if (temp->write(rest) != rest.size()) *written = false;
        // Flushing before the move makes a late write error, such as a full disk, show up while
        // the old file is still in place.
        if (!*written || !temp->flush()) {
            temp->remove();
            fail("the file could not be written");
            return;
        }
        // A directory at the destination is removed first; a file is replaced by the rename.
        std::error_code ec;
        // symlink_status does not follow links, so a link to a directory is replaced by the rename
        // and its target is left alone.
        if (fs::is_directory(fs::symlink_status(path))) fs::remove_all(path, ec);
        temp->close();
        fs::rename(temp->fileName().toStdString(), path, ec);
        if (ec) {
            temp->remove();
            fail("the file could not be moved to " + path);
            return;
        }
        // The temporary name is gone after the rename, so there is nothing left for the destructor
        // to delete.
        temp->setAutoRemove(false);
        log_shell(Level::Debug, "downloaded " + path);
        answer_(id, true);
    });
}

// A good signature answers with what the check yields, not with true; only a failure is the plain
// value false.
json UpdateFiles::verify(const json& payload) {
    auto verified = verify_update_signature(text_arg(payload, "contentsBase64"), text_arg(payload, "signatureBase64"));
    return verified ? json(*verified) : json(false);
}

void UpdateFiles::unzip(std::uint64_t id, const json& payload) {
    in_background(id, [archive = text_arg(payload, "archive"), destination = text_arg(payload, "destination")] {
        return json(unpack_zip(archive, destination));
    });
}

// Holds a pool thread until the program ends. The answer -1 covers both a program that did not
// start and a failed wait.
void UpdateFiles::run(std::uint64_t id, const json& payload) {
    in_background(id, [binary = text_arg(payload, "binary"), args = args_arg(payload, "args")] {
        std::optional<int> pid = start_process(binary, args);
        return json(pid ? wait_process(*pid) : -1);
    });
}

// Answers whether the program started and says nothing about how it ends.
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
        // Without the range test the later cast could name another process: 4294967297 cut to 32
        // bits would be 1. A pid that is missing or out of range stays 0.
        if (value >= INT32_MIN && value <= INT32_MAX) pid = value;
    }
    in_background(id, [pid] {
        // kill treats zero and negative numbers as process groups, so they must not get that far.
        if (pid <= 0) return json(false);
        for (;;) {
            // Signal 0 delivers nothing and only asks whether the process exists; EPERM means that
            // it does but may not be signalled. This works for processes that are not children,
            // unlike wait_process. There is no time limit.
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
    // Clearing the destination first keeps files of an older copy from mixing with the new ones.
    fs::remove_all(to, ec);
    ec.clear();
    // Links are copied as links, not as the files they point to.
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    answer_(id, !ec && fs::exists(fs::symlink_status(to)));
}

void UpdateFiles::replace(std::uint64_t id, const json& payload) {
    const fs::path replacement = text_arg(payload, "replacement");
    const fs::path installed = text_arg(payload, "installed");
    fs::path old = installed;
    // += appends to the name itself, so "/A/N.app" becomes "/A/N.app.old" beside it; /= would have
    // made a path inside the bundle.
    old += ".old";
    std::error_code ec;
    // A leftover from an earlier run has to go first, since a directory cannot be renamed onto one
    // that is not empty.
    fs::remove_all(old, ec);
    ec.clear();
    fs::rename(installed, old, ec);
    if (ec) {
        answer_(id, false);
        return;
    }
    // A rename does not cross file systems, so the replacement must already lie on the same one as
    // the installed bundle.
    fs::rename(replacement, installed, ec);
    if (ec) {
        std::error_code ignored;
        // Puts the previous bundle back, so a failed swap does not leave the installed path empty.
        fs::rename(old, installed, ignored);
        answer_(id, false);
        return;
    }
    // The new bundle is in place by now, so a failure to delete the old one does not change the
    // answer.
    fs::remove_all(old, ec);
    answer_(id, true);
}

// The answer is true whatever happens: a path that is already gone is no error, and a failed
// deletion is not reported.
void UpdateFiles::remove(std::uint64_t id, const json& payload) {
    std::error_code ec;
    fs::remove_all(fs::path(text_arg(payload, "path")), ec);
    answer_(id, true);
}

}  // namespace skiv::shell
