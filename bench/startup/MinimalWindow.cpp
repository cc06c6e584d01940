// The yardstick for the panel's start-up: a Qt main window with nothing in it,
// built the same way.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char* argv[]) {
  QApplication application(argc, argv);
  QMainWindow window;
  window.show();
  return application.exec();
}
