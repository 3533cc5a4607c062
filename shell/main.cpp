// skiv: the desktop application.
#include <cstdio>
#include <cstdlib>

#include <QApplication>

#include "app.hpp"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    // Closing the window hides it; only the script's quit request ends the process.
    application.setQuitOnLastWindowClosed(false);
    skiv::shell::AppDelegate delegate(skiv::shell::application_config());
    const int status = delegate.launch(QCoreApplication::arguments());
    // The core's script host keeps the renderer and the capability performer until the process
    // ends; exit here, with the application object still alive, so that their widgets are
    // released before Qt is torn down.
    std::fflush(nullptr);
    std::exit(status);
}
