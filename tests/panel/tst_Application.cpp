// The application object's last line of defence: an error that escapes the
// handling of an event is shown, and the program goes on.
#include "Application.h"
#include "ModalCatcher.h"

#include <QtTest>

#include <stdexcept>

namespace {

// Counts each User event and can throw once from inside its handler; every other event type goes
// to QObject as usual.
class Receiver : public QObject {
 public:
  int delivered = 0;
  bool throwNext = false;

  bool event(QEvent* event) override {
    if (event->type() != QEvent::User) {
      return QObject::event(event);
    }
    ++delivered;
    // The flag is cleared before the throw, so only the first User event throws and the second is
    // handled normally.
    if (std::exchange(throwNext, false)) {
      throw std::runtime_error("Index de liste hors limites (32)");
    }
    return true;
  }
};

}  // namespace

class ApplicationTest : public QObject {
  Q_OBJECT

 private slots:
  // The throwing delivery must come back false, with one critical box captioned with the program's
  // name, here tst_Application. The second event must still be delivered, so delivered reaches 2.
  void errorEscapingAnEventIsShownAndDeliveryGoesOn() {
    ModalCatcher catcher;
    Receiver receiver;
    receiver.throwNext = true;

    QEvent first(QEvent::User);
    QVERIFY(!QCoreApplication::sendEvent(&receiver, &first));
    QEvent second(QEvent::User);
    QVERIFY(QCoreApplication::sendEvent(&receiver, &second));

    QCOMPARE(receiver.delivered, 2);
    QCOMPARE(catcher.boxes().size(), std::size_t{1});
    const SeenBox& box = catcher.boxes().front();
    QCOMPARE(box.text, QStringLiteral("Index de liste hors limites (32)"));
    QCOMPARE(box.caption, QStringLiteral("tst_Application"));
    QCOMPARE(box.icon, QMessageBox::Critical);
  }

  void messageBoxFlagsChooseTheIcon_data() {
    QTest::addColumn<unsigned>("flags");
    QTest::addColumn<int>("icon");
    QTest::newRow("MB_OK") << unsigned{MB_OK} << int(QMessageBox::NoIcon);
    QTest::newRow("MB_ICONERROR") << unsigned{MB_ICONERROR} << int(QMessageBox::Critical);
  }

  // Checks each flag value for the box's icon, for application modality and for exactly one
  // button, so that a single OK closes it.
  void messageBoxFlagsChooseTheIcon() {
    QFETCH(unsigned, flags);
    QFETCH(int, icon);
    bool applicationModal = false;
    int buttons = 0;
    // MessageBox blocks in the box's own loop, so this handler reads modality and buttons while
    // the box is up and only then closes it.
    ModalCatcher catcher([&](QWidget* modal) {
      applicationModal = modal->windowModality() == Qt::ApplicationModal;
      buttons = int(static_cast<QMessageBox*>(modal)->buttons().size());
      ModalCatcher::closeWithOk(modal);
    });
    Application->MessageBox(QStringLiteral("texte"), QStringLiteral("titre"), flags);
    QCOMPARE(catcher.boxes().size(), std::size_t{1});
    QCOMPARE(int(catcher.boxes().front().icon), icon);
    QVERIFY(applicationModal);
    QCOMPARE(buttons, 1);
  }
};

// The forms need the program's own application object, so the test builds its main through the
// macro instead of QTEST_MAIN.
ORVANE_PANEL_TEST_MAIN(ApplicationTest)

#include "tst_Application.moc"
