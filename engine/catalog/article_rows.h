// The publication articles of a table read from its ISYSARTICLE rows: the
// catalog's article loader (cat_set_article_loader), which
// cat_table_ensure_loaded runs once per definition.
//
// Each article keeps its publication id and its WHERE condition and
// SUBSCRIBE BY expression, each parsed from the row's text with the
// stored-definition options into a heap of its own that goes with the
// expression (an_article_expr::heap), and its columns from the
// ISYSARTICLECOL rows of (publication, table) as the table's column
// numbers, in the reverse of the catalog's order. A text that does not
// parse, or a column id the table does not have, leaves the error pending
// and the articles out: a condition or a column is never dropped in
// silence.
#pragma once

class TableDef;
struct a_table_article;

// The articles of the table in ascending publication order (none for a
// database without ISYSARTICLE).
void cat_load_table_articles(TableDef *def, a_table_article **list);

// Installs the loader (the database start; repeating it changes nothing).
void cat_install_article_loader();
