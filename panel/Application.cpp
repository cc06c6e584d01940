#include "Application.h"

#include <QFont>
#include <QMessageBox>
#include <QStringList>

TApplication* Application = nullptr;

namespace {

// The forms are designed in "MS Sans Serif", which Linux does not ship.
// Liberation Sans has the metrics of Arial, the face Windows itself puts in
// its place, so captions keep the widths they were laid out for.
void substituteDesignFont() {
  QFont::insertSubstitutions(QStringLiteral("MS Sans Serif"),
                             {QStringLiteral("Liberation Sans"), QStringLiteral("Arial"),
                              QStringLiteral("Nimbus Sans"), QStringLiteral("DejaVu Sans")});
}

QMessageBox::Icon iconFor(unsigned flags) {
  return (flags & MB_ICONERROR) != 0 ? QMessageBox::Critical : QMessageBox::NoIcon;
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  substituteDesignFont();
  Application = this;
}

TApplication::~TApplication() {
  // Forms go before the application object, the last created first.
  while (!forms_.empty()) {
    forms_.pop_back();
  }
  Application = nullptr;
}

void TApplication::adoptForm(std::unique_ptr<QWidget> form) { forms_.push_back(std::move(form)); }

void TApplication::Run() {
  if (!forms_.empty()) {
    forms_.front()->show();
    exec();
  }
}

void TApplication::MessageBox(const QString& text, const QString& caption, unsigned flags) {
  QMessageBox box(iconFor(flags), caption, text, QMessageBox::Ok);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

void TApplication::ShowException(const std::exception& error) {
  MessageBox(QString::fromUtf8(error.what()), Title(), MB_ICONERROR);
}

QString TApplication::Title() const { return applicationName(); }

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& error) {
    ShowException(error);
    return false;
  }
}
