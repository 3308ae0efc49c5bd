// Recovery from the checkpoint log (the restore operations themselves are
// members of CheckpointLog, checkpoint_log.h). The restore filter decides,
// for each pre-image read from the log, whether it is installed: of the
// pre-images of one page newer than the last completed checkpoint, the
// oldest is the page as it was at that checkpoint, and only that one is
// installed, wherever it lies in the log. Made for one restore, freed at
// its end.
#pragma once

#include <stdint.h>

#include <unordered_map>

#include "engine/store/checkpoint_log.h"

class RestoreFilter {
public:
    RestoreFilter(DbFileDatabase *db, uint64_t last_checkpoint, uint64_t checkpoint_start);

    // First pass: a pre-image of page_number stamped with counter lies at
    // log_page.
    void Note(uint32_t page_number, uint64_t counter, uint32_t log_page);
    // Second pass: this pre-image is the one to install for its page.
    bool ShouldInstall(uint32_t page_number, uint64_t counter, uint32_t log_page) const;
    // A pre-image with this counter is newer than the last checkpoint.
    bool MayBeNeeded(uint64_t counter) const;
    uint32_t chosen_count() const;

    DbFileDatabase *database;
    uint64_t last_checkpoint_counter;
    uint64_t checkpoint_start_counter;

private:
    struct Choice {
        uint64_t counter;
        uint32_t log_page;
    };
    // One set per dbspace number: page number -> the pre-image chosen.
    std::unordered_map<uint32_t, Choice> pages[16];
};
