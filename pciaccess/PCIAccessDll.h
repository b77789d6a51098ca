/* The C interface of the PCIe access library, as the program binds it at run
 * time. Both builds of the library (real board, simulated board) implement it.
 * Offsets are byte offsets into the mapped BAR. */
#ifndef K7Q_PCIACCESSDLL_H
#define K7Q_PCIACCESSDLL_H

#ifdef __cplusplus
extern "C" {
#endif

/* InitPCIAccess's answer when another process holds the board. */
enum { PCIACCESS_BOARD_IN_USE = -16 };

/* 0 when the board with these identifiers was found and opened. The board is
 * then this process's alone (an advisory flock the kernel drops when the
 * process ends) until Close; PCIACCESS_BOARD_IN_USE when another process holds
 * it; any other value: no such board could be opened. With several such
 * boards it opens the first, index 0 below. */
int InitPCIAccess(unsigned short vendorId, unsigned short deviceId, int flags);

/* Several boards. The boards with these identifiers are numbered from 0 in
 * the order of their PCI addresses (domain, bus, device, function). Counting
 * and naming them opens, holds and touches none of them.
 *
 * CountPCIBoards: how many there are (0: none); negative when they cannot
 * be counted (PCIAccessProblem says why). */
int CountPCIBoards(unsigned short vendorId, unsigned short deviceId);
/* Board index's PCI address, "0000:03:00.0" (domain:bus:device.function,
 * lower-case hexadecimal), with its terminating zero into address, which
 * holds size bytes; 0 on success, -1 when there is no such board or the
 * address does not fit. */
int PCIBoardAddress(unsigned short vendorId, unsigned short deviceId, int index, char *address, int size);
/* InitPCIAccess for board index: same answers, same hold, only on that board,
 * so that two processes work on two boards at once. One board at a time per
 * process: Close before opening another. */
int InitPCIAccessAt(unsigned short vendorId, unsigned short deviceId, int index, int flags);
/* Why the last call of this library failed, in words for an operator; an
 * empty text when it has nothing to say. Valid until the next call. */
const char *PCIAccessProblem(void);
/* Releases whatever InitPCIAccess opened, the hold on the board included;
 * safe to call at any time. */
int Close(void);

unsigned int ReadDW(void *barBase, unsigned int offset);
void WriteDW(void *barBase, unsigned int offset, unsigned int value);
unsigned short ReadW(void *barBase, unsigned int offset);
void WriteW(void *barBase, unsigned int offset, unsigned short value);
unsigned char ReadB(void *barBase, unsigned int offset);
void WriteB(void *barBase, unsigned int offset, unsigned char value);
/* count double words from or to consecutive offsets; returns the count done. */
int ReadDWBuffer(void *barBase, unsigned int offset, unsigned int *buffer, int count);
int WriteDWBuffer(void *barBase, unsigned int offset, const unsigned int *buffer, int count);
/* A zero-filled buffer of size bytes for the callers' transfers, or null. */
void *AllocateMemory(unsigned int size);
void ReleaseMemory(void *memory);

/* direction -1 reads count bytes of configuration space from offset into
 * buffer, 1 writes them; returns the number of bytes transferred. */
int ReadWriteConfigSpace(unsigned char *buffer, int count, int offset, int direction);
/* Maps BAR bar and stores its base in *barBase; 0 on success. */
int Mmap(void **barBase, int bar, int flags);
int MUnmap(void *barBase);

/* Simulated library only, our addition: the window's byte accessors. For the
 * base Mmap stored, stores a pair of functions and the context to pass them
 * as their first argument, and returns 0: each access is then one call into
 * the board, the handle having been checked here, once. Any other base
 * (nothing mapped, unmapped, not this library's) gets -1 and nothing stored.
 * An offset outside the window reaches no register and reads 0xFF; once the
 * window is unmapped or the board closed, the pair touches nothing and reads
 * 0xFF for as long as the library stays loaded. */
typedef unsigned char (*PCIAccessRead8)(void *context, unsigned int offset);
typedef void (*PCIAccessWrite8)(void *context, unsigned int offset, unsigned char value);
int WindowAccessors(void *barBase, PCIAccessRead8 *read8, PCIAccessWrite8 *write8, void **context);

#ifdef __cplusplus
}
#endif

#endif
