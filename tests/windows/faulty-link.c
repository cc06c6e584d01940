/* Faulty builds of OrvaneLink.dll, each with one of the mistakes that
 * link-caller must catch (it must fail on every one of them):
 *   FAULT_CDECL       __cdecl exports: the caller's stack is left 8 bytes off
 *   FAULT_DECORATED   __stdcall names left decorated ("Orvane@8")
 *   FAULT_EXTRA       a fourth export
 *   FAULT_NARROW      a result whose upper bytes are not cleared (AL = 1 only)
 * Apart from its fault, each one acknowledges everything. */
#if defined(FAULT_CDECL)
#define CALL __cdecl
#else
#define CALL __stdcall
#endif

#if defined(FAULT_NARROW)
#define TRUE_RESULT 0x5A5A5A01u
#else
#define TRUE_RESULT 1u
#endif

__declspec(dllexport) unsigned CALL OpenUSB(void) { return TRUE_RESULT; }

__declspec(dllexport) unsigned CALL Orvane(unsigned char board, unsigned char mask) {
  (void)board;
  (void)mask;
  return TRUE_RESULT;
}

__declspec(dllexport) void CALL CloseUSB(void) {}

#if defined(FAULT_EXTRA)
__declspec(dllexport) unsigned CALL OrvaneVersion(void) { return 1; }
#endif
