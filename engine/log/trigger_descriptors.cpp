// Trigger and article descriptors (see trigger_descriptors.h).
#include "engine/log/trigger_descriptors.h"

#include "engine/log/log_table.h"
#include "utils/messages/err_assertion.h"

// Turns a table's catalog rows into in-memory trigger and article descriptors. LoadTableTriggers
// decodes the one-letter codes of each row, lets the caller's attach complete or refuse the
// descriptor, and hands it to Place, which owns it from then on. Place asks ListIndex for one list
// per event and links the descriptor through Insert, which keeps each list in order until Clear
// frees it. Articles take a separate path: LoadTableArticles fills a vector sorted by publication,
// or leaves it empty on failure.
uint32_t trigger_event_mask(char e) {
    switch (e) {
        case 'I': return TRIGGER_EVENT_INSERT;
        case 'D': return TRIGGER_EVENT_DELETE;
        case 'U': return TRIGGER_EVENT_UPDATE;
        case 'C': return TRIGGER_EVENT_COLUMNS;
        case 'A': return 3;
        case 'B': return 5;
        case 'E': return 6;
        case 'M': return 7;
        default: return 0;
    }
}

// The timing number is the letter's position in codes: 'B' gives 0, 'K' 4, 'P' 6. ListIndex
// depends on these positions, so reordering the string would move triggers to other lists.
int trigger_timing(char t) {
    static const char codes[] = "BAISKRP";
    for (int i = 0; codes[i]; ++i)
        if (codes[i] == t) return i;
    return -1;
}

// Null and unknown letters give 0, which ListIndex takes as no referential action, so the timing
// picks the list.
uint32_t trigger_referential_action(bool is_null, char c) {
    if (is_null) return 0;
    switch (c) {
        case 'C': return 1;
        case 'N': return 2;
        case 'D': return 3;
        case 'R': return 4;
        default: return 0;
    }
}

TriggerDescriptor *TriggerDescriptor::Copy() const {
    TriggerDescriptor *d = new TriggerDescriptor;
    d->trigger_id = trigger_id;
    d->object_id = object_id;
    d->event_mask = event_mask;
    d->timing = timing;
    // Only the two low flag bits carry over; next is left out because Insert sets it.
    d->flags = uint8_t(flags & 0x03);
    d->order = order;
    d->definition = definition;
    d->foreign_key_index_name = foreign_key_index_name;
    d->foreign_table_id = foreign_table_id;
    d->foreign_index_id = foreign_index_id;
    d->referential_action = referential_action;
    d->body = body;
    return d;
}

// Each event has five lists from its base. A referential action overrides the timing; timings 0
// and 5 share offset 0. A delete trigger (base 5) of timing 4 lands in list 9.
int TriggerLists::ListIndex(uint32_t base, const TriggerDescriptor &d, int ri_trigger_time) {
    uint32_t offset = 0;
    if (d.referential_action != 0)
        offset = ri_trigger_time == 1 ? 1 : 0;
    else if (d.timing >= 1 && d.timing <= 4)
        offset = d.timing;
    else if (d.timing == 6)
        return -1;  // its offset would reach the next event's lists
    return int(base + offset);
}

void TriggerLists::Insert(uint32_t list, TriggerDescriptor *d) {
    TriggerDescriptor **p = &heads_[list];
    const bool referential = d->foreign_table_id != 0xFFFFFFFFu;
    for (; *p; p = &(*p)->next) {
        const TriggerDescriptor *e = *p;
        // The comparison is strict, so a descriptor with equal keys goes after those already
        // linked.
        const bool before = referential ? (e->foreign_table_id > d->foreign_table_id ||
                                           (e->foreign_table_id == d->foreign_table_id &&
                                            e->foreign_index_id > d->foreign_index_id))
                                        : e->order > d->order;
        if (before) break;
    }
    d->next = *p;
    *p = d;
}

// Takes ownership of d on every path, so the caller must not touch it afterwards. An event mask
// that matches no event drops d and still returns true.
bool TriggerLists::Place(TriggerDescriptor *d, int ri_trigger_time) {
    static const struct {
        uint32_t bits, base;
    } events[] = {{TRIGGER_EVENT_INSERT, 0}, {TRIGGER_EVENT_DELETE, 5}, {TRIGGER_EVENT_UPDATE | TRIGGER_EVENT_COLUMNS, 10}};
    // All lists are found before anything is linked, so a refused timing leaves no list half
    // changed.
    int lists[3];
    int n = 0;
    for (const auto &e : events) {
        if (!(d->event_mask & e.bits)) continue;
        const int list = ListIndex(e.base, *d, ri_trigger_time);
        if (list < 0 || list >= int(TRIGGER_LIST_COUNT)) {
            delete d;
            return false;
        }
        lists[n++] = list;
    }
    if (n == 0) {
        delete d;
        return true;
    }
    // A descriptor has one next link, so each further list needs its own copy; the last takes d
    // itself.
    for (int i = 0; i < n; ++i) Insert(uint32_t(lists[i]), i + 1 < n ? d->Copy() : d);
    return true;
}

void TriggerLists::Clear() {
    for (TriggerDescriptor *&h : heads_) {
        while (h) {
            TriggerDescriptor *n = h->next;
            delete h;
            h = n;
        }
    }
}

void LoadTableTriggers(TriggerLists *lists, const std::vector<TriggerCatalogRow> &rows, int ri_trigger_time,
                       const TriggerAttach &attach, const TriggerIndexName &index_name) {
    for (const TriggerCatalogRow &r : rows) {
        TriggerDescriptor *d = new TriggerDescriptor;
        d->trigger_id = r.trigger_id;
        d->object_id = r.object_id;
        d->event_mask = trigger_event_mask(r.event);
        const int timing = trigger_timing(r.timing);
        d->timing = timing < 0 ? 0 : uint32_t(timing);
        if (r.timing != 'K' && r.timing != 'P' && r.timing != 'S') d->flags |= 0x01;
        d->order = r.order_null ? 0 : r.order;
        d->definition = r.definition;
        d->foreign_table_id = r.foreign_table_null ? 0xFFFFFFFFu : r.foreign_table_id;
        d->foreign_index_id = r.foreign_index_null ? 0 : r.foreign_index_id;
        d->referential_action = trigger_referential_action(r.action_null, r.action);
        // A refusal ends the whole load: later rows are skipped, earlier ones stay in the lists.
        if (attach && !attach(d, r)) {
            delete d;
            return;
        }
        if (d->foreign_table_id != 0xFFFFFFFFu && index_name) {
            std::string name;
            if (index_name(d->foreign_table_id, d->foreign_index_id, &name)) d->foreign_key_index_name = name;
        }
        // Read now, because Place may free d before the message needs the id.
        const uint32_t id = d->trigger_id;
        if (!lists->Place(d, ri_trigger_time))
            err_assertion(0, TRIGGER_ERR_TIMING_P,
                          "Trigger %u has a timing for which the table keeps no list; it is not loaded", id);
    }
}

bool LoadTableArticles(std::vector<LogArticle> *articles, const std::vector<ArticleCatalogRow> &rows,
                       const std::function<bool(uint32_t, uint16_t *)> &column_number, uint32_t table_id) {
    articles->clear();
    for (const ArticleCatalogRow &r : rows) {
        LogArticle a;
        a.publication_id = r.publication_id;
        a.has_where = r.has_where;
        a.where_text = r.where_text;
        a.has_subscribe_by = r.has_subscribe_by;
        a.subscribe_by_text = r.subscribe_by_text;
        for (uint32_t id : r.column_ids) {
            uint16_t number = 0;
            if (!column_number(id, &number)) {
                err_assertion(0, ARTICLE_ERR_UNKNOWN_COLUMN,
                              "Article of publication %u names column %u, which table %u does not have",
                              r.publication_id, id, table_id);
                articles->clear();
                return false;
            }
            // Inserting at the front reverses the row's order: numbers 3, 5, 9 are stored as 9, 5,
            // 3.
            a.column_numbers.insert(a.column_numbers.begin(), number);
        }
        auto at = articles->begin();
        while (at != articles->end() && at->publication_id <= a.publication_id) ++at;
        articles->insert(at, a);
    }
    return true;
}
