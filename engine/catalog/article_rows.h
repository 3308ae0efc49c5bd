// The publication articles of a table read from its ISYSARTICLE rows: the
// catalog's article loader (cat_set_article_loader), which
// cat_table_ensure_loaded runs once per definition.
//
// Each article keeps its publication id and its WHERE condition and
// SUBSCRIBE BY expression, each parsed from the row's text with the
// stored-definition options into a heap of its own that goes with the
// expression (an_article_expr::heap). A text that does not parse leaves the
// parse error pending and the article out: a condition is never dropped in
// silence.
#pragma once

class TableDef;
struct a_table_article;

// The articles of the table in ascending publication order (none for a
// database without ISYSARTICLE).
void cat_load_table_articles(TableDef *def, a_table_article **list);

// Installs the loader (the database start; repeating it changes nothing).
void cat_install_article_loader();
