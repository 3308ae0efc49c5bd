// Column numbers (0-based, in table order) of the catalog tables that the
// statistics, id counters, remote servers, dbspace objects, foreign keys
// and CHECK constraints read and write, and the cursor over a catalog table
// by its id.
#pragma once

#include <stdint.h>

class Database;
class TableDef;
struct a_catalog_cursor;

enum : uint32_t {
    CATID_ISYSTAB = 1,
    CATID_ISYSIDX = 3,
    CATID_ISYSIDXCOL = 5,
    CATID_ISYSFKEY = 6,
    CATID_ISYSFILE = 7,
    CATID_ISYSUSER = 9,
    CATID_ISYSPROCEDURE = 14,
    CATID_ISYSPROCPARM = 15,
    CATID_ISYSTRIGGER = 16,
    CATID_ISYSPUBLICATION = 18,
    CATID_ISYSUSERTYPE = 24,
    CATID_ISYSREMOTETYPE = 25,
    CATID_ISYSJAR = 29,
    CATID_ISYSJAVACLASS = 30,
    CATID_ISYSJARCOMPONENT = 31,
    CATID_ISYSSERVER = 32,
    CATID_ISYSEXTERNLOGIN = 33,
    CATID_ISYSCAPABILITY = 42,
    CATID_ISYSCAPABILITYNAME = 43,
    CATID_ISYSREMOTEOPTIONTYPE = 44,
    CATID_ISYSSYNC = 46,
    CATID_ISYSEVENT = 48,
    CATID_ISYSWEBSERVICE = 54,
    CATID_ISYSCONSTRAINT = 56,
    CATID_ISYSCHECK = 57,
    CATID_ISYSVIEW = 58,
    CATID_ISYSOBJECT = 60,
};

// ISYSTAB
enum : uint32_t {
    SYSTAB_TABLE_ID = 0,
    SYSTAB_FILE_ID = 1,
    SYSTAB_COUNT = 2,
    SYSTAB_CREATOR = 3,
    SYSTAB_TABLE_PAGE_COUNT = 4,
    SYSTAB_EXT_PAGE_COUNT = 5,
    SYSTAB_COMMIT_ACTION = 6,
    SYSTAB_SHARE_TYPE = 7,
    SYSTAB_OBJECT_ID = 8,
    SYSTAB_LAST_MODIFIED_AT = 9,
    SYSTAB_TABLE_NAME = 10,
    SYSTAB_TABLE_TYPE = 11,
    SYSTAB_REPLICATE = 12,
    SYSTAB_SERVER_TYPE = 13,
    SYSTAB_TAB_PAGE_LIST = 14,
    SYSTAB_EXT_PAGE_LIST = 15,
    SYSTAB_PCT_FREE = 16,
    SYSTAB_CLUSTERED_INDEX_ID = 17,
    SYSTAB_ENCRYPTED = 18,
};
// ISYSIDX
enum : uint32_t {
    SYSIDX_TABLE_ID = 0,
    SYSIDX_INDEX_ID = 1,
    SYSIDX_OBJECT_ID = 2,
    SYSIDX_PHYS_INDEX_ID = 3,
    SYSIDX_FILE_ID = 4,
    SYSIDX_INDEX_CATEGORY = 5,
    SYSIDX_UNIQUE = 6,
    SYSIDX_INDEX_NAME = 7,
    SYSIDX_NOT_ENFORCED = 8,
};
// ISYSIDXCOL
enum : uint32_t {
    SYSIDXCOL_TABLE_ID = 0,
    SYSIDXCOL_INDEX_ID = 1,
    SYSIDXCOL_SEQUENCE = 2,
    SYSIDXCOL_COLUMN_ID = 3,
    SYSIDXCOL_ORDER = 4,
    SYSIDXCOL_PRIMARY_COLUMN_ID = 5,
};
// ISYSFKEY
enum : uint32_t {
    SYSFKEY_FOREIGN_TABLE_ID = 0,
    SYSFKEY_FOREIGN_INDEX_ID = 1,
    SYSFKEY_PRIMARY_TABLE_ID = 2,
    SYSFKEY_PRIMARY_INDEX_ID = 3,
    SYSFKEY_MATCH_TYPE = 4,
    SYSFKEY_CHECK_ON_COMMIT = 5,
    SYSFKEY_NULLS = 6,
};
// ISYSFILE
enum : uint32_t {
    SYSFILE_FILE_ID = 0,
    SYSFILE_FILE_NAME = 1,
    SYSFILE_DBSPACE_NAME = 2,
    SYSFILE_STORE_TYPE = 3,
    SYSFILE_LOB_MAP = 4,
};
// ISYSSERVER
enum : uint32_t {
    SYSSERVER_SRVID = 0,
    SYSSERVER_SRVNAME = 1,
    SYSSERVER_SRVCLASS = 2,
    SYSSERVER_SRVINFO = 3,
    SYSSERVER_SRVREADONLY = 4,
};
// ISYSEXTERNLOGIN
enum : uint32_t {
    SYSEXTLOGIN_USER_ID = 0,
    SYSEXTLOGIN_SRVID = 1,
    SYSEXTLOGIN_REMOTE_LOGIN = 2,
    SYSEXTLOGIN_REMOTE_PASSWORD = 3,
};
// ISYSCAPABILITY and ISYSCAPABILITYNAME
enum : uint32_t { SYSCAP_CAPID = 0, SYSCAP_SRVID = 1, SYSCAP_CAPVALUE = 2 };
enum : uint32_t { SYSCAPNAME_CAPID = 0, SYSCAPNAME_CAPNAME = 1 };
// ISYSCONSTRAINT and ISYSCHECK
enum : uint32_t {
    SYSCONSTRAINT_CONSTRAINT_ID = 0,
    SYSCONSTRAINT_CONSTRAINT_TYPE = 1,
    SYSCONSTRAINT_REF_OBJECT_ID = 2,
    SYSCONSTRAINT_TABLE_OBJECT_ID = 3,
    SYSCONSTRAINT_CONSTRAINT_NAME = 4,
};
enum : uint32_t { SYSCHECK_CHECK_ID = 0, SYSCHECK_CHECK_DEFN = 1 };

// ISYSVIEW
enum : uint32_t {
    SYSVIEW_VIEW_OBJECT_ID = 0,
    SYSVIEW_VIEW_DEF = 1,
    SYSVIEW_MV_BUILD_TYPE = 2,
    SYSVIEW_MV_REFRESH_TYPE = 3,
    SYSVIEW_MV_USE_IN_OPTIMIZATION = 4,
    SYSVIEW_MV_LAST_REFRESHED_AT = 5,
    SYSVIEW_MV_KNOWN_STALE_AT = 6,
};
// ISYSUSER
enum : uint32_t { SYSUSER_USER_ID = 0, SYSUSER_OBJECT_ID = 1, SYSUSER_USER_NAME = 2, SYSUSER_PASSWORD = 3 };
// ISYSUSERTYPE
enum : uint32_t {
    SYSUSERTYPE_TYPE_ID = 0,
    SYSUSERTYPE_CREATOR = 1,
    SYSUSERTYPE_DOMAIN_ID = 2,
    SYSUSERTYPE_NULLS = 3,
    SYSUSERTYPE_WIDTH = 4,
    SYSUSERTYPE_SCALE = 5,
    SYSUSERTYPE_TYPE_NAME = 6,
};
// ISYSPROCEDURE and ISYSPROCPARM
enum : uint32_t {
    SYSPROC_PROC_ID = 0,
    SYSPROC_CREATOR = 1,
    SYSPROC_OBJECT_ID = 2,
    SYSPROC_PROC_NAME = 3,
    SYSPROC_PROC_DEFN = 4,
};
enum : uint32_t {
    SYSPROCPARM_PROC_ID = 0,
    SYSPROCPARM_PARM_ID = 1,
    SYSPROCPARM_PARM_TYPE = 2,
    SYSPROCPARM_PARM_MODE_IN = 3,
    SYSPROCPARM_PARM_MODE_OUT = 4,
    SYSPROCPARM_DOMAIN_ID = 5,
    SYSPROCPARM_WIDTH = 6,
    SYSPROCPARM_SCALE = 7,
    SYSPROCPARM_USER_TYPE = 8,
    SYSPROCPARM_PARM_NAME = 9,
};
// The parameter kind of a result-set column (parm_type).
enum : uint32_t { PROCPARM_KIND_RESULT_COLUMN = 1 };

// The loaded definition of a catalog table with a reference (the caller
// releases it), or null when it is not loaded and cannot be opened.
TableDef *cat_catalog_table(Database *db, uint32_t table_id);
// A catalog cursor over catalog table table_id (it holds its own
// reference to the table); null when the table cannot be had.
a_catalog_cursor *cat_catalog_cursor(Database *db, uint32_t table_id);
// Sets a 64-bit integer column of the cursor's next write in the column's
// own domain (so its index keys match searches by that domain).
void cat_set_column_uint64(a_catalog_cursor *c, uint32_t n, uint64_t value);
