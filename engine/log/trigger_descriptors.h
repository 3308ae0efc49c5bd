// Trigger and article descriptors of a table. The triggers are kept in
// fifteen ordered lists by event and timing, so that the row writer fires
// the right ones in the right order: list base + offset, base 0 insert, 5
// delete, 10 update (of any kind); offset for a referential-action trigger
// 1 when the connection's ri_trigger_time option is 1, else 0; for other
// triggers the timing when it is 1, 2, 3, 4 or 6... except that timing P
// (6) would land past its event's five lists (an update trigger at index
// 16, beyond the fifteen), so a trigger of timing P is refused: reported
// and not placed. A list keeps referential triggers in ascending (foreign
// table, foreign index) order and the others in ascending order value;
// equal entries stay in catalog order.
//
// The articles of a table are kept in ascending publication order, each
// with its columns in the reverse of their catalog order.
//
// Both loaders read catalog rows handed to them by the caller (the catalog
// cursor over ISYSTRIGGER, ISYSIDX, ISYSARTICLE and ISYSARTICLECOL), so
// they do not depend on how those rows are fetched.
#pragma once
#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

enum : uint32_t { TRIGGER_LIST_COUNT = 15 };
// Internal errors reported while loading.
enum : uint32_t { TRIGGER_ERR_TIMING_P = 100940, ARTICLE_ERR_UNKNOWN_COLUMN = 100941 };

// Event mask bits.
enum : uint32_t { TRIGGER_EVENT_INSERT = 1, TRIGGER_EVENT_DELETE = 2, TRIGGER_EVENT_UPDATE = 4, TRIGGER_EVENT_COLUMNS = 8 };

// One ISYSTRIGGER row as the loader reads it (columns 0, 2, 3, 4, 5, 6, 7,
// 8 and 9; a null column is given as its flag).
struct TriggerCatalogRow {
    uint32_t trigger_id = 0;
    uint64_t object_id = 0;
    char event = 'I';
    char timing = 'B';
    bool order_null = true;
    uint16_t order = 0;
    bool foreign_table_null = true;
    uint32_t foreign_table_id = 0;
    bool foreign_index_null = true;
    uint32_t foreign_index_id = 0;
    bool action_null = true;
    char action = 0;
    std::string definition;
};

struct TriggerDescriptor {
    TriggerDescriptor *next = nullptr;
    uint32_t trigger_id = 0;
    uint64_t object_id = 0;
    uint32_t event_mask = 0;
    uint32_t timing = 0;
    uint8_t flags = 0;
    uint16_t order = 0;
    std::string definition;
    std::string foreign_key_index_name;
    uint32_t foreign_table_id = 0xFFFFFFFFu;  // -1: no referential action
    uint32_t foreign_index_id = 0;
    uint32_t referential_action = 0;  // 1 cascade, 2 set null, 3 set default, 4 restrict
    void *body = nullptr;             // the attached trigger body (procedures)

    // A new descriptor with this one's ids, mask, timing, flag bits 0 and
    // 1, order, texts, body and foreign key fields, and cleared links.
    TriggerDescriptor *Copy() const;
};

uint32_t trigger_event_mask(char event_code);
// The timing number of a timing code; -1 for an unknown code.
int trigger_timing(char timing_code);
uint32_t trigger_referential_action(bool is_null, char code);

class TriggerLists {
public:
    TriggerLists() = default;
    ~TriggerLists() { Clear(); }
    TriggerLists(const TriggerLists &) = delete;
    TriggerLists &operator=(const TriggerLists &) = delete;

    // The list a descriptor of one event goes to; -1 when it has none (the
    // timing would reach past its event's lists).
    static int ListIndex(uint32_t event_base, const TriggerDescriptor &d, int ri_trigger_time);
    // Places the descriptor in the list of each of its events (copies for
    // the second and third); false, with nothing placed and d deleted, when
    // a list index is out of range.
    bool Place(TriggerDescriptor *d, int ri_trigger_time);
    const TriggerDescriptor *Head(uint32_t list) const { return list < TRIGGER_LIST_COUNT ? heads_[list] : nullptr; }
    void Clear();

private:
    void Insert(uint32_t list, TriggerDescriptor *d);
    TriggerDescriptor *heads_[TRIGGER_LIST_COUNT] = {};
};

// Fills the lists from the table's ISYSTRIGGER rows. attach gets each new
// descriptor and its row (the trigger body); answering false stops the load
// with the lists filled so far. index_name answers the ISYSIDX column 7 of
// (foreign table, foreign index), false when there is no such row.
using TriggerAttach = std::function<bool(TriggerDescriptor *, const TriggerCatalogRow &)>;
using TriggerIndexName = std::function<bool(uint32_t table_id, uint32_t index_id, std::string *name)>;
void LoadTableTriggers(TriggerLists *lists, const std::vector<TriggerCatalogRow> &rows, int ri_trigger_time,
                       const TriggerAttach &attach, const TriggerIndexName &index_name);

// An ISYSARTICLE row and the ISYSARTICLECOL rows of the same publication.
struct ArticleCatalogRow {
    uint32_t publication_id = 0;
    bool has_where = false;
    std::string where_text;
    bool has_subscribe_by = false;
    std::string subscribe_by_text;
    std::vector<uint32_t> column_ids;  // ISYSARTICLECOL column 2, catalog order
};

struct LogArticle;
// Fills articles (ascending publication id, columns in reverse catalog
// order) from the rows; column_number maps a column id to the table's
// column number (false when the table has no such column: the load fails,
// reported, and articles is left empty).
bool LoadTableArticles(std::vector<LogArticle> *articles, const std::vector<ArticleCatalogRow> &rows,
                       const std::function<bool(uint32_t column_id, uint16_t *number)> &column_number,
                       uint32_t table_id);
