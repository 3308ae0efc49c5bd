// What disk models and their calibration need of a database's files, and
// the clock calibration times with. The server answers over the database's
// file set (disk_files.cpp); tests answer with small fake files, a clock
// they move and a seeded random source, so that a calibration is quick and
// reproducible.
#pragma once
#include <stdint.h>

class Database;

class IDiskModelFiles {
public:
    virtual ~IDiskModelFiles() = default;
    // A file object of that number exists (13, the transaction log, never
    // carries a model and answers false).
    virtual bool Exists(uint16_t file) = 0;
    virtual bool IsOpen(uint16_t file) = 0;
    // The file's size in pages (its byte size by the page size) and the
    // pages in use.
    virtual uint32_t SizePages(uint16_t file) = 0;
    virtual uint32_t PagesInUse(uint16_t file) = 0;
    // Reads one page into buffer, bypassing the cache.
    virtual bool ReadPage(uint16_t file, uint32_t page, void *buffer) = 0;
    // Reads n consecutive pages straight from the operating-system file.
    virtual bool ReadPages(uint16_t file, uint32_t first, uint32_t n, void *buffer) = 0;
    // Parallel-read levels: writes the database's changed pages and drops
    // its unlatched pages from the cache; starts the read of a page through
    // the cache; waits for it (latched shared); lets it go.
    virtual void EmptyCache() = 0;
    virtual void StartRead(uint16_t file, uint32_t page) = 0;
    virtual void WaitRead(uint16_t file, uint32_t page) = 0;
    virtual void ReleaseRead(uint16_t file, uint32_t page) = 0;
};

// Milliseconds, from any origin.
class ICalibrationClock {
public:
    virtual ~ICalibrationClock() = default;
    virtual double NowMs() = 0;
};

// The database's files and the monotonic clock (the server's).
IDiskModelFiles *disk_files_of(Database *db);
ICalibrationClock *calibration_clock();
