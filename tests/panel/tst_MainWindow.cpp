// The operator's window driven as the operator drives it, against the
// recording stand-in for the library.
#include "Application.h"
#include "FormsUnderTest.h"
#include "ModalCatcher.h"
#include "RecordingLinkQt.h"
#include "Unit1.h"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QStatusBar>
#include <QWindow>
#include <QtTest>

#include <memory>
#include <optional>

using recording::Call;

// Needed so that Call can be a QTest data column, as in the sent column below.
Q_DECLARE_METATYPE(Call)

namespace {

QPushButton* sendButton() { return child<QPushButton>("Button1"); }
QListWidget* boardList() { return child<QListWidget>("ListBox1"); }
// Only index 0 maps to the first panel; any other index reaches the second.
QLabel* statusPanel(int index) {
  return child<QLabel>(index == 0 ? "StatusPanel0" : "StatusPanel1");
}
// Builds the names CheckBox1 to CheckBox4; if a name is absent, child stops the whole run with
// qFatal.
QCheckBox* output(int number) {
  return child<QCheckBox>(QStringLiteral("CheckBox%1").arg(number).toLatin1().constData());
}

void click(QAbstractButton* button) { QTest::mouseClick(button, Qt::LeftButton); }

// Scrolls only when the row's centre lies outside the viewport. The rectangle is then read again,
// because scrolling moves it and a click on the old one would land on another row.
void selectBoardRow(int row) {
  QListWidget* list = boardList();
  const QRect rect = list->visualItemRect(list->item(row));
  if (!list->viewport()->rect().contains(rect.center())) {
    list->scrollToItem(list->item(row));
  }
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                    list->visualItemRect(list->item(row)).center());
}

// Bit 0 is S1 and bit 3 is S4, so 0x09 leaves S1 and S4 ticked and the others clear. Only boxes
// whose state differs are clicked, and clicking drives them as the operator does.
void setOutputs(int mask) {
  for (int number = 1; number <= 4; ++number) {
    const bool wanted = (mask & (1 << (number - 1))) != 0;
    if (output(number)->isChecked() != wanted) {
      click(output(number));
    }
  }
}

}  // namespace

// Each slot gets fresh forms from init and loses them in cleanup, and the recording is emptied
// before the forms are built, so neither calls nor scripted answers carry over from one test to
// the next.
class MainWindowTest : public QObject {
  Q_OBJECT

  std::optional<FormsUnderTest> forms_;
  // The number of calls recorded once the window is up, so that callsAfterShow leaves out the
  // OpenUSB that showing makes.
  std::size_t callsBeforeTest_ = 0;

  // Shows the window as the message loop does; boxes that FormShow opens
  // are closed by the caller's catcher.
  void showWindow() {
    Form1->show();
    QVERIFY(QTest::qWaitForWindowActive(Form1));
    callsBeforeTest_ = recording::calls().size();
  }
  std::vector<Call> callsAfterShow() const { return recording::callsSince(callsBeforeTest_); }

 private slots:
  // The reset comes first, so a script a test sets after init still applies to the OpenUSB its
  // showWindow triggers.
  void init() {
    recording::reset();
    forms_.emplace();
  }

  void cleanup() { forms_.reset(); }

  // Runs without showing: the title is still the designer's name, panel 0 keeps its design text
  // and no library call has been made, so the open belongs to showing alone.
  void storedLayoutBeforeShowing() {
    QCOMPARE(Form1->windowTitle(), QStringLiteral("Form1"));
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("USB"));
    QVERIFY(recording::calls().empty());

    QListWidget* list = boardList();
    QCOMPARE(list->count(), 32);
    for (int row = 0; row < list->count(); ++row) {
      QCOMPARE(list->item(row)->text(), QStringLiteral("Carte n°%1").arg(row + 1));
    }
    QVERIFY(list->selectedItems().isEmpty());
    // There is no current row as well as no selection, and -1 is what a send must treat as no
    // board.
    QCOMPARE(list->currentRow(), -1);
    for (int number = 1; number <= 4; ++number) {
      QVERIFY(!output(number)->isChecked());
      QCOMPARE(output(number)->text(), QStringLiteral("S%1").arg(number));
    }
  }

  void formShowOpensTheTransmitterOnce() {
    ModalCatcher catcher;
    showWindow();
    QCOMPARE(recording::calls(), std::vector<Call>{recording::openUsb()});
    QCOMPARE(Form1->windowTitle(), QStringLiteral("Orvane"));
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("Connecté"));
    QCOMPARE(statusPanel(1)->text(), QString());
    QVERIFY(catcher.boxes().empty());

    // Minimised and restored: the window comes back, the transmitter is
    // not searched for again.
    Form1->showMinimized();
    Form1->showNormal();
    QVERIFY(QTest::qWaitForWindowExposed(Form1));
    QCOMPARE(recording::calls(), std::vector<Call>{recording::openUsb()});
  }

  // The handler runs inside the box's own loop, so it records the window as it is while the box is
  // up: not yet on screen, yet already titled Orvane and showing ERR.
  void failedOpenShowsTheConnectionBoxBeforeTheWindow() {
    recording::script().openResults = {false};
    bool windowOnScreenDuringBox = true;
    QString statusDuringBox;
    QString captionDuringBox;
    ModalCatcher catcher([&](QWidget* modal) {
      windowOnScreenDuringBox = Form1->windowHandle() && Form1->windowHandle()->isVisible();
      statusDuringBox = statusPanel(0)->text();
      captionDuringBox = Form1->windowTitle();
      ModalCatcher::closeWithOk(modal);
    });
    showWindow();

    QCOMPARE(catcher.boxes().size(), std::size_t{1});
    const SeenBox& box = catcher.boxes().front();
    QCOMPARE(box.text, QStringLiteral("Impossible d'acceder au montage via la liaison USB"));
    QCOMPARE(box.caption, QStringLiteral("Erreur de connection"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(!windowOnScreenDuringBox);
    QCOMPARE(statusDuringBox, QStringLiteral("ERR"));
    QCOMPARE(captionDuringBox, QStringLiteral("Orvane"));
    QVERIFY(Form1->isVisible());
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("ERR"));
  }

  void sendsTheSelectedBoardAndTickedOutputs_data() {
    QTest::addColumn<int>("row");
    QTest::addColumn<int>("ticked");
    QTest::addColumn<Call>("sent");
    // Rows count from 0 and boards from 1, so row 0 sends board 1. The ticked bits go out
    // unchanged as the mask: 0x05 is S1 and S3.
    QTest::newRow("first board, S1 and S3") << 0 << 0x05 << recording::orvane(1, 0x05);
    QTest::newRow("last board, all four") << 31 << 0x0F << recording::orvane(32, 0x0F);
    QTest::newRow("board 7, S1 and S4") << 6 << 0x09 << recording::orvane(7, 0x09);
    QTest::newRow("S2 alone") << 1 << 0x02 << recording::orvane(2, 0x02);
    QTest::newRow("S4 alone") << 20 << 0x08 << recording::orvane(21, 0x08);
    QTest::newRow("nothing ticked") << 3 << 0x00 << recording::orvane(4, 0x00);
  }

  void sendsTheSelectedBoardAndTickedOutputs() {
    QFETCH(int, row);
    QFETCH(int, ticked);
    QFETCH(Call, sent);
    ModalCatcher catcher;
    showWindow();

    selectBoardRow(row);
    setOutputs(ticked);
    QCOMPARE(callsAfterShow(), std::vector<Call>{});  // choosing alone sends nothing
    click(sendButton());

    QCOMPARE(callsAfterShow(), std::vector<Call>{sent});
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("OK"));
    QVERIFY(catcher.boxes().empty());
  }

  void noBoardSelectedAsksForOne_data() {
    QTest::addColumn<bool>("listFocusedByTab");
    QTest::newRow("list untouched") << false;
    // Tabbing into the list puts its first row under the cursor without
    // selecting it: that is still no choice of board.
    QTest::newRow("list reached with Tab") << true;
  }

  // A first send, scripted to fail, leaves ERR in the status. The refused send that follows must
  // make no call and show the selection box without changing that text.
  void noBoardSelectedAsksForOne() {
    QFETCH(bool, listFocusedByTab);
    ModalCatcher catcher;
    showWindow();
    recording::script().sendResults = {false};
    selectBoardRow(2);
    click(sendButton());  // "ERR", which the refused send must leave alone
    // Clearing the selection is what leaves no board chosen; the row picked for the first send
    // must no longer count.
    boardList()->clearSelection();
    if (listFocusedByTab) {
      boardList()->setFocus(Qt::TabFocusReason);
    }
    // Counted here, so the failed first send stays out of the comparison.
    const std::size_t before = recording::calls().size();

    click(sendButton());

    QCOMPARE(recording::callsSince(before), std::vector<Call>{});
    QCOMPARE(catcher.boxes().size(), std::size_t{1});
    const SeenBox& box = catcher.boxes().front();
    QCOMPARE(box.text, QStringLiteral("Selectionez une carte cible"));
    QCOMPARE(box.caption, QStringLiteral("Erreur de selection"));
    QCOMPARE(box.icon, QMessageBox::NoIcon);
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("ERR"));
  }

  void razAndSetTouchOnlyTheBoxes_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("ticked");
    QTest::addColumn<int>("sentMask");
    QTest::newRow("RAZ clears") << "Button3" << 0x0B << 0x00;
    QTest::newRow("SET ticks") << "Button4" << 0x04 << 0x0F;
  }

  // The open is scripted to fail so that the status reads ERR, and RAZ or SET must leave it so and
  // make no call. The next send carries the boxes they set, on board 10 for row 9: RAZ turns 0x0B
  // into 0, SET turns 0x04 into 0x0F.
  void razAndSetTouchOnlyTheBoxes() {
    QFETCH(QString, button);
    QFETCH(int, ticked);
    QFETCH(int, sentMask);
    ModalCatcher catcher;
    recording::script().openResults = {false};
    showWindow();
    selectBoardRow(9);
    setOutputs(ticked);

    click(child<QPushButton>(button.toLatin1().constData()));
    QCOMPARE(callsAfterShow(), std::vector<Call>{});
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("ERR"));

    click(sendButton());
    QCOMPARE(callsAfterShow(), std::vector<Call>{recording::orvane(10, sentMask)});
  }

  // {false, true} fails the first send and passes the second, and the status follows each result.
  // The connection box stays the only box, and the row and ticks are kept between the sends.
  void failedOpenStillSendsAndEachSendShowsItsResult() {
    recording::script().openResults = {false};
    recording::script().sendResults = {false, true};
    ModalCatcher catcher;
    showWindow();
    QCOMPARE(catcher.boxes().size(), std::size_t{1});  // the connection box
    selectBoardRow(4);
    setOutputs(0x03);

    click(sendButton());
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("ERR"));
    click(sendButton());
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("OK"));

    QCOMPARE(callsAfterShow(),
             (std::vector<Call>{recording::orvane(5, 0x03), recording::orvane(5, 0x03)}));
    QCOMPARE(catcher.boxes().size(), std::size_t{1});  // none for the sends
    QCOMPARE(boardList()->currentRow(), 4);
    QVERIFY(output(1)->isChecked() && output(2)->isChecked());
  }

  // Quitter must call CloseUSB exactly once after showing, with no other call, and hide the
  // window.
  void quitterClosesTheTransmitterOnceAndTheWindow() {
    ModalCatcher catcher;
    showWindow();
    child<QAction>("Quitter1")->trigger();
    QCOMPARE(callsAfterShow(), std::vector<Call>{recording::closeUsb()});
    QVERIFY(!Form1->isVisible());
  }

  // The title bar's close hides the window without calling CloseUSB; only Quitter calls it.
  void closeBoxClosesWithoutTheLibrary() {
    ModalCatcher catcher;
    showWindow();
    Form1->windowHandle()->close();
    QVERIFY(!Form1->isVisible());
    QCOMPARE(callsAfterShow(), std::vector<Call>{});
  }

  void activationPutsTheFocusOnSend_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("Space") << int(Qt::Key_Space);
    QTest::newRow("Return") << int(Qt::Key_Return);
    QTest::newRow("Enter") << int(Qt::Key_Enter);
  }

  // The row is set before showing, and showing must leave the focus on Send, so each activation
  // key sends board 12 with nothing ticked.
  void activationPutsTheFocusOnSend() {
    QFETCH(int, key);
    ModalCatcher catcher;
    boardList()->setCurrentRow(11);
    showWindow();
    QCOMPARE(QApplication::focusWidget(), sendButton());

    QTest::keyClick(Form1->windowHandle(), Qt::Key(key));
    QCOMPARE(callsAfterShow(), std::vector<Call>{recording::orvane(12, 0)});
  }

  // Focus starts on Send after showing, so the first Tab reaches CheckBox1 and the round ends back
  // on Button1.
  void tabGoesRoundTheControlsInOrder() {
    ModalCatcher catcher;
    showWindow();
    const QStringList order{"CheckBox1", "CheckBox2", "CheckBox3", "CheckBox4",
                            "Button3",   "Button4",   "ListBox1",  "Button1"};
    for (const QString& expected : order) {
      QTest::keyClick(Form1->windowHandle(), Qt::Key_Tab);
      QVERIFY(QApplication::focusWidget() != nullptr);
      QCOMPARE(QApplication::focusWidget()->objectName(), expected);
    }
  }

  // Alt+F opens the Fichier menu, which QTRY_VERIFY waits for; Q then picks Quitter by its access
  // letter.
  void altFThenQQuits() {
    ModalCatcher catcher;
    showWindow();
    QTest::keyClick(Form1->windowHandle(), Qt::Key_F, Qt::AltModifier);
    auto* fichier = child<QMenu>("Fichier1");
    QTRY_VERIFY(fichier->isVisible());
    QTest::keyClick(fichier, Qt::Key_Q);
    QCOMPARE(callsAfterShow(), std::vector<Call>{recording::closeUsb()});
    QVERIFY(!Form1->isVisible());
  }

  // Menu commands may be reached only through their ampersand letters: neither action has a
  // shortcut, and A Propos sits directly on the menu bar rather than in a submenu.
  void menuCommandsHaveOnlyAccessLetters() {
    QCOMPARE(child<QMenu>("Fichier1")->title(), QStringLiteral("&Fichier"));
    QCOMPARE(child<QAction>("Quitter1")->text(), QStringLiteral("&Quitter"));
    QAction* about = child<QAction>("APropos1");
    QCOMPARE(about->text(), QStringLiteral("A &Propos"));
    QVERIFY(about->menu() == nullptr);
    QVERIFY(child<QMenuBar>("MainMenu1")->actions().contains(about));
    for (QAction* action : {child<QAction>("Quitter1"), about}) {
      QVERIFY(action->shortcut().isEmpty());
    }
  }

  // The client area is measured as the central widget plus the status bar: 358 by 205, with a 19
  // pixel bar. Equal minimum and maximum sizes fix the shape, and a scroll bar maximum above 0
  // shows that the 32 rows do not all fit.
  void windowHasTheDesignedFixedShape() {
    ModalCatcher catcher;
    showWindow();
    QCOMPARE(Form1->minimumSize(), Form1->maximumSize());
    QCOMPARE(Form1->size(), Form1->minimumSize());
    const int clientHeight = Form1->centralWidget()->height() + Form1->statusBar()->height();
    QCOMPARE(QSize(Form1->centralWidget()->width(), clientHeight), QSize(358, 205));
    QCOMPARE(Form1->statusBar()->height(), 19);
    const Qt::WindowFlags flags = Form1->windowFlags();
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QCOMPARE(statusPanel(0)->width(), 100);
    QCOMPARE(statusPanel(1)->width(), 100);
    QVERIFY(boardList()->verticalScrollBar()->maximum() > 0);
    QVERIFY(!Form1->windowIcon().isNull());
    QCOMPARE(Form1->windowIcon().pixmap(32, 32).size(), QSize(32, 32));
  }

  // Two catchers poll at once: dismissBoxes answers message boxes and this one acts only on
  // APropos. On the first showing, Escape must leave the box open and Return close it. The second
  // showing is closed from the title bar, and no Orvane call may appear until the box is gone.
  void aProposIsModalAndBlocksTheWindow() {
    ModalCatcher dismissBoxes;
    showWindow();
    selectBoardRow(0);
    std::vector<bool> okFocused;
    std::vector<QStringList> texts;
    bool escapeLeftItOpen = false;
    int showings = 0;
    ModalCatcher catcher([&](QWidget* modal) {
      // Left to dismissBoxes; closeWithOk acts only on message boxes.
      if (modal != APropos) {
        return;
      }
      ++showings;
      // Waits until the box is active, so the focus read next is the box's own.
      QVERIFY(QTest::qWaitForWindowActive(APropos));
      okFocused.push_back(QApplication::focusWidget() == APropos->findChild<QPushButton*>("OK"));
      texts.push_back({APropos->findChild<QLabel*>("Label2")->text(),
                       APropos->findChild<QLabel*>("Label3")->text(),
                       APropos->findChild<QLabel*>("Label1")->text()});
      // The main window hears nothing while the box is up.
      QTest::keyClick(Form1->windowHandle(), Qt::Key_Space);
      QTest::mouseClick(Form1->windowHandle(), Qt::LeftButton, {},
                        sendButton()->mapTo(Form1, sendButton()->rect().center()));
      if (showings == 1) {
        QTest::keyClick(APropos->windowHandle(), Qt::Key_Escape);
        escapeLeftItOpen = APropos->isVisible();
        QTest::keyClick(APropos->windowHandle(), Qt::Key_Return);
      } else {
        APropos->windowHandle()->close();
      }
    });

    child<QAction>("APropos1")->trigger();
    child<QAction>("APropos1")->trigger();

    QCOMPARE(showings, 2);
    QCOMPARE(okFocused, (std::vector<bool>{true, true}));
    QVERIFY(escapeLeftItOpen);
    // In the order read above: Label2, Label3, then Label1.
    const QStringList expected{"Orvane", "Version 1.0", "Commande radio USB"};
    QCOMPARE(texts, (std::vector<QStringList>{expected, expected}));
    QVERIFY(!APropos->isVisible());
    QCOMPARE(callsAfterShow(), std::vector<Call>{});

    // and answers again once the box is gone
    QTest::mouseClick(Form1->windowHandle(), Qt::LeftButton, {},
                      sendButton()->mapTo(Form1, sendButton()->rect().center()));
    // Board 1 with nothing ticked, from the row selected before the box; a single Orvane call
    // shows that only this click got through.
    QCOMPARE(callsAfterShow(), std::vector<Call>{recording::orvane(1, 0)});
  }

  // OKClick is called directly on the box from inside its loop; the QTRY checks wait for Alt+P to
  // open the box and for it to close.
  void altPOpensTheAboutBox() {
    ModalCatcher dismissBoxes;
    showWindow();
    QWidget* seen = nullptr;
    ModalCatcher catcher([&](QWidget* modal) {
      seen = modal;
      APropos->OKClick();
    });
    QTest::keyClick(Form1->windowHandle(), Qt::Key_P, Qt::AltModifier);
    QTRY_COMPARE(seen, static_cast<QWidget*>(APropos));
    QTRY_VERIFY(!APropos->isVisible());
  }

  // sendThrows makes this one send throw. The error must come up as a critical box, the status
  // must keep Connecté from the open, and the next send must still work, with both sends recorded.
  void escapingErrorIsShownAndTheWindowGoesOn() {
    ModalCatcher catcher;
    showWindow();
    selectBoardRow(1);
    recording::script().sendThrows = "Erreur d'écriture sur le port";
    click(sendButton());

    QCOMPARE(catcher.boxes().size(), std::size_t{1});
    const SeenBox& box = catcher.boxes().front();
    QCOMPARE(box.text, QStringLiteral("Erreur d'écriture sur le port"));
    QCOMPARE(box.caption, QStringLiteral("tst_MainWindow"));  // the file name, never "Orvane"
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("Connecté"));

    click(sendButton());
    QCOMPARE(statusPanel(0)->text(), QStringLiteral("OK"));
    QCOMPARE(callsAfterShow(),
             (std::vector<Call>{recording::orvane(2, 0), recording::orvane(2, 0)}));
  }

  // openThrows makes the OpenUSB that showing triggers throw. The error appears in a box captioned
  // with the file name, and the window is still shown afterwards.
  void errorInFormShowIsShownAndTheWindowStillComes() {
    recording::script().openThrows = "périphérique occupé";
    ModalCatcher catcher;
    showWindow();
    QCOMPARE(catcher.boxes().size(), std::size_t{1});
    QCOMPARE(catcher.boxes().front().text, QStringLiteral("périphérique occupé"));
    QCOMPARE(catcher.boxes().front().caption, QStringLiteral("tst_MainWindow"));
    QVERIFY(Form1->isVisible());
  }
};

ORVANE_PANEL_TEST_MAIN(MainWindowTest)

#include "tst_MainWindow.moc"
