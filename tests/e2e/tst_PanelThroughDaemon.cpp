// The operator's window, unchanged, on the real library while orvaned holds
// the transmitter: the window reaches it through the daemon's local door. The
// daemon runs under orvane-emulate; this process sees no transmitter at all.
#include "Application.h"
#include "FormsUnderTest.h"
#include "ModalCatcher.h"
#include "OrvaneLink.h"
#include "Unit1.h"

#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <signal.h>
#include <unistd.h>

#include <optional>

namespace {

QString readAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

class PanelThroughDaemonTest : public QObject {
  Q_OBJECT

  QTemporaryDir directory_;
  QProcess emulated_;
  std::optional<FormsUnderTest> forms_;

  QString path(const QString& name) const { return directory_.filePath(name); }

  bool waitFor(const std::function<bool()>& ready) {
    const QDeadlineTimer deadline(15000);
    while (!ready()) {
      if (deadline.hasExpired()) return false;
      QThread::msleep(20);
    }
    return true;
  }

 private slots:
  void initTestCase() {
    QVERIFY(directory_.isValid());
    QFile config(path("orvaned.toml"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // No broker listens on port 9: the daemon keeps trying, and serves its
    // boards meanwhile.
    config.write(QStringLiteral("[mqtt]\nhost = \"127.0.0.1\"\nport = 9\n"
                                "[boards]\n7 = \"Cour\"\n[web]\nenabled = false\n"
                                "[local]\nsocket = \"%1\"\n")
                     .arg(path("orvaned.sock"))
                     .toUtf8());
    config.close();
    QDir().mkpath(path("state"));
    emulated_.setProcessChannelMode(QProcess::MergedChannels);
    emulated_.setStandardOutputFile(path("orvaned.log"));
    // A group of its own, so that the daemon goes with it.
    emulated_.setChildProcessModifier([] { ::setpgid(0, 0); });
    emulated_.start(QStringLiteral(ORVANE_EMULATE),
                    {"--log", path("frames.log"), "--", QStringLiteral(ORVANED), "--config",
                     path("orvaned.toml"), "--state-dir", path("state")});
    QVERIFY(emulated_.waitForStarted());
    QVERIFY2(waitFor([&] {
               return readAll(path("orvaned.log")).contains("transmitter open") &&
                      QFile::exists(path("orvaned.sock"));
             }),
             qPrintable(readAll(path("orvaned.log"))));
    qputenv("ORVANE_DAEMON_SOCKET", path("orvaned.sock").toUtf8());
  }

  void cleanupTestCase() {
    if (emulated_.state() == QProcess::NotRunning) return;
    ::kill(-static_cast<pid_t>(emulated_.processId()), SIGTERM);
    emulated_.waitForFinished(15000);
  }

  void init() { forms_.emplace(); }
  void cleanup() {
    forms_.reset();
    CloseUSB();
  }

  void theWindowSwitchesABoardThroughTheDaemon() {
    ModalCatcher catcher;
    Form1->show();
    QVERIFY(QTest::qWaitForWindowActive(Form1));
    QCOMPARE(statusText(), QStringLiteral("Connecté"));
    QVERIFY(catcher.boxes().empty());

    selectBoard(7);
    QTest::mouseClick(child<QCheckBox>("CheckBox1"), Qt::LeftButton);
    QTest::mouseClick(child<QPushButton>("Button1"), Qt::LeftButton);
    QCOMPARE(statusText(), QStringLiteral("OK"));

    QVERIFY2(
        waitFor([&] {
          return readAll(path("frames.log")).contains("board 7: S1 on, S2 off, S3 off, S4 off");
        }),
        qPrintable(readAll(path("frames.log"))));
    // The daemon logs the request once its answer has gone.
    QVERIFY2(waitFor([&] {
               return readAll(path("orvaned.log")).contains("local: board 7 set to S1 for ");
             }),
             qPrintable(readAll(path("orvaned.log"))));
  }

  // A board the daemon's configuration does not list is sent all the same,
  // as the transmitter itself would: the window's 32 boards all work.
  void aBoardTheDaemonDoesNotListIsSentAllTheSame() {
    ModalCatcher catcher;
    Form1->show();
    QVERIFY(QTest::qWaitForWindowActive(Form1));
    selectBoard(3);
    QTest::mouseClick(child<QPushButton>("Button1"), Qt::LeftButton);
    QCOMPARE(statusText(), QStringLiteral("OK"));
    QVERIFY2(waitFor([&] { return readAll(path("frames.log")).contains("board 3:"); }),
             qPrintable(readAll(path("frames.log"))));
  }
};

int main(int argc, char** argv) {
  TApplication application(argc, argv);
  PanelThroughDaemonTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_PanelThroughDaemon.moc"
