/*
 * Boots the core at most once per delegate and then hands control to the Qt event loop. launch()
 * picks the moment: at once in health mode, on a queued loop turn otherwise. startCore() creates
 * the renderer and the capabilities before calling boot_, which receives both.
 */
#include "app.hpp"

#include <QApplication>
#include <QMetaObject>

#include "log.hpp"

namespace skiv::shell {

bool health_mode(const QStringList& arguments) { return arguments.contains(QString::fromLatin1(kHealthArgument)); }

AppDelegate::AppDelegate(ShellConfig config, BootFunction boot) : config_(std::move(config)), boot_(std::move(boot)) {
    if (!boot_) boot_ = [](auto r, auto c) { return skiv::boot(std::move(r), std::move(c)); };
}

bool AppDelegate::startCore() {
    if (started_) return false;  // the core is booted once per process
    // Set before the boot runs, so neither a failed boot nor a nested call leads to a second one;
    // later calls return false.
    started_ = true;
    renderer = std::make_shared<Renderer>();
    capabilities = std::make_shared<Capabilities>(config_);
    BootReport report = boot_(renderer, capabilities);
    for (const std::string& line : report.logs) log_core(line);
    return !report.failed;
}

int AppDelegate::launch(const QStringList& arguments) {
    if (health_mode(arguments)) {
        const bool ok = startCore();
        // Queued after the boot returned, so the renderer's pending batches are applied first.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [ok] { QCoreApplication::exit(ok ? 0 : 1); }, Qt::QueuedConnection);
    } else {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [this] { startCore(); }, Qt::QueuedConnection);
    }
    return QApplication::exec();
}

}  // namespace skiv::shell
