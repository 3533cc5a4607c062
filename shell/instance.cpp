/*
 * Allows one running process for a data directory and bundle id, and lets a later start signal the
 * first. A lock file decides who is first, and a local socket named after the lock's path carries
 * the request. Both names are fixed in the constructor, so processes given the same inputs meet:
 * the one that wins acquire listens, and another can reach it through activate_running.
 */
#include "instance.hpp"

#include <unistd.h>

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>

namespace skiv::shell {
namespace {

// Applies to connecting and to writing separately, so activate_running can block for about four
// seconds.
constexpr int kDeliverMs = 2000;
const QByteArray kActivate = "activate\n";

}  // namespace

SingleInstance::SingleInstance(const QString& data_root, const QString& bundle_id)
    : lock_path_(QDir::cleanPath(data_root) + "/" + bundle_id + ".lock"), lock_(lock_path_) {
    // The socket's name is short whatever the path (socket paths are limited), and per user.
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(lock_path_), QCryptographicHash::Sha256);
    // User 501 gives skiv-501- plus 24 hex digits, 33 characters in all.
    server_name_ = "skiv-" + QString::number(::getuid()) + "-" + QString::fromLatin1(digest.toHex().left(24));
    lock_.setStaleLockTime(0);  // a lock is stale only when its process is gone
}

std::unique_ptr<SingleInstance> SingleInstance::for_application(const ShellConfig& config) {
    const BundleInfo bundle = read_bundle_info(config.info_plist);
    const std::string id = bundle.identifier.empty() ? std::string(SKIV_DEFAULT_BUNDLE_ID) : bundle.identifier;
    return std::make_unique<SingleInstance>(config.data_root, QString::fromStdString(id));
}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

bool SingleInstance::acquire(std::function<void()> on_activate) {
    QDir().mkpath(QFileInfo(lock_path_).absolutePath());
    if (!lock_.tryLock(0)) return false;
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // Must follow the lock: without it, this would remove the socket of a running instance.
    QLocalServer::removeServer(server_name_);  // a socket left by a process that died
    if (!server_->listen(server_name_)) return true;  // still the only instance; just not reachable
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(),
                     [server = server_.get(), on_activate = std::move(on_activate)] {
                         // One signal may stand for several waiting connections, so the queue is
                         // drained.
                         while (QLocalSocket* socket = server->nextPendingConnection()) {
                             QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, on_activate] {
                                 if (socket->readAll().contains('\n') && on_activate) on_activate();
                                 socket->disconnectFromServer();
                             });
                             QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
                         }
                     });
    return true;
}

bool SingleInstance::activate_running() const {
    QLocalSocket socket;
    socket.connectToServer(server_name_);
    if (!socket.waitForConnected(kDeliverMs)) return false;
    socket.write(kActivate);
    // True means the request was written, not that the other process acted on it.
    return socket.waitForBytesWritten(kDeliverMs);
}

void raise_application_window() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        // A minimised window still counts as visible in Qt, so showNormal can restore it; hidden
        // ones stay hidden.
        if (!w->property("skivWindow").toBool() || !w->isVisible()) continue;
        w->showNormal();
        w->raise();
        w->activateWindow();
    }
}

}  // namespace skiv::shell
