// Deals with the modal boxes the program opens: each one blocks the caller in
// its own event loop, so a timer looks for it from inside that loop, lets the
// test look at it, and closes it.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <vector>

struct SeenBox {
  QString text;
  QString caption;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
};

class ModalCatcher {
 public:
  using Handler = std::function<void(QWidget*)>;

  // Without a handler, message boxes are recorded and closed with OK.
  explicit ModalCatcher(Handler handler = {}) : handler_(std::move(handler)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { look(); });
    timer_.start(10);
  }

  const std::vector<SeenBox>& boxes() const { return boxes_; }
  int modalsSeen() const { return modalsSeen_; }

  static void closeWithOk(QWidget* widget) {
    if (auto* box = qobject_cast<QMessageBox*>(widget)) {
      box->button(QMessageBox::Ok)->click();
    }
  }

 private:
  void look() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || modal == current_) {
      if (modal == nullptr) {
        current_ = nullptr;
      }
      return;
    }
    current_ = modal;
    ++modalsSeen_;
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
      boxes_.push_back({box->text(), box->windowTitle(), box->icon()});
    }
    if (handler_) {
      handler_(modal);
    } else {
      closeWithOk(modal);
    }
    if (current_ && !current_->isVisible()) {
      current_ = nullptr;
    }
  }

  Handler handler_;
  QTimer timer_;
  QPointer<QWidget> current_;
  std::vector<SeenBox> boxes_;
  int modalsSeen_ = 0;
};

// The test's own main: the forms need the program's application object.
#define ORVANE_PANEL_TEST_MAIN(TestClass)   \
  int main(int argc, char** argv) {         \
    TApplication application(argc, argv);   \
    TestClass test;                         \
    return QTest::qExec(&test, argc, argv); \
  }
