// The shell tests run inside one QApplication on Qt's offscreen platform.
#include <cstdio>
#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    QApplication application(argc, argv);
    application.setQuitOnLastWindowClosed(false);
    const int status = RUN_ALL_TESTS();
    // As in the application: the script host keeps its callbacks until the process ends, so
    // leave with the application object still alive.
    std::fflush(nullptr);
    std::exit(status);
}
