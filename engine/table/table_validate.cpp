// Table validation over the layout's page sets, the table pages and the rows.
#include "engine/table/table_validate.h"

#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "engine/catalog/table_def.h"
#include "engine/request/request_error.h"
#include "engine/server/database.h"
#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/page_bitmap.h"
#include "engine/store/page_cache.h"
#include "engine/table/blob_database.h"
#include "engine/table/blob_entry.h"
#include "engine/table/blob_layout.h"
#include "engine/table/blob_string.h"
#include "engine/table/row_ops.h"
#include "engine/table/row_ptr.h"
#include "engine/table/table_layout_pages.h"
#include "engine/values/dbstr_ops.h"
#include "engine/txn/worker_context.h"
#include "utils/tasking/task.h"

namespace {

// Validates a table by walking its main pages and rows, repeating the walk until the table did not
// change during one. table_validate notes the change count, works on a copy of this state and
// calls row_pass, which checks each page, then each live row's chain and, in full mode, its long
// values. In full mode value_starts is filled before the rows, shrinks as rows name values, and
// what remains goes to check_orphans. Findings of a pass wait in held and are reported only if the
// change count still agrees; the page and row counts are compared after that.
struct a_validation {
    TableDef *table = nullptr;
    TableLayout *layout = nullptr;
    a_validate_report *report = nullptr;
    bool ok = true;
    std::string name;
    std::string file_name;

    void finding(uint32_t number, const char *format, ...) __attribute__((format(printf, 3, 4))) {
        char text[256];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof text, format, args);
        va_end(args);
        // The failure is recorded even when there is no report to receive the text, so the result
        // does not depend on the caller passing one. Text beyond 255 characters is cut.
        ok = false;
        if (holding)
            held.emplace_back(number, text);
        else if (report)
            report->Message(number, text);
    }
    // Findings of a pass are held until the pass is known to count (the
    // table did not change during it): a page freed or reused under a pass
    // is no finding.
    bool holding = false;
    std::vector<std::pair<uint32_t, std::string>> held;
    // Full mode: the extension pages that start a long value and that no
    // row named yet.
    std::set<uint32_t> value_starts;
    void emit_held() {
        for (const auto &f : held)
            if (report) report->Message(f.first, f.second);
        held.clear();
    }
};

bool cancelled() {
    WorkerContext *w = wrk_current();
    // Without a worker context nothing can be cancelled, so the answer is false.
    return w && wrk_check_cancel(1);
}

// Checks one table page of the main arena: its usage and owner, the slot
// array and that every segment lies inside the data area without overlap.
// Collects the live first segments' slots.
bool page_sound(const uint8_t *img, uint32_t page_size, uint32_t table_id, std::vector<uint16_t> *live) {
    if (img[TPAGE_OFF_USAGE] != TPAGE_USAGE || tpage_get32(img + TPAGE_OFF_TABLE_ID) != table_id) return false;
    if (img[TPAGE_OFF_CLASS] & TPAGE_EXTENSION) return false;
    const uint32_t count = tpage_slot_count(img), start = tpage_data_start(img);
    const uint32_t area = page_size - TPAGE_OVERHEAD;
    // This bound comes before the loop because it keeps the slot array clear of the segments and
    // the data start inside the page body.
    if (2 * count > start || start > area) return false;
    uint32_t used = 0;
    for (uint32_t i = 0; i < count; i++) {
        const uint16_t off = tpage_slot_offset(img, i);
        if (off == 0) continue;
        if (off < start || off + SEG_HEADER > area) return false;
        const a_segment_header h = segment_read_header(img + TPAGE_HEADER + off);
        if (h.length < segment_header_size(h.flags) || off + h.length > area) return false;
        // Deleted and deferred segments count here because they still occupy bytes, though only
        // the others are collected as rows. With an area of 4064 and data start 4000, the lengths
        // must add up to exactly 64.
        used += h.length;
        if (!(h.flags & (SEG_DELETED | SEG_DEFERRED))) live->push_back(uint16_t(i));
    }
    // The segments are packed without holes from the data start.
    return used == area - start;
}

// Follows a row's continuation chain: every segment must be there.
bool chain_sound(TableLayout *layout, uint16_t dbspace, a_segment_header h) {
    for (uint32_t guard = 0; h.flags & SEG_CONTINUED; guard++) {
        // A damaged chain may lead back to itself; the limit ends the walk after 65537
        // continuations and calls the row damaged.
        if (guard > (1u << 16)) return false;
        // The stored pointer holds only a page index, so the dbspace has to be added to form a
        // page number.
        CacheInfo *e = layout->Fetch(page_number_make(dbspace, h.next_page), true);
        if (!e) return false;
        const uint8_t *img = e->image;
        // The slot number is tested against the count before its offset is read, and the offset
        // before the header is read.
        bool fine = img && img[TPAGE_OFF_USAGE] == TPAGE_USAGE && h.next_slot < tpage_slot_count(img);
        uint16_t off = fine ? tpage_slot_offset(img, h.next_slot) : 0;
        fine = fine && off != 0 && off >= tpage_data_start(img) && off + SEG_HEADER <= layout->PageSize() - TPAGE_OVERHEAD;
        if (fine) {
            // The header is copied out while the page is latched, so the page can be released
            // before the next one is fetched and the walk holds one latch at a time.
            h = segment_read_header(img + TPAGE_HEADER + off);
            fine = h.length >= segment_header_size(h.flags) && off + h.length <= layout->PageSize() - TPAGE_OVERHEAD;
        }
        layout->Release(e);
        if (!fine) return false;
    }
    return true;
}

// Findings of a value's own check go where the validation's go.
class a_value_findings final : public a_validate_report {
public:
    explicit a_value_findings(a_validation *v) : v_(v) {}
    // The text goes through "%s" so that a percent sign in it is not taken as a format. Going
    // through finding also holds it back with the rest of the pass.
    void Message(uint32_t number, const std::string &text) override { v_->finding(number, "%s", text.c_str()); }

private:
    a_validation *v_;
};

// Full mode: every long value the row names must pass its own check, and
// one on its own pages must still count a row.
void check_row_values(a_validation *v, const a_row_id &rid, uint32_t page) {
    std::shared_ptr<const a_row_shape> shape = blob_row_shape(v->table);
    if (shape->columns.empty()) return;
    std::vector<uint8_t> body;
    if (!row_read_body(v->table, rid, &body)) return;  // the chain check reported it
    std::vector<std::vector<uint8_t>> values;
    blob_body_references(*shape, body.data(), uint32_t(body.size()), &values);
    BlobTable *t = blob_table_of(v->table);
    a_blob_store *store = blob_store_of(v->table->database);
    a_value_findings findings(v);
    for (std::vector<uint8_t> &bytes : values) {
        a_blob_column column;
        PhysString phys(store, t, &column, bytes.data());
        a_string *s = phys.clone_to_heap(nullptr, true);
        // The result is null for a value that is not a BlobString; such a value has no check of
        // its own here and counts as sound.
        BlobString *b = dynamic_cast<BlobString *>(s);
        // The start page is struck off before the value is checked: a damaged value that a row
        // names is reported as damaged, not also as an orphan.
        if (phys.referenced() && (phys.reference.flags & BLOBREF_SEPARATE))
            v->value_starts.erase(phys.reference.rid.page_index & ROW_PAGE_INDEX_MASK);
        bool sound = !b || b->validate_to(&findings, v->name.c_str());
        // A value on its own pages that a row still names must have a readable header with a
        // nonzero reference count; zero would mean it is already due to be freed.
        if (sound && b && b->separate()) {
            uint8_t header[BLOBHDR_LONG];
            sound = b->read_header(header) && page_get16(header, BLOBHDR_OFF_REFS) != 0;
        }
        if (s) dbstr_release(s);
        if (!sound)
            v->finding(VAL_MSG_BAD_ROW, "A long value of a row on page %u of table %s in %s is damaged", page,
                       v->name.c_str(), v->file_name.c_str());
    }
}

// Full mode: the extension pages whose slot 0 holds a long value's header.
void collect_value_starts(a_validation *v) {
    TableLayout *layout = v->layout;
    // The set must hold only this pass's pages, since check_orphans treats whatever is left in it
    // as unnamed.
    v->value_starts.clear();
    if (!layout->extension.pages) return;
    // FindNext answers 0 at the end of the set, so 0 serves both as the starting point and as the
    // end mark.
    for (uint32_t p = layout->extension.pages->FindNext(0); p != 0; p = layout->extension.pages->FindNext(p)) {
        CacheInfo *e = layout->Fetch(p, true);
        if (!e) continue;
        const uint8_t *img = e->image;
        if (img && img[TPAGE_OFF_USAGE] == TPAGE_USAGE && tpage_slot_count(img) > 0 && tpage_slot_offset(img, 0) != 0 &&
            (segment_read_header(img + TPAGE_HEADER + tpage_slot_offset(img, 0)).flags & SEG_LONG_VALUE))
            v->value_starts.insert(page_number_index(p));
        layout->Release(e);
    }
}

// Full mode, after the rows: a value no row named is an orphan unless its
// freeing is only waiting (stored count 0, and pending where the file
// keeps a pending set). Stops when the table changes.
void check_orphans(a_validation *v, int32_t observed) {
    TableLayout *layout = v->layout;
    const uint16_t dbspace = layout->extension.dbspace;
    a_blob_store *store = blob_store_of(v->table->database);
    for (uint32_t index : v->value_starts) {
        // Returning early loses nothing: table_validate compares the same change count afterwards
        // and discards the pass.
        if (layout->ChangeCount() != observed) return;
        const a_row_id first{index, dbspace, 1};
        // Starting from 1 means a header that cannot be opened, or is too short to hold the count,
        // is reported as an orphan rather than taken for one waiting to be freed.
        uint32_t count = 1;
        {
            a_row_cursor c;
            if (c.open(layout, a_row_id{index, dbspace, 0}, a_row_cursor::READ)) {
                const a_segment_header h = c.header();
                if (h.length >= segment_header_size(h.flags) + BLOBHDR_SHORT)
                    count = page_get16(c.segment + segment_header_size(h.flags), BLOBHDR_OFF_REFS);
                c.release(layout);
            }
        }
        // Count 0 alone excuses a value only where the dbspace keeps no pending set. Where it
        // keeps one, the value must also be in it, or nothing is going to free it.
        if (count == 0 && (!store->pending_kept(dbspace) || store->pending_test(first))) continue;
        v->finding(VAL_MSG_ORPHAN_VALUE, "The long value starting on page %u of table %s in %s is named by no row",
                   index, v->name.c_str(), v->file_name.c_str());
    }
}

enum PassResult { PASS_DONE, PASS_CHANGED, PASS_CANCELLED };

// The page counts are filled in by table_validate from the page sets before the pass; rows is
// counted up by row_pass.
struct a_pass_counts {
    uint32_t main_pages = 0, ext_pages = 0;
    uint64_t rows = 0;
};

// One pass over the rows; findings about rows are made at once (they hold
// however the table changed), counts are compared by the caller.
PassResult row_pass(a_validation *v, bool full, bool poll, bool wording, a_pass_counts *counts) {
    TableLayout *layout = v->layout;
    TableDef *def = v->table;
    const uint32_t ps = layout->PageSize();
    IDatabaseFile *file = layout->main.file;
    for (uint32_t p = layout->main.pages->FindNext(0); p != 0; p = layout->main.pages->FindNext(p)) {
        // A page of the table's set that the file calls free is reported and passed over, so its
        // rows are missing from the row total. Without a file the test is skipped.
        if (file && file->IsPageFree(p)) {
            if (wording)
                v->finding(VAL_MSG_ROW_ON_FREE_PAGE, "Table %s has rows on page %u, which is free", v->name.c_str(), p);
            else
                v->finding(VAL_MSG_ROW_ON_FREE_PAGE_OTHER, "Table %s has rows on a free page", v->name.c_str());
            continue;
        }
        CacheInfo *e = layout->Fetch(p, true);
        if (!e) continue;
        std::vector<uint16_t> live;
        // First-segment headers are copied under the latch so that the page can be released before
        // chain_sound and check_row_values fetch pages themselves. A row changed in between is
        // dealt with by the caller's change check.
        std::vector<a_segment_header> heads;
        const bool sound = e->image && page_sound(e->image, ps, def->table_id, &live);
        if (sound)
            for (uint16_t s : live) heads.push_back(segment_read_header(e->image + TPAGE_HEADER + tpage_slot_offset(e->image, s)));
        layout->Release(e);
        if (!sound) {
            v->finding(VAL_MSG_BAD_ROW, "Page %u of table %s in %s is damaged", p, v->name.c_str(), v->file_name.c_str());
            continue;
        }
        for (size_t i = 0; i < heads.size(); i++) {
            // A row counts as soon as its first segment is live, even if its chain turns out
            // damaged, so a broken chain does not also cause a wrong row count.
            counts->rows++;
            if (!chain_sound(layout, layout->main.dbspace, heads[i]))
                v->finding(VAL_MSG_BAD_ROW, "A row on page %u of table %s in %s is damaged", p, v->name.c_str(),
                           v->file_name.c_str());
            else if (full)
                check_row_values(v, a_row_id{page_number_index(p), layout->main.dbspace, live[i]}, p);
            // Cancelling is looked for after each row, but only in full mode or when the caller
            // asked for polling.
            if ((full || poll) && cancelled()) return PASS_CANCELLED;
        }
    }
    return PASS_DONE;
}

}  // namespace

bool validate_counts_agree(uint64_t expected, uint64_t found) { return expected == found; }

bool table_validate_cache_check(TableDef *table) {
    TableLayout *layout = TableLayout::Of(table);
    if (!layout || !g_cache) return false;
    const uint32_t highest = layout->main.pages ? layout->main.pages->FindPrev(0) : 0;
    const uint32_t size = table->database->page_size;
    // The division comes first, so the need grows in steps of 255 images. With 4096-byte pages a
    // step covers 32768 page indexes: a highest index of 40000 gives 1 * 255 + 255 = 510.
    const uint32_t need = page_number_index(highest) / (8 * size) * 255 + 255;
    const uint32_t images = g_cache->ImageCount();
    // The cheapest test comes first, and the last one uses the count taken before the cache was
    // asked to provide more. For a need of 255, 510 images pass at once, 300 pass even if the
    // request is refused, and 200 pass only if it succeeds.
    return images / 2 >= need || g_cache->EnsureUnpinnedPages(2 * need, true) || images >= need;
}

int table_validate(TableDef *table, bool full, a_validate_report *report, bool poll, bool row_page_wording) {
    TableLayout *layout = TableLayout::Of(table);
    // A table without a layout of this kind has no pages to check here and is answered as valid.
    if (!layout) return VAL_ST_VALID;
    a_validation v;
    v.table = table;
    v.layout = layout;
    v.report = report;
    v.name = table->NameText() ? table->NameText() : "";
    v.file_name = layout->main.file && layout->main.file->name() ? layout->main.file->name() : "";
    if (!table_validate_cache_check(table)) {
        err_raise(VAL_ST_NO_CACHE);
        return VAL_ST_NO_CACHE;
    }
    // Counts are compared only over a pass the table did not change during;
    // a pass that saw a change is run again.
    for (uint32_t attempt = 0;; attempt++) {
        if (attempt > 0) {
            // Retries look for a cancel whatever poll says, because a table under constant change
            // could keep this loop going without end.
            if (cancelled()) {
                wrk_raise_interrupt();
                return VAL_ST_CANCELLED;
            }
            // Every eighth retry offers to yield, so that the writers being waited for can get on.
            if (attempt % 8 == 0) tsk_yield_if_due(tsk_current(), 0);
        }
        // A change already under way would make the counts read below inconsistent, so no pass
        // starts until none is running.
        if (layout->ChangesRunning() != 0) continue;
        // This must be read before any of the counts: a change that comes later then shows up in
        // the comparison after the pass.
        const int32_t observed = layout->ObserveChanges();
        a_pass_counts counts;
        counts.main_pages = layout->main.pages ? layout->main.pages->CountSet() : 0;
        counts.ext_pages = layout->extension.pages ? layout->extension.pages->CountSet() : 0;
        const uint32_t main_arena = __atomic_load_n(&layout->main.page_count, __ATOMIC_ACQUIRE);
        const uint32_t ext_arena = __atomic_load_n(&layout->extension.page_count, __ATOMIC_ACQUIRE);
        const uint64_t row_count = layout->RowCount();
        // The pass works on a copy with nothing held, so an attempt that is repeated or cancelled
        // takes its findings with it and leaves v as it was.
        a_validation pass = v;
        pass.ok = true;
        pass.holding = true;
        if (full) collect_value_starts(&pass);
        const PassResult r = row_pass(&pass, full, poll, row_page_wording, &counts);
        if (r == PASS_DONE && full) check_orphans(&pass, observed);
        if (r == PASS_CANCELLED) {
            wrk_raise_interrupt();
            return VAL_ST_CANCELLED;
        }
        // Both tests are needed: one looks at the change count, the other at changes still under
        // way when the pass ends.
        if (layout->ChangeCount() != observed || layout->ChangesRunning() != 0) continue;
        v.ok = pass.ok;
        // Held findings go out first. The count findings below are made on v, which does not hold,
        // and so reach the report directly.
        pass.emit_held();
        if (!validate_counts_agree(main_arena, counts.main_pages))
            v.finding(VAL_MSG_MAIN_COUNT, "Table %s: the arena counts %u pages, its page set holds %u", v.name.c_str(),
                      main_arena, counts.main_pages);
        if (!validate_counts_agree(ext_arena, counts.ext_pages))
            v.finding(VAL_MSG_EXT_COUNT, "Table %s: the extension arena counts %u pages, its page set holds %u",
                      v.name.c_str(), ext_arena, counts.ext_pages);
        if (!validate_counts_agree(row_count, counts.rows))
            v.finding(VAL_MSG_ROW_COUNT, "Table %s: the row count is %llu, %llu rows were found", v.name.c_str(),
                      static_cast<unsigned long long>(row_count), static_cast<unsigned long long>(counts.rows));
        break;
    }
    if (!v.ok) {
        // This closing message comes after the detailed findings; the error is raised as well, so
        // a caller without a report still learns of the failure.
        v.finding(VAL_MSG_FAILED, "Validation of table %s failed", v.name.c_str());
        err_raise1(VAL_ST_FAILED, v.name.c_str());
        return VAL_ST_FAILED;
    }
    return VAL_ST_VALID;
}
