// The publication articles of a table from its ISYSARTICLE rows (see
// article_rows.h).
#include "engine/catalog/article_rows.h"

#include <string.h>

#include <string>
#include <vector>

#include "engine/catalog/catalog_columns.h"
#include "engine/catalog/catalog_cursor.h"
#include "engine/catalog/catalog_load.h"
#include "engine/catalog/column_def.h"
#include "engine/catalog/itable.h"
#include "engine/catalog/table_def.h"
#include "engine/parser/parser.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/request/statement_front.h"
#include "engine/request/stored_parse.h"

namespace {

// The stored-definition parse kinds of an article's texts: a SUBSCRIBE BY
// expression is parsed as the kind that marks a query standing for the
// whole expression as list-valued.
enum : int { PARSE_SEARCH_CONDITION = 3, PARSE_SUBSCRIBE_BY = 8 };

// The text parsed into a heap of its own; none (the parse error raised)
// when it does not parse.
an_article_expr *parse_expr(const std::string &text, int kind) {
    a_heap_handle heap = 0;
    heap_create(&heap, HEAP_KIND_PLAIN);
    pa_ParseStatus status;
    pa_Statement *root = ps_parse_stored_definition(reinterpret_cast<const void *>(heap), conn_current(),
                                                    text.c_str(), text.size(), kind, &status, PS_PARSE_NO_RAISE);
    if (root == nullptr || root->record == nullptr) {
        if (!err_pending()) ps_raise_parse_status(&status);
        if (!err_pending()) err_raise(ERR_RUNTIME);
        heap_destroy(&heap);
        return nullptr;
    }
    auto *e = new an_article_expr;
    e->tree = root->record;
    e->heap = heap;
    return e;
}

void free_article(a_table_article *a) {
    for (an_article_expr *e : {a->where, a->subscribe_by}) {
        if (e == nullptr) continue;
        if (e->heap != 0) heap_destroy(&e->heap);
        delete e;
    }
    while (an_article_column *col = a->columns) {
        a->columns = col->next;
        delete col;
    }
    delete a;
}

// The article's ISYSARTICLECOL rows, each put at the front of its column
// list as the table column's number. A column id the table does not have
// is a catalog inconsistency: raised, the article not given back (a
// publication never loses a column in silence).
bool load_article_columns(Database *db, TableDef *def, a_table_article *a) {
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSARTICLECOL);
    if (c == nullptr) return true;  // a database made before article columns
    catcur_set_key(c, SYSARTICLECOL_PUBLICATION_ID, uint32_t(a->publication_id));
    catcur_set_key(c, SYSARTICLECOL_TABLE_ID, def->table_id);
    std::vector<uint32_t> ids;
    while (catcur_fetch_next(c) == 1) {
        if (catcur_get_int(c, SYSARTICLECOL_PUBLICATION_ID) != uint32_t(a->publication_id) ||
            catcur_get_int(c, SYSARTICLECOL_TABLE_ID) != def->table_id)
            continue;
        ids.push_back(catcur_get_int(c, SYSARTICLECOL_COLUMN_ID));
    }
    catcur_free(c);
    if (ids.empty()) return !err_pending();
    if (def->columns == nullptr && !cat_table_read_columns(def)) return false;
    for (uint32_t id : ids) {
        const a_column_def *col = def->columns;
        while (col != nullptr && col->column_id() != id) col = col->next;
        if (col == nullptr) {
            err_raise1(ERR_RUNTIME, "article column not in its table");
            return false;
        }
        auto *entry = new an_article_column;
        entry->column_number = col->column_number();
        entry->next = a->columns;
        a->columns = entry;
    }
    return !err_pending();
}

}  // namespace

void cat_load_table_articles(TableDef *def, a_table_article **list) {
    *list = nullptr;
    Database *db = def != nullptr ? def->database : nullptr;
    if (db == nullptr || conn_current() == nullptr) return;
    a_catalog_cursor *c = cat_catalog_cursor(db, CATID_ISYSARTICLE);
    if (c == nullptr) return;
    catcur_set_key(c, SYSARTICLE_TABLE_ID, def->table_id);
    struct Row {
        int32_t publication;
        bool has_where, has_subscribe_by;
        std::string where, subscribe_by;
    };
    std::vector<Row> rows;
    while (catcur_fetch_next(c) == 1) {
        if (catcur_get_int(c, SYSARTICLE_TABLE_ID) != def->table_id) continue;
        Row r;
        r.publication = int32_t(catcur_get_int(c, SYSARTICLE_PUBLICATION_ID));
        r.has_where = !catcur_is_null(c, SYSARTICLE_WHERE_EXPR);
        if (r.has_where) r.where = catcur_get_cstring(c, SYSARTICLE_WHERE_EXPR);
        r.has_subscribe_by = !catcur_is_null(c, SYSARTICLE_SUBSCRIBE_BY_EXPR);
        if (r.has_subscribe_by) r.subscribe_by = catcur_get_cstring(c, SYSARTICLE_SUBSCRIBE_BY_EXPR);
        rows.push_back(std::move(r));
    }
    catcur_free(c);
    // Parsed with no cursor open; ascending publication order.
    for (const Row &r : rows) {
        auto *a = new a_table_article;
        a->publication_id = r.publication;
        if ((r.has_where && (a->where = parse_expr(r.where, PARSE_SEARCH_CONDITION)) == nullptr) ||
            (r.has_subscribe_by && (a->subscribe_by = parse_expr(r.subscribe_by, PARSE_SUBSCRIBE_BY)) == nullptr) ||
            !load_article_columns(db, def, a)) {
            // Nothing is given back with the error pending.
            free_article(a);
            while (a_table_article *done = *list) {
                *list = done->next;
                free_article(done);
            }
            return;
        }
        a_table_article **at = list;
        while (*at != nullptr && (*at)->publication_id < a->publication_id) at = &(*at)->next;
        a->next = *at;
        *at = a;
    }
}

void cat_install_article_loader() { cat_set_article_loader(cat_load_table_articles); }
