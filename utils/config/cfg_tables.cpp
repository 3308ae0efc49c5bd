// The keyword tables, fixed byte tables and built-in message texts, all
// generated at build time from the data files of this folder.
#include "utils/config/cfg_fixed.h"
#include "utils/config/cfg_params.h"
#include "utils/config/conn_resolve.h"

#include <cstdint>
#include "utils/config/cfg_tables_gen.h"

// Binds each generated row array to its row count and separator, so that one table object carries
// what a parse or a display text needs. Static checks hold two of the counts to the slot
// constants, and the typed rows are handed out as a pointer with a count beside it.
const cfg_keyword_table cfg_connection_table = {cfg_connection_keywords_rows, cfg_connection_keywords_count, ';'};
const cfg_keyword_table cfg_odbc_source_table = {cfg_odbc_source_keywords_rows, cfg_odbc_source_keywords_count, ';'};
const cfg_keyword_table cfg_client_info_table = {cfg_client_info_keywords_rows, cfg_client_info_keywords_count, ';'};
const cfg_keyword_table cfg_tls_table = {cfg_tls_keywords_rows, cfg_tls_keywords_count, ';'};
const cfg_keyword_table cfg_remote_source_table = {cfg_remote_source_keywords_rows, cfg_remote_source_keywords_count,
                                                   ';'};
const cfg_keyword_table cfg_sync_table = {cfg_sync_keywords_rows, cfg_sync_keywords_count, ','};
const cfg_keyword_table cfg_notifier_table = {cfg_notifier_keywords_rows, cfg_notifier_keywords_count, ';'};

// Only the number of rows is compared. Reordering rows would still build, yet CFG_UID and its
// fellows would then index other keywords.
static_assert(cfg_connection_keywords_count == CFG_CONNECTION_COUNT, "slot numbers follow the table");
static_assert(cfg_odbc_source_keywords_count == CFG_ODBC_SOURCE_COUNT, "data-source set size");

const cfg_typed_row *const cfg_conn_typed = cfg_conn_typed_rows;
const unsigned cfg_conn_typed_count = cfg_conn_typed_rows_count;
