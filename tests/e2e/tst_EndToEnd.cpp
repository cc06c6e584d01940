// The whole road of a send: the operator's window, the real library, real
// libusb, and the emulated transmitter below usbfs.
#include "Application.h"
#include "FormsUnderTest.h"
#include "FrameHex.h"
#include "ModalCatcher.h"
#include "OrvaneLink.h"
#include "Preload.h"
#include "TransmitterEmulator.h"
#include "Unit1.h"
#include "WorkedFrames.h"

#include <QAction>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QWindow>
#include <QtTest>

#include <chrono>
#include <memory>
#include <optional>

using orvane::Frame;
using orvane::emulator::Behaviour;
using orvane::emulator::DeviceSetup;
using orvane::emulator::TransmitterEmulator;

namespace {

// Drives the operator's main window, Form1, with Qt Test clicks and checks two things: what the
// emulated transmitter recorded, and what the status label shows. Each test builds fresh forms in
// init and attaches an emulator through Attached. It installs a ModalCatcher that records message
// boxes, then shows the window; the connection result and any connection box both follow from
// showing it. The helpers name the clicks and turn frames into hex lines, so a failing QCOMPARE
// shows bytes.
void tick(const char* checkBox) { QTest::mouseClick(child<QCheckBox>(checkBox), Qt::LeftButton); }

void send() { QTest::mouseClick(child<QPushButton>("Button1"), Qt::LeftButton); }

// Each frame becomes one line from frameHex. Comparing two such lists names the differing bytes
// instead of opaque arrays.
QStringList hex(const std::vector<Frame>& frames) {
  QStringList lines;
  for (const std::string& line : orvane::test::frameHex(frames))
    lines << QString::fromStdString(line);
  return lines;
}

constexpr std::chrono::seconds HandlePatience{10};

// An emulated transmitter for one test. The link is closed before the
// emulator goes, or libusb would wait on a device that no longer answers.
struct Attached {
  explicit Attached(const DeviceSetup& setup = {}, const Behaviour& behaviour = {})
      : transmitter(setup, behaviour) {}
  // The destructor body runs before the transmitter member is destroyed, so CloseUSB always comes
  // before the emulator's teardown.
  ~Attached() { CloseUSB(); }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

  TransmitterEmulator transmitter;
};

}  // namespace

class EndToEndTest : public QObject {
  Q_OBJECT

  std::optional<FormsUnderTest> forms_;

  // As the message loop first shows the main window; boxes are closed by the
  // caller's catcher.
  void showWindow() {
    Form1->show();
    QVERIFY(QTest::qWaitForWindowActive(Form1));
  }

 private slots:
  void init() { forms_.emplace(); }

  void cleanup() { forms_.reset(); }

  void boardSevenWithS1AndS4ReachesTheTransmitter() {
    Attached attached;
    auto& transmitter = attached.transmitter;
    ModalCatcher catcher;
    showWindow();
    QCOMPARE(statusText(), QStringLiteral("Connecté"));

    selectBoard(7);
    tick("CheckBox1");
    tick("CheckBox4");
    send();

    // workedFrame gives the frame the device expects for board 7 with S1 and S4. The single
    // recorded command must match it byte for byte.
    const Frame expected = *orvane::test::workedFrame(7, orvane::S1 | orvane::S4);
    QCOMPARE(hex(transmitter.commands()), hex({expected}));
    QCOMPARE(statusText(), QStringLiteral("OK"));
    QVERIFY(catcher.boxes().empty());
  }

  void lastBoardWithSetThenRazAndTheReplyCarriedOver() {
    Behaviour behaviour;
    // The tail fills reply bytes 1 to 7 after the head, so bytes 3 to 7 are 33 44 55 66 77. These
    // are the five bytes that end the second expected command.
    behaviour.replyTail = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    Attached attached({}, behaviour);
    auto& transmitter = attached.transmitter;
    ModalCatcher catcher;
    showWindow();

    selectBoard(32);
    QTest::mouseClick(child<QPushButton>("Button4"), Qt::LeftButton);  // SET
    send();
    QTest::mouseClick(child<QPushButton>("Button3"), Qt::LeftButton);  // RAZ
    send();

    // Bytes 3 to 7 of the first reply go back out with the second command.
    QCOMPARE(hex(transmitter.commands()),
             (QStringList{"C0 03 03 00 00 00 00 00", "00 00 00 33 44 55 66 77"}));
    QCOMPARE(statusText(), QStringLiteral("OK"));
  }

  void notAcknowledgedThenAcknowledged() {
    Behaviour refusing;
    // A first byte of 0x00 is not an acknowledgement, so the first send shows ERR. The command
    // still reaches the emulator, which is why two commands are counted.
    refusing.replyHead = 0x00;
    Attached attached({}, refusing);
    auto& transmitter = attached.transmitter;
    ModalCatcher catcher;
    showWindow();
    selectBoard(3);

    send();
    QCOMPARE(statusText(), QStringLiteral("ERR"));
    transmitter.setBehaviour({});
    send();
    QCOMPARE(statusText(), QStringLiteral("OK"));

    QCOMPARE(transmitter.commands().size(), std::size_t{2});
    QVERIFY(catcher.boxes().empty());
  }

  void silentTransmitterGivesErrAfterTheReadTimesOut() {
    Behaviour silent;
    silent.silent = true;
    Attached attached({}, silent);
    auto& transmitter = attached.transmitter;
    ModalCatcher catcher;
    showWindow();
    selectBoard(1);

    QElapsedTimer clock;
    clock.start();
    send();

    QCOMPARE(statusText(), QStringLiteral("ERR"));
    // Taking at least 900 ms shows that the send waited out the read before giving ERR. The one
    // cancelled transfer shows that the pending read was cancelled.
    QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(transmitter.cancelledTransfers(), 1u);
    QVERIFY(catcher.boxes().empty());
  }

  void noTransmitterShowsTheConnectionBoxBeforeTheWindow() {
    DeviceSetup absent;
    absent.transmitterPresent = false;
    absent.othersBefore = 2;
    Attached bus(absent);
    bool windowVisibleUnderTheBox = true;  // on screen, not just marked visible
    // Runs while the box is up. It notes whether the window is already on screen, then closes the
    // box with OK so that showWindow can go on.
    ModalCatcher catcher([&](QWidget* modal) {
      windowVisibleUnderTheBox = Form1->windowHandle() && Form1->windowHandle()->isVisible();
      ModalCatcher::closeWithOk(modal);
    });
    showWindow();

    QCOMPARE(catcher.boxes().size(), std::size_t{1});
    QCOMPARE(catcher.boxes()[0].text,
             QStringLiteral("Impossible d'acceder au montage via la liaison USB"));
    QCOMPARE(catcher.boxes()[0].caption, QStringLiteral("Erreur de connection"));
    QCOMPARE(catcher.boxes()[0].icon, QMessageBox::Critical);
    QVERIFY(!windowVisibleUnderTheBox);
    QVERIFY(Form1->isVisible());
    QCOMPARE(statusText(), QStringLiteral("ERR"));

    // Still usable: a send is tried and fails.
    selectBoard(2);
    send();
    QCOMPARE(statusText(), QStringLiteral("ERR"));
  }

  void quitterReleasesTheTransmitter() {
    Attached attached;
    auto& transmitter = attached.transmitter;
    ModalCatcher catcher;
    showWindow();
    QCOMPARE(transmitter.interfacesClaimed(), std::vector<unsigned>{0});

    child<QAction>("Quitter1")->trigger();

    QVERIFY(!Form1->isVisible());
    QVERIFY(transmitter.waitForNoOpenHandles(HandlePatience));
    QVERIFY(transmitter.interfacesClaimed().empty());
  }

  void closeBoxLeavesTheTransmitterOpen() {
    Attached attached;
    auto& transmitter = attached.transmitter;
    ModalCatcher catcher;
    showWindow();

    // Closing through the QWindow, unlike Quitter1, only hides the window. The handle and the
    // claim on interface 0 stay until Attached's CloseUSB at the end of the test.
    Form1->windowHandle()->close();

    QVERIFY(!Form1->isVisible());
    QVERIFY(transmitter.openHandles() > 0);
    QCOMPARE(transmitter.interfacesClaimed(), std::vector<unsigned>{0});
  }
};

// The application and the test object are built inside the callback given to runUnderPreload with
// argv, and main returns what that call returns.
int main(int argc, char** argv) {
  return orvane::emulator::runUnderPreload(argv, [&] {
    TApplication application(argc, argv);
    EndToEndTest test;
    return QTest::qExec(&test, argc, argv);
  });
}

#include "tst_EndToEnd.moc"
