// skiv: the desktop application.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <QApplication>

#include "app.hpp"
#include "instance.hpp"
#include "log.hpp"
#include "vault/record.hpp"

namespace {

// Received records are written many files at a time (up to an eighth of this limit in flight),
// and every transfer holds its own files and sockets: the soft limit on open files is raised to
// the hard limit that the system allows.
void raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    raise_open_file_limit();
    // Before any thread starts, where growing the table of open files costs no wait.
    skiv::vault::reserve_record_descriptors();
    QApplication application(argc, argv);
    // Closing the window hides it; only the script's quit request ends the process.
    application.setQuitOnLastWindowClosed(false);
    const skiv::shell::ShellConfig config = skiv::shell::application_config();
    // One running application per vault. The update's health check and its replacing process
    // run beside the application they update and take no part in this.
    const QStringList arguments = QCoreApplication::arguments();
    const QString mode = arguments.size() > 1 ? arguments[1] : QString();
    std::unique_ptr<skiv::shell::SingleInstance> instance;
    if (mode != skiv::shell::kHealthArgument && mode != "--desktop-update-replace") {
        instance = skiv::shell::SingleInstance::for_application(config);
        if (!instance->acquire(skiv::shell::raise_application_window)) {
            const bool asked = instance->activate_running();
            skiv::shell::log_shell(skiv::shell::Level::Warn, asked ? "skiv is already running for this vault: its window was brought forward"
                                                                    : "skiv is already running for this vault");
            std::fflush(nullptr);
            std::exit(0);
        }
    }
    skiv::shell::AppDelegate delegate(config);
    const int status = delegate.launch(arguments);
    // The core's script host keeps the renderer and the capability performer until the process
    // ends; exit here, with the application object still alive, so that their widgets are
    // released before Qt is torn down.
    std::fflush(nullptr);
    std::exit(status);
}
