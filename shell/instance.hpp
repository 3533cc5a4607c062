// One running application per user and vault: the first process to start for a data directory
// and bundle identifier holds a lock file next to the vault root and listens on a local socket;
// a later launch for the same vault finds the lock held, asks the running process to bring its
// window forward and ends, instead of opening the same vault and endpoint key a second time.
// Launches for another data directory (another profile, a second device on one machine) run
// side by side.
#pragma once

#include <functional>
#include <memory>

#include <QLockFile>
#include <QString>

#include "capabilities.hpp"

class QLocalServer;

namespace skiv::shell {

class SingleInstance {
public:
    // `data_root` and `bundle_id` name the vault this process would open.
    SingleInstance(const QString& data_root, const QString& bundle_id);
    ~SingleInstance();

    // For the running application: its data directory and bundle identifier (the bundle's, else
    // the one it was built with).
    static std::unique_ptr<SingleInstance> for_application(const ShellConfig& config);

    // True when this process is now the running instance for the vault; `on_activate` is then
    // called on the main thread whenever a later launch asks for the window. False when another
    // process holds the vault (or the lock cannot be taken).
    bool acquire(std::function<void()> on_activate);

    // From a launch that did not acquire: asks the running instance to bring its window forward.
    // True when the request was delivered.
    bool activate_running() const;

    const QString& lock_path() const { return lock_path_; }

private:
    QString lock_path_;
    QString server_name_;
    QLockFile lock_;
    std::unique_ptr<QLocalServer> server_;
};

// Brings the application's window forward (shown, raised, activated), if there is one.
void raise_application_window();

}  // namespace skiv::shell
