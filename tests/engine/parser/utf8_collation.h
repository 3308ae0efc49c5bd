// The UTF8 table collation for tests of texts under a multibyte collation.
#pragma once

#include <stdint.h>

#include "utils/etc/collation.h"
#include "utils/locale/charset_tables.h"

// The UTF8 table collation (a character of several bytes is one character,
// classified by its lead byte), built for the object's life; ok when built.
struct Utf8TableCollation {
    CollationStorage storage;
    bool ok = false;
    Utf8TableCollation() {
        const CollationDef *def = coll_find("UTF8");
        uint8_t table[1280];
        ok = def != nullptr && coll_get_table(def, table) == 1 &&
             coll_construct(&storage, false, nullptr, def, def->charset, table, nullptr) == 1;
    }
    ~Utf8TableCollation() {
        if (!ok) return;
        storage.get()->Close();
        storage.get()->~UTCollationImplementationBase();
    }
    Utf8TableCollation(const Utf8TableCollation &) = delete;
    Utf8TableCollation &operator=(const Utf8TableCollation &) = delete;
    const UTCollationImplementationBase *get() { return storage.get(); }
};
