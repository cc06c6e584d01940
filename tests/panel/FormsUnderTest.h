// The program's two forms, built fresh for one test and published in their
// globals as the entry routine does, and a way to reach the main window's
// components by their names.
#pragma once

#include "About.h"
#include "Unit1.h"

#include <QLabel>
#include <QListWidget>
#include <QString>
#include <QTest>
#include <QtGlobal>

#include <memory>

class FormsUnderTest {
 public:
  FormsUnderTest() : form_(std::make_unique<TForm1>()), about_(std::make_unique<TAPropos>()) {
    Form1 = form_.get();
    APropos = about_.get();
  }
  ~FormsUnderTest() {
    form_.reset();
    about_.reset();
    Form1 = nullptr;
    APropos = nullptr;
  }
  FormsUnderTest(const FormsUnderTest&) = delete;
  FormsUnderTest& operator=(const FormsUnderTest&) = delete;

 private:
  std::unique_ptr<TForm1> form_;
  std::unique_ptr<TAPropos> about_;
};

template <class Widget>
Widget* child(const char* name) {
  auto* widget = Form1->findChild<Widget*>(QString::fromLatin1(name));
  if (widget == nullptr) {
    qFatal("no %s in the main window", name);
  }
  return widget;
}

// What status panel 0 says.
inline QString statusText() { return child<QLabel>("StatusPanel0")->text(); }

// Clicks "Carte n°NUMBER" in the board list, scrolled into view first.
inline void selectBoard(int number) {
  QListWidget* list = child<QListWidget>("ListBox1");
  QListWidgetItem* item = list->item(number - 1);
  list->scrollToItem(item);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
}
