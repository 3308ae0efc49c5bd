// Lead bytes by character set: Shift_JIS 0x81-0x9F and 0xE0-0xEF,
// Windows-31J 0x81-0x9F and 0xE0-0xFC, GBK and GB18030 0x81-0xFE; every
// other set has none. Sets are compared as definitions found by name, so
// any alias of a set gives the same table.
#include "utils/messages/lead_bytes.h"

#include <ctype.h>
#include <string.h>

#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"

lead_byte_table process_lead_bytes;

namespace {

struct LeadRange {
    uint8_t low, high;
};

struct LeadRule {
    const char *charset;
    LeadRange ranges[2];
};

constexpr LeadRule kRules[] = {
    {"Shift_JIS", {{0x81, 0x9F}, {0xE0, 0xEF}}},
    {"Windows-31J", {{0x81, 0x9F}, {0xE0, 0xFC}}},
    {"GBK", {{0x81, 0xFE}, {0, 0}}},
    {"GB18030", {{0x81, 0xFE}, {0, 0}}},
};

const LeadRule *rule_for(const CharsetDef *charset) {
    if (!charset) return nullptr;
    for (const LeadRule &r : kRules)
        if (cs_find_charset(r.charset, kSchemeAny) == charset) return &r;
    return nullptr;
}

// Static initialisation: the first build fills the table.
struct ResetAtStart {
    ResetAtStart() { lead_byte_table_reset(&process_lead_bytes); }
} g_reset_at_start;

}  // namespace

void lead_byte_table_reset(lead_byte_table *table) {
    if (table) table->built = false;
}

void lead_byte_table_build_for(lead_byte_table *table, const CharsetDef *charset) {
    if (!table || table->built) return;
    const LeadRule *rule = rule_for(charset);
    bool any = false;
    for (int b = 0; b < 256; ++b) {
        lead_byte_entry &e = table->entries[b];
        bool letter = isalpha(b) != 0;
        e.upper = letter ? static_cast<uint8_t>(toupper(b)) : 0;
        e.lower = letter ? static_cast<uint8_t>(tolower(b)) : 0;
        bool lead = false;
        if (rule)
            for (const LeadRange &r : rule->ranges)
                if (r.high && b >= r.low && b <= r.high) lead = true;
        e.flags = lead ? 2 : 1;
        any = any || lead;
    }
    table->has_lead_bytes = any;
    table->built = true;
}

void lead_byte_table_build(lead_byte_table *table) {
    if (!table || table->built) return;
    lead_byte_table_build_for(table, cs_default_charset(true));
}

const char *text_prev_char(const lead_byte_table *table, const char *start, const char *position) {
    if (!start || !position || position <= start) return start;
    if (!table || !table->has_lead_bytes) return position - 1;
    const char *p = start;
    const char *last = start;
    while (p < position) {
        last = p;
        unsigned len = table->entries[static_cast<uint8_t>(*p)].flags & LEAD_BYTE_LENGTH_MASK;
        p += len ? len : 1;
    }
    return last;
}
