// The real OrvanePanel binds its library when it loads: without the library,
// or with one that lacks an export, the loader stops it before any of its
// code runs, so no window can appear.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QString Program = QStringLiteral(ORVANE_PANEL_PROGRAM);
const QString WithoutCloseUsb = QStringLiteral(ORVANE_LINK_WITHOUT_CLOSEUSB);

struct Run {
  bool finished = false;
  int exitCode = -1;
  QString output;
};

// Runs a copy of the program from a folder of its own, with only what the
// test put beside it; the loader is told to look there and nowhere else of
// ours.
Run runAlone(const QTemporaryDir& folder) {
  const QString copy = folder.filePath(QStringLiteral("OrvanePanel"));
  if (!QFile::copy(Program, copy)) {
    qFatal("cannot copy the program");
  }
  QProcess process;
  QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
  environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  environment.insert(QStringLiteral("LD_LIBRARY_PATH"), folder.path());
  process.setProcessEnvironment(environment);
  process.setProcessChannelMode(QProcess::MergedChannels);
  process.start(copy, {});
  Run run;
  // Past the loader the program would sit in its connection box for good.
  run.finished = process.waitForFinished(60'000);
  if (!run.finished) {
    process.kill();
    process.waitForFinished();
  }
  run.exitCode = process.exitCode();
  run.output = QString::fromLocal8Bit(process.readAll());
  return run;
}

QString dynamicSection() {
  QProcess readelf;
  readelf.start(QStringLiteral("readelf"),
                {QStringLiteral("--dynamic"), QStringLiteral("--dyn-syms"),
                 QStringLiteral("--wide"), Program});
  if (!readelf.waitForFinished() || readelf.exitCode() != 0) {
    qFatal("readelf failed");
  }
  return QString::fromLocal8Bit(readelf.readAllStandardOutput());
}

}  // namespace

class BindingTest : public QObject {
  Q_OBJECT

 private slots:
  void refusedToStart_data() {
    QTest::addColumn<bool>("libraryPresent");
    QTest::addColumn<QString>("loaderSays");
    QTest::newRow("library missing")
        << false << "libOrvaneLink.so.1: cannot open shared object file";
    // CloseUSB is called only on quitting: bound lazily, its absence would
    // show only then.
    QTest::newRow("CloseUSB missing") << true << "undefined symbol: CloseUSB";
  }

  void refusedToStart() {
    QFETCH(bool, libraryPresent);
    QFETCH(QString, loaderSays);
    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    if (libraryPresent) {
      QVERIFY(QFile::copy(WithoutCloseUsb, folder.filePath(QStringLiteral("libOrvaneLink.so.1"))));
    }

    const Run run = runAlone(folder);

    QVERIFY2(run.finished, "the program started");
    QCOMPARE(run.exitCode, 127);  // the loader's own failure
    QVERIFY2(run.output.contains(loaderSays), qPrintable(run.output));
  }

  void bindsItsLibraryAtLoadFromBesideItself() {
    const QString dynamic = dynamicSection();
    QVERIFY2(dynamic.contains(
                 QStringLiteral("(NEEDED)             Shared library: [libOrvaneLink.so.1]")),
             qPrintable(dynamic));
    QVERIFY2(
        dynamic.contains(QRegularExpression(QStringLiteral(R"(\(FLAGS_1\)\s+Flags: .*\bNOW\b)"))),
        qPrintable(dynamic));
    QVERIFY2(dynamic.contains(QRegularExpression(
                 QStringLiteral(R"(\(RUNPATH\)\s+Library runpath: \[\$ORIGIN)"))),
             qPrintable(dynamic));
    for (const char* import : {"OpenUSB", "Orvane", "CloseUSB"}) {
      QVERIFY2(dynamic.contains(
                   QRegularExpression(QStringLiteral(R"(UND %1\b)").arg(QLatin1String(import)))),
               import);
    }
    QVERIFY(!dynamic.contains(QStringLiteral(" dlopen")));
  }
};

QTEST_GUILESS_MAIN(BindingTest)

#include "tst_Binding.moc"
