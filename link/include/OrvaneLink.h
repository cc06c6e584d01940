/* OrvaneLink: the link to the Orvane USB radio transmitter.
 *
 * Open the transmitter once, send any number of output commands, close it.
 * Every call blocks until it is done; calls must not overlap (the library keeps
 * one connection and one frame buffer, unlocked). Results are one byte:
 * 1 for true, 0 for false. No call prints anything or keeps an error code.
 */
#ifndef ORVANE_LINK_H
#define ORVANE_LINK_H

#include <stdbool.h>

/* ORVANE_LINK_CALL is the calling convention of the three calls: on Windows
 * __stdcall, as 32-bit programs that load OrvaneLink.dll by name call it
 * (callee pops the arguments; the one convention on 64-bit Windows). Which
 * names leave the DLL is set by its .def file, so ORVANE_LINK_API marks
 * nothing there. */
#if defined(_WIN32)
#define ORVANE_LINK_CALL __stdcall
#define ORVANE_LINK_API
#else
#define ORVANE_LINK_CALL
#if defined(ORVANE_LINK_BUILDING)
#define ORVANE_LINK_API __attribute__((visibility("default")))
#else
#define ORVANE_LINK_API
#endif
#endif

/* The true/false results: a one-byte bool for callers. The Windows DLL
 * itself returns them widened to a whole 32-bit register, 0 or 1, for
 * callers that read the result as a BOOL (all of EAX). */
#if defined(_WIN32) && defined(ORVANE_LINK_BUILDING)
#define ORVANE_LINK_BOOL unsigned int
#else
#define ORVANE_LINK_BOOL bool
#endif

/* The outputs of a receiver board, as bits of Orvane's mask, and the boards
 * a transmitter reaches. */
#define ORVANE_S1 0x01
#define ORVANE_S2 0x02
#define ORVANE_S3 0x04
#define ORVANE_S4 0x08
#define ORVANE_ALL_OUTPUTS (ORVANE_S1 | ORVANE_S2 | ORVANE_S3 | ORVANE_S4)
#define ORVANE_FIRST_BOARD 1
#define ORVANE_LAST_BOARD 32

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the transmitter (idVendor 0x0C70, idProduct 0x0000), configures it and
 * opens its command and reply pipes. True when Orvane can be used.
 * A false OpenUSB may leave the device or a pipe open: call CloseUSB after it
 * too, to release what the failed open left open. */
ORVANE_LINK_API ORVANE_LINK_BOOL ORVANE_LINK_CALL OpenUSB(void);

/* Sets the outputs of one receiver board and reports whether the transmitter
 * acknowledged the command.
 *   board: ORVANE_FIRST_BOARD to ORVANE_LAST_BOARD (1 to 32); only its low
 *          5 bits go out, so 32 is sent as address 0.
 *   mask:  ORVANE_S1 to ORVANE_S4 or-ed together (bit 0 S1 … bit 3 S4);
 *          bits 4 to 7 are ignored.
 * Takes up to about two seconds when the transmitter does not answer. */
ORVANE_LINK_API ORVANE_LINK_BOOL ORVANE_LINK_CALL Orvane(unsigned char board, unsigned char mask);

/* Closes the pipes and the device. Harmless when nothing is open. */
ORVANE_LINK_API void ORVANE_LINK_CALL CloseUSB(void);

#ifdef __cplusplus
}
#endif

#endif
