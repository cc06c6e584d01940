#include "Unit1.h"

#include "About.h"
#include "Application.h"
#include "OrvaneLink.h"
#include "PanelDecisions.h"
#include "ui_Unit1.h"

#include <QIcon>
#include <QLayout>
#include <QPixmap>
#include <QShowEvent>

#include <string_view>

TForm1* Form1 = nullptr;

namespace {

namespace decisions = orvane::panel;

QString text(std::string_view utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Where the window was designed to open, frame included; the form
// description keeps only the size of a top-level form.
constexpr QPoint DesignedPosition{431, 306};

// The icon resource keeps its bare name, MAINICON. Given a file without a
// suffix, QIcon asks the MIME database what it is (loading the database and
// its pattern engine, some 0.6 MB); naming the format reads it directly.
QIcon programIcon() { return QIcon(QPixmap(QStringLiteral(":/MAINICON"), "XPM")); }

constexpr Qt::WindowFlags FixedWindowFlags =
    Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
    Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint;

}  // namespace

TForm1::TForm1(QWidget* parent) : QMainWindow(parent), ui(std::make_unique<Ui::TForm1>()) {
  ui->setupUi(this);
  setWindowIcon(programIcon());
  connectHandlers();
  fixClientArea();
}

TForm1::~TForm1() = default;

template <class Sender, class Signal>
void TForm1::connectHandler(Sender* sender, Signal signal, void (TForm1::*handler)()) {
  connect(sender, signal, this,
          [this, handler] { Application->Guarded([&] { (this->*handler)(); }); });
}

void TForm1::connectHandlers() {
  connectHandler(ui->Quitter1, &QAction::triggered, &TForm1::Quitter1Click);
  connectHandler(ui->APropos1, &QAction::triggered, &TForm1::APropos1Click);
  connectHandler(ui->Button1, &QPushButton::clicked, &TForm1::ChangementEtat);
  connectHandler(ui->Button3, &QPushButton::clicked, &TForm1::Button3Click);
  connectHandler(ui->Button4, &QPushButton::clicked, &TForm1::Button4Click);
}

// The designed size is that of the area below the menu bar, whose height
// depends on the font and the style: the window takes whatever the menu bar,
// the client area and the status bar need, and keeps it.
void TForm1::fixClientArea() {
  ui->StatusBar1->addWidget(ui->StatusPanel0);
  ui->StatusBar1->addWidget(ui->StatusPanel1);
  setWindowFlags(FixedWindowFlags);
  layout()->setSizeConstraint(QLayout::SetFixedSize);
  move(DesignedPosition);
}

void TForm1::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // Spontaneous show events come back when the window is restored from the
  // task bar; only the first real show opens the transmitter.
  if (!event->spontaneous()) {
    Application->Guarded([this] { FormShow(); });
  }
}

void TForm1::FormShow() {
  setWindowTitle(text(decisions::TitleText));
  const bool opened = OpenUSB();
  setStatus(text(decisions::openStatus(opened)));
  if (!opened) showNotice(decisions::ConnectionFailed);
}

void TForm1::ChangementEtat() {
  const auto command = decisions::commandFor(selectedBoardRow(), ticked());
  if (!command) {
    showNotice(decisions::NoBoardSelected);
    return;
  }
  setStatus(text(decisions::sendStatus(Orvane(command->board, command->mask))));
}

void TForm1::Button3Click() { setAllOutputs(false); }

void TForm1::Button4Click() { setAllOutputs(true); }

void TForm1::Quitter1Click() {
  CloseUSB();
  close();
}

void TForm1::APropos1Click() { APropos->exec(); }

void TForm1::setStatus(const QString& status) { ui->StatusPanel0->setText(status); }

void TForm1::showNotice(const orvane::panel::Notice& notice) {
  Application->MessageBox(text(notice.text), text(notice.caption),
                          notice.errorIcon ? MB_ICONERROR : MB_OK);
}

void TForm1::setAllOutputs(bool on) {
  for (QCheckBox* box : {ui->CheckBox1, ui->CheckBox2, ui->CheckBox3, ui->CheckBox4}) {
    box->setChecked(on);
  }
}

// The selected row, not the current one: tabbing into an untouched list makes
// its first row current without selecting it, and that is no choice of board.
int TForm1::selectedBoardRow() const {
  const QList<QListWidgetItem*> selected = ui->ListBox1->selectedItems();
  return selected.isEmpty() ? -1 : ui->ListBox1->row(selected.front());
}

orvane::panel::Outputs TForm1::ticked() const {
  return {ui->CheckBox1->isChecked(), ui->CheckBox2->isChecked(), ui->CheckBox3->isChecked(),
          ui->CheckBox4->isChecked()};
}
