/* A caller of OrvaneLink.dll as the window program that the DLL is made for:
 * it loads "OrvaneLink.dll" by name, finds OpenUSB, Orvane and CloseUSB with
 * GetProcAddress and calls them through __stdcall pointers. It checks what
 * such a caller silently relies on:
 *   - the DLL exports exactly those three names, undecorated;
 *   - on 32-bit Windows each call leaves ESP where it was (the callee pops its
 *     arguments: 8 bytes for Orvane), so a __cdecl build fails here;
 *   - the whole of EAX is 0 or 1 after OpenUSB and Orvane, for callers that
 *     read the result as a 32-bit BOOL.
 *
 *   link-caller [DLL] EXPECTATION...
 * DLL defaults to "OrvaneLink.dll" (found beside this program). Each
 * EXPECTATION is one call, run in order:
 *   open=0|1  send:BOARD:MASK=0|1  close
 *   control:WORD,WORD...  changes the emulated transmitter between calls: writes
 *   the words to the stand-in's control file (ORVANE_STANDIN_CONTROL)
 * Prints one line per check; exit 0 when all hold, 1 otherwise. */
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef void(__stdcall *AnyCall)(void);

static int failures = 0;

static void check(int holds, const char *what) {
  printf("%s: %s\n", holds ? "ok" : "FAILED", what);
  if (!holds) ++failures;
}

/* The names in the export table of a loaded module, joined by spaces. */
static void exportedNames(HMODULE module, char *names, size_t size) {
  const BYTE *base = (const BYTE *)module;
  const IMAGE_DOS_HEADER *dos = (const IMAGE_DOS_HEADER *)base;
  const IMAGE_NT_HEADERS *nt = (const IMAGE_NT_HEADERS *)(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY *directory =
      &nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  names[0] = '\0';
  if (directory->VirtualAddress == 0) return;
  const IMAGE_EXPORT_DIRECTORY *exports =
      (const IMAGE_EXPORT_DIRECTORY *)(base + directory->VirtualAddress);
  const DWORD *nameAddresses = (const DWORD *)(base + exports->AddressOfNames);
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    if (i) strncat(names, " ", size - strlen(names) - 1);
    strncat(names, (const char *)(base + nameAddresses[i]), size - strlen(names) - 1);
  }
  if (exports->NumberOfFunctions != exports->NumberOfNames)
    strncat(names, " (+ exports by ordinal only)", size - strlen(names) - 1);
}

/* Calls `function` with `argumentCount` 32-bit arguments, as a __stdcall
 * caller does, and reports the whole EAX and how far ESP moved. */
static unsigned long callStdcall(AnyCall function, int argumentCount, unsigned long first,
                                 unsigned long second, long *espMoved) {
  unsigned long eax = 0;
#if defined(__i386__)
  /* ESP is kept in ESI and read back into EDI, which every callee preserves:
   * nothing here is addressed through ESP while it may be off. EAX gets
   * garbage in its upper bytes beforehand: a callee that only sets AL leaves
   * it there. */
  unsigned long before = 0, after = 0;
  if (argumentCount == 2) {
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "pushl %%edx\n\t"
        "pushl %%ecx\n\t"
        "movl $0x5A5A5A00, %%eax\n\t"
        "call *%%ebx\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(eax), "=S"(before), "=D"(after), "+c"(first), "+d"(second)
        : "b"(function)
        : "memory", "cc");
  } else {
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"
        "movl $0x5A5A5A00, %%eax\n\t"
        "call *%%ebx\n\t"
        "movl %%esp, %%edi\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(eax), "=S"(before), "=D"(after), "+c"(first), "+d"(second)
        : "b"(function)
        : "memory", "cc");
  }
  *espMoved = (long)(after - before);
#else
  /* One calling convention on 64-bit Windows; the result is all of RAX. */
  unsigned long long rax;
  if (argumentCount == 2)
    rax = ((unsigned long long(__stdcall *)(unsigned long, unsigned long))function)(first, second);
  else
    rax = ((unsigned long long(__stdcall *)(void))function)();
  eax = (unsigned long)rax;
  *espMoved = 0;
#endif
  return eax;
}

static int writeControl(const char *words) {
  const char *path = getenv("ORVANE_STANDIN_CONTROL");
  FILE *file = path ? fopen(path, "w") : NULL;
  if (!file) return 0;
  for (const char *c = words; *c; ++c) fputc(*c == ',' ? ' ' : *c, file);
  fputc('\n', file);
  return fclose(file) == 0;
}

int main(int argc, char **argv) {
  int first = 1;
  const char *dll = "OrvaneLink.dll";
  if (argc > 1 && strchr(argv[1], '=') == NULL && strcmp(argv[1], "close") != 0 &&
      strncmp(argv[1], "control:", 8) != 0) {
    dll = argv[1];
    first = 2;
  }
  HMODULE module = LoadLibraryA(dll);
  if (!module) {
    printf("FAILED: LoadLibrary(%s): error %lu\n", dll, GetLastError());
    return 1;
  }

  char names[512];
  exportedNames(module, names, sizeof names);
  char what[600];
  snprintf(what, sizeof what, "exports are exactly \"CloseUSB OpenUSB Orvane\" (found \"%s\")",
           names);
  check(strcmp(names, "CloseUSB OpenUSB Orvane") == 0, what);

  AnyCall open = (AnyCall)GetProcAddress(module, "OpenUSB");
  AnyCall send = (AnyCall)GetProcAddress(module, "Orvane");
  AnyCall close = (AnyCall)GetProcAddress(module, "CloseUSB");
  check(open && send && close, "GetProcAddress finds OpenUSB, Orvane and CloseUSB");
  if (!open || !send || !close) return 1;

  for (int i = first; i < argc; ++i) {
    const char *step = argv[i];
    long moved = 0;
    unsigned long result = 0;
    int expected = -1;
    if (strncmp(step, "open=", 5) == 0) {
      expected = atoi(step + 5);
      result = callStdcall(open, 0, 0, 0, &moved);
    } else if (strncmp(step, "send:", 5) == 0) {
      unsigned board = 0, mask = 0;
      if (sscanf(step, "send:%u:%u=%d", &board, &mask, &expected) != 3) {
        printf("FAILED: bad step %s\n", step);
        return 2;
      }
      /* Only the low byte of each argument counts: the high bytes carry noise. */
      result = callStdcall(send, 2, 0xA5A5A500u | board, 0x3C3C3C00u | mask, &moved);
    } else if (strcmp(step, "close") == 0) {
      callStdcall(close, 0, 0, 0, &moved);
    } else if (strncmp(step, "control:", 8) == 0) {
      check(writeControl(step + 8), step);
      continue;
    } else {
      printf("FAILED: bad step %s\n", step);
      return 2;
    }
    snprintf(what, sizeof what, "%s: the callee restores the stack (ESP moved by %ld)", step,
             moved);
    check(moved == 0, what);
    if (expected >= 0) {
      snprintf(what, sizeof what, "%s: the whole result register is %d (found 0x%08lX)", step,
               expected, result);
      check(result == (unsigned long)expected, what);
    }
  }
  FreeLibrary(module);
  return failures ? 1 : 0;
}
