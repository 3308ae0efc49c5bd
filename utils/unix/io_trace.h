// I/O tracing: while OV_IO_TRACE names a trace file, the file layer and the
// I/O paths append one binary record per event (open, close, read, write,
// sync, length change, asynchronous steps), optionally with a copy of the
// data. tools/io_trace_dump.py decodes the file.
// Record: u32 ms since the trace clock's anchor, u32 thread id, u32 kind,
// then the kind's payload; all words little-endian, nothing between them.
// States: off -> on (io_trace_start found a file) -> off (io_trace_stop);
// never restarted in the same process. Start and stop run single-threaded;
// events may come from any thread and never change the caller's errno.
#pragma once
#include <stdint.h>

enum IoTraceKind : uint32_t {
    IOT_START = 0,
    IOT_TEXT = 0x1,            // s    text pointer
    IOT_READ = 0x2,            // r    fd, buffer, length, offset low, offset high
    IOT_READ_DONE = 0x4,       // rd   count, error, buffer
    IOT_WRITE = 0x8,           // w    as IOT_READ
    IOT_WRITE_DONE = 0x10,     // wd   as IOT_READ_DONE
    IOT_AREAD = 0x20,          // ar
    IOT_AREAD_DONE = 0x40,     // ard
    IOT_AWRITE = 0x80,         // aw
    IOT_AWRITE_DONE = 0x100,   // awd
    IOT_FSYNC = 0x200,         // fs   fd
    IOT_FSYNC_DONE = 0x400,    // fsd  fd, result
    IOT_DSYNC = 0x800,         // ds   fd
    IOT_DSYNC_DONE = 0x1000,   // dsd  fd, result
    IOT_SETLEN = 0x2000,       // sl   fd, length low, length high
    IOT_SETLEN_DONE = 0x4000,  // sld  result, errno
    IOT_OPEN = 0x8000,         // o    name pointer, fd, flags
    IOT_CLOSE = 0x10000,       // c    fd
    IOT_CLOSE_DONE = 0x20000,  // cd   fd, result
    IOT_GREAD = 0x40000,       // gr   as IOT_READ
    IOT_AGREAD = 0x80000,      // agr  fd, word, buffer, length, offset low, offset high
    IOT_GETLEN = 0x200000,     // gl   fd, length low, length high
    IOT_OTHER_A = 0x400000,    //      word, word
    IOT_OTHER_B = 0x800000,    //      word (sign-extended to 64 bits), word, word
    IOT_STOP = 0x80000000u,
};

// The kinds being recorded; 0 while tracing is off. Call sites test it
// before building arguments: if (io_trace_mask & IOT_READ) io_trace_event(...)
extern volatile uint32_t io_trace_mask;

// Parses OV_IO_TRACE and starts tracing when it names a file that opens.
void io_trace_start();
void io_trace_event(uint32_t kind, uintptr_t a0 = 0, uintptr_t a1 = 0, uintptr_t a2 = 0, uintptr_t a3 = 0,
                    uintptr_t a4 = 0, uintptr_t a5 = 0);
// Writes the stop record, closes the file and frees the per-thread buffers.
void io_trace_stop();
uint32_t io_trace_clock_ms();
// Where the start messages go ("Starting IO tracing", "IO tracing FAILED");
// the server points it at its console output.
extern void (*io_trace_print_hook)(const char *text);
