// OrvaneLink.dll's entry point. The C runtime calls it before it destroys the
// module's objects (which closes whatever is still open); lpReserved is null
// when FreeLibrary unloads the DLL, and not when the process ends.
#include "WindowsBackend.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr)
    orvane::usbio::windows::keepLibusbOnUnload();
  return TRUE;
}
