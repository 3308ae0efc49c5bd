// Test helper: the pages of one table's dbspace kept in process memory, with
// the simplest page choice (the newest page of the set while the segment
// fits, else a new page). Pages are numbered from 1 in dbspace 0; page 0 is
// never a table page, so row ids naming it are bad. Counts the pages
// latched at the moment, so a test can show none is left held.
#pragma once
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "engine/store/page_cache.h"
#include "engine/table/table_page.h"
#include "engine/table/table_pages.h"

class MemoryTablePages : public TablePages {
public:
    MemoryTablePages(uint32_t page_size, uint32_t table_id, uint32_t reserve = 4)
        : page_size_(page_size), reserve_(reserve), table_id_(table_id) {
        add_page(false);  // page 0: not a table page
        entries_[0]->image[TPAGE_OFF_USAGE] = 0;
    }
    ~MemoryTablePages() override {
        for (auto &e : entries_) delete[] e->image;
    }
    uint32_t PageSize() override { return page_size_; }
    uint32_t MaxSegment() override { return page_size_ - reserve_ - 39; }
    CacheInfo *Fetch(uint32_t page_id, bool) override {
        if (page_id >= entries_.size()) return nullptr;
        held++;
        return entries_[page_id].get();
    }
    void Release(CacheInfo *) override { held--; }
    void PrepareForChange(CacheInfo *e) override { e->change_counter++; }
    bool InsertSegment(const a_segment_header &h, bool extension, a_row_id *out) override {
        uint32_t &current = extension ? extension_ : main_;
        if (current == 0 || tpage_free_space(image(current)) < h.length + 2u) current = add_page(extension);
        uint8_t *page = image(current);
        uint16_t slot = tpage_next_free_slot(page);
        tpage_place_segment(page, page_size_, slot, h);
        *out = a_row_id{current, 0, slot};
        return true;
    }
    uint8_t *image(uint32_t page) { return entries_[page]->image; }
    uint32_t page_count() const { return uint32_t(entries_.size()); }
    int held = 0;

private:
    uint32_t add_page(bool extension) {
        auto e = std::make_unique<CacheInfo>();
        e->image = new uint8_t[page_size_]();
        e->page = uint32_t(entries_.size());
        tpage_init(e->image, page_size_, table_id_, extension, false, true);
        entries_.push_back(std::move(e));
        return uint32_t(entries_.size() - 1);
    }
    uint32_t page_size_, reserve_, table_id_;
    uint32_t main_ = 0, extension_ = 0;
    std::vector<std::unique_ptr<CacheInfo>> entries_;
};
