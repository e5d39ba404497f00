// The widget tests run on Qt's offscreen platform unless a display is asked for explicitly.
#include <QApplication>
#include <cstdlib>

#include <gmock/gmock.h>

#include "testsupport/TempDir.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Qt reads the user's logging rules and font configuration and makes sure of the runtime
  // dir as the application starts, before any test has its own temp home: give it one too.
  lumivane::test::TempHome home;
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
