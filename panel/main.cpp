// OrvanePanel: the operator's window for the Orvane radio transmitter.
#include "About.h"
#include "Application.h"
#include "Unit1.h"

#include <exception>

int main(int argc, char** argv) {
  TApplication application(argc, argv);
  try {
    application.CreateForm(Form1);
    application.CreateForm(APropos);
    application.Run();
  } catch (const std::exception& error) {
    application.ShowException(error);
  }
  return 0;
}
