// The operator's window: pick a board, tick its outputs, send them.
#pragma once

#include "PanelDecisions.h"

#include <QMainWindow>

#include <memory>

namespace Ui {
class TForm1;
}

// The Qt window. The constructor wires its public handlers to menu actions and buttons, and each
// one runs through Application->Guarded; showEvent runs FormShow only on a non-spontaneous show.
class TForm1 : public QMainWindow {
  Q_OBJECT

 public:
  explicit TForm1(QWidget* parent = nullptr);
  ~TForm1() override;

  void Quitter1Click();
  void APropos1Click();
  void FormShow();
  void ChangementEtat();
  void Button3Click();
  void Button4Click();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  template <class Sender, class Signal>
  void connectHandler(Sender* sender, Signal signal, void (TForm1::*handler)());
  void connectHandlers();
  void fixClientArea();
  void setStatus(const QString& status);
  void showNotice(const orvane::panel::Notice& notice);
  void setAllOutputs(bool on);
  int selectedBoardRow() const;
  orvane::panel::Outputs ticked() const;

  // The generated form, created in the constructor before setupUi and released with the window.
  std::unique_ptr<Ui::TForm1> ui;
};

extern TForm1* Form1;
