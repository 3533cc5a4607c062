// The shell tests run inside one QApplication on Qt's offscreen platform.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    // No display: Qt's offscreen platform. The native log at "warn", without colours, so that
    // the tests can check which lines it writes.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("MLESS_LOG_LEVEL", "warn", 1);
    setenv("NO_COLOR", "1", 1);
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    const int status = RUN_ALL_TESTS();
    // As in the application: the script host keeps its callbacks until the process ends, so
    // leave with the application object still alive.
    std::fflush(nullptr);
    std::exit(status);
}
