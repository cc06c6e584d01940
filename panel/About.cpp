#include "About.h"

#include "ui_About.h"

#include "PanelDecisions.h"

#include <QKeyEvent>

TAPropos* APropos = nullptr;

namespace {

// Where the box was designed to open, frame included; the form description
// keeps only the size of a top-level form.
constexpr QPoint DesignedPosition{435, 215};

constexpr Qt::WindowFlags DialogFlags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                                        Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;

}  // namespace

TAPropos::TAPropos(QWidget* parent) : QDialog(parent), ui(std::make_unique<Ui::TAPropos>()) {
  ui->setupUi(this);
  setWindowFlags(DialogFlags);
  // Hidden between showings, not closed for good: the box is shown again.
  setAttribute(Qt::WA_QuitOnClose, false);
  // The form shows the version the build was made from.
  ui->Label3->setText(QString::fromStdString(orvane::panel::versionLine()));
  // The labels keep their left edge and take the width of their text.
  for (QLabel* label : {ui->Label1, ui->Label2, ui->Label3}) {
    label->adjustSize();
  }
  move(DesignedPosition);
  connect(ui->OK, &QPushButton::clicked, this, &TAPropos::OKClick);
}

TAPropos::~TAPropos() = default;

void TAPropos::OKClick() { close(); }

// Only OK or the close box dismiss the box; Escape is not a way out.
void TAPropos::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}
