// The program's application object: owns the forms, runs the message loop,
// shows message boxes, and shows any error that escapes an event handler
// instead of letting it end the program.
#pragma once

#include <QApplication>
#include <QString>

#include <exception>
#include <memory>
#include <vector>

// Flags of MessageBox: one OK button always; at most one icon.
enum MessageBoxFlags : unsigned {
  MB_OK = 0x00,
  MB_ICONERROR = 0x10,
};

class TApplication : public QApplication {
  Q_OBJECT

 public:
  TApplication(int& argc, char** argv);
  ~TApplication() override;

  // Creates a form owned by the application and stores it in its global.
  // The first form created is the main form: Run shows it, and closing it
  // ends the program.
  template <class Form>
  void CreateForm(Form*& global) {
    auto form = std::make_unique<Form>();
    global = form.get();
    adoptForm(std::move(form));
  }

  // Shows the main form, then dispatches events until it is closed.
  void Run();

  // A modal box owned by no window, so every window of the program waits
  // for it; returns when the operator dismisses it.
  void MessageBox(const QString& text, const QString& caption, unsigned flags);

  // The box for an error nothing else handled: its message, captioned with
  // the application title, with the error icon.
  void ShowException(const std::exception& error);

  // The application title: the program never sets one, so it stays the
  // executable's file name.
  QString Title() const;

  // Runs an event handler and shows what escapes it. Qt's own frames are not
  // built to be unwound through, so handlers are guarded where our code
  // meets Qt's; notify stays the last line for whatever gets past.
  template <class Handler>
  void Guarded(Handler&& handler) {
    try {
      handler();
    } catch (const std::exception& error) {
      ShowException(error);
    }
  }

  bool notify(QObject* receiver, QEvent* event) override;

 private:
  void adoptForm(std::unique_ptr<QWidget> form);

  std::vector<std::unique_ptr<QWidget>> forms_;
};

extern TApplication* Application;
