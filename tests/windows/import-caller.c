/* A program linked against OrvaneLink.lib, the import library made from the
 * .def, and compiled against OrvaneLink.h: it asks for _OpenUSB@0 and the
 * like on 32-bit Windows, which only an import library made for __stdcall
 * callers resolves. Exit status: 0 when the transmitter acknowledged board 7,
 * 1 when OpenUSB failed, 2 when Orvane did. */
#include "OrvaneLink.h"

int main(void) {
  if (!OpenUSB()) return 1;
  const bool acknowledged = Orvane(7, ORVANE_S1 | ORVANE_S4);
  CloseUSB();
  return acknowledged ? 0 : 2;
}
