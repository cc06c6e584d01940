// The About box: product name, version, and OK.
#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class TAPropos;
}

class TAPropos : public QDialog {
  Q_OBJECT

 public:
  explicit TAPropos(QWidget* parent = nullptr);
  ~TAPropos() override;

  void OKClick();

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::unique_ptr<Ui::TAPropos> ui;
};

extern TAPropos* APropos;
