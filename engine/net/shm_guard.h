// Guarded shared mappings of the shared-memory link. Every object a client
// process can open (its own segments, object A and heap blocks, and the
// server's bit-signal blocks and heap object, which are files of the same
// user) can be shrunk by that client at any moment; touching a mapped page
// past the file's new end raises SIGBUS. The link registers each such
// mapping here, and the SIGBUS handler installed by the port makes the
// faulting access succeed instead of ending the server:
//
// - a mapping of an object the server made (it keeps the object's
//   descriptor open): the file is grown back to the end the mapping needs
//   (ftruncate through that descriptor) and the access is repeated; pages
//   the client cut are zero again, the object goes on serving every
//   connection;
// - a mapping of a client's object: the page is replaced by a private page
//   of zeros and the mapping's fault word is raised; the connection (or the
//   client process entry) that owns the word sees it and closes, the other
//   clients are untouched.
//
// The handler finds the mapping by the fault's reported address. Where that
// report is off (seen under a user-mode emulator: one page above the
// faulting address) mending the named page would zero a healthy page and
// leave the access faulting for ever; installation probes the report once
// against a fault it makes itself and corrects every later one by it. Such
// an emulator also hands a thread returning from the handler the TLS
// descriptor of whichever thread set it last; the handler writes the
// thread's own back first (on a kernel the two never differ).
//
// A SIGBUS at an address no registered mapping holds (or one sent by
// kill) is not this module's: the handler puts the disposition found at its
// installation back and lets the signal take its course there.
//
// The handler takes no lock: a slot is published by its state word after
// its fields are written, and cleared before its mapping goes away, so a
// mapping is registered for as long as anything may touch it.
#pragma once
#include <stdint.h>

// Installs the SIGBUS handler once per process (the port's start): it sits
// in front of the handler found (the server's crash handler), which it keeps
// for faults that are not the link's.
void shm_guard_install();

// Registers [address, address + length). own_fd >= 0: an object of the
// server's; the file must be at least file_end bytes long (the descriptor
// stays open while the mapping is registered). own_fd < 0: a client's
// object; *faults (may be null) is raised for each page replaced. False
// when the table is full (the caller must not use the mapping).
bool shm_guard_add(void *address, uint32_t length, int own_fd, uint64_t file_end, int32_t *faults);
// Forgets the mapping that starts at address (before it is unmapped).
void shm_guard_remove(void *address);
// Reads a fault word.
inline int32_t shm_guard_faults(const int32_t *faults) { return __atomic_load_n(faults, __ATOMIC_ACQUIRE); }

// How far above the faulting address the fault reports of this process lie,
// as measured at installation (0 where the kernel reports them; an emulator
// may be a page off).
uintptr_t shm_guard_report_offset();

// Faults the handler mended in this process: objects of the server's grown
// back, and pages of clients' objects replaced.
uint32_t shm_guard_regrown();
uint32_t shm_guard_replaced();
