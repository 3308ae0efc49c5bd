-- The first two tables of a new database's catalog. The engine reads this
-- file when it creates a database: of each column it takes only its place,
-- its type and whether it is NOT NULL, so the columns are listed in the
-- order the engine numbers them. At most eight columns of each table may
-- allow NULL. Only these two statements may stand here.
CREATE TABLE SYS.ISYSTAB (
    "table_id"         UNSIGNED INT NOT NULL,
    "file_id"          SMALLINT NOT NULL,
    "count"            UNSIGNED BIGINT NOT NULL,
    "creator"          UNSIGNED INT NOT NULL,
    "table_page_count" INT NOT NULL,
    "ext_page_count"   INT NOT NULL,
    "commit_action"    INT NOT NULL,
    "share_type"       INT NOT NULL,
    "object_id"        UNSIGNED BIGINT NOT NULL,
    "last_modified_at" TIMESTAMP NULL,
    "table_name"       CHAR(128) NOT NULL,
    "table_type"       TINYINT NOT NULL,
    "replicate"        CHAR(1) NULL,
    "server_type"      TINYINT NOT NULL,
    "tab_page_list"    VARBINARY(32767) NULL,
    "ext_page_list"    VARBINARY(32767) NULL,
    "pct_free"         UNSIGNED INT NULL,
    "clustered_index_id"UNSIGNED INT NULL,
    "encrypted"        CHAR(1) NOT NULL
)
go
CREATE TABLE SYS.ISYSTABCOL (
    "table_id"         UNSIGNED INT NOT NULL,
    "column_id"        UNSIGNED INT NOT NULL,
    "domain_id"        SMALLINT NOT NULL,
    "nulls"            CHAR(1) NOT NULL,
    "width"            UNSIGNED INT NOT NULL,
    "scale"            SMALLINT NOT NULL,
    "object_id"        UNSIGNED BIGINT NOT NULL,
    "max_identity"     BIGINT NULL,
    "column_name"      CHAR(128) NOT NULL,
    "default"          VARCHAR(32767) NULL,
    "user_type"        UNSIGNED SMALLINT NULL,
    "column_type"      CHAR(1) NOT NULL,
    "compressed"       TINYINT NOT NULL,
    "collect_stats"    TINYINT NOT NULL,
    "inline_max"       SMALLINT NULL,
    "inline_long"      SMALLINT NULL,
    "lob_index"        BIT NULL
)
go
