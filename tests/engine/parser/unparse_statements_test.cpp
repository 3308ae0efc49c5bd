// The statement and definition printers: parse, unparse and parse again
// gives an equal record for every data-manipulation, transaction,
// definition and administration statement of a corpus, in both dialects,
// and unparsing is stable; the exact texts of the edge cases (types, table
// bodies, keys, references, GRANT, options); the two special roots; GRANT
// passwords, database keys and external-login passwords stay out of every
// text that is not a kept definition; the records of the administration
// statements; the unknown codes fail.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/parser/constants.h"
#include "engine/parser/ddl_builders.h"
#include "engine/parser/query_records.h"
#include "engine/parser/replication_builders.h"
#include "engine/parser/statements.h"
#include "engine/parser/unparser.h"
#include "engine/parser/utility_builders.h"
#include "engine/request/connection.h"
#include "tests/engine/parser/ddl_print.h"
#include "tests/engine/parser/parse_support.h"
#include "tests/engine/parser/record_cases.h"
#include "utils/streams/ut_stream.h"

namespace {

// Every ParseRun in these tests reads with these bits and unparse hands them to the printer, so a
// text is written and read back under the same base options. The expected texts lean on them: a
// plain "a INT" becomes "a integer null" because unmarked columns allow NULL, and a quoted name
// such as "o.code" has to read back as a name, not as a string. Changing a bit here changes the
// exact texts expected further down. Extra bits given to expect_round_trip go to its two parses
// and not to its prints.
constexpr uint32_t FLAGS = PA_OPT_USER_FUNCTIONS | PA_OPT_QUOTED_IDENTIFIER | PA_OPT_NULLS_BY_DEFAULT;

// root is untyped because not every printable thing is a statement: a pa_ReferentialAction or a
// single option setting can be a root too. The kind alone tells the printer what the pointer is,
// so the two must match; nothing here checks it. stored defaults to true, the kept-definition form
// with secrets in place, so a test about what may be shown to others must pass false itself.
Printed unparse(const void *root, uint32_t kind, uint16_t dialect = PA_DIALECT_SERVER, bool stored = true) {
    return print_tree(root, kind, dialect, FLAGS, stored);
}

// Scope guard for the password hasher, which is set through one global call. A test that parses
// GRANT ... IDENTIFIED BY with a plain password declares one of these before its first parse. The
// destructor sets nullptr and not whatever was installed earlier, so two guards nested in one
// scope would leave the outer one without its hasher.
struct HasherInstalled {
    HasherInstalled() { pa_set_password_hasher(test_password_hasher); }
    ~HasherInstalled() { pa_set_password_hasher(nullptr); }
};

// setup, when given, runs on each parse's context (a database service).
void expect_round_trip(const std::string &text, uint16_t dialect, uint32_t more_flags = 0,
                       const std::function<void(pa_ParseContext *)> &setup = nullptr) {
    // Callers run this helper in loops over long tables, so the trace carries the statement and
    // the dialect; without it a failure would name just a line in this helper.
    SCOPED_TRACE(text + (dialect == PA_DIALECT_SECOND ? " (second dialect)" : ""));
    // first stays in scope to the end of the helper because its root is needed twice, once for
    // printing and once for the comparison with the second parse.
    ParseRun first(text, 0, nullptr, nullptr, FLAGS | more_flags, setup);
    // A fatal assertion returns from this helper and not from the calling test, so one statement
    // that does not parse is reported and the caller's loop goes on to the next one.
    ASSERT_TRUE(first.ok()) << first.status.text;
    // Printed with stored left at true. With false, a key would come out as '********' and a GRANT
    // would lose its password clause, and the records read back from such a text could not equal
    // the first ones.
    Printed p = unparse(first.root, PA_UNPARSE_STATEMENTS, dialect);
    ASSERT_EQ(p.result, 1) << p.code << " after [" << p.text << "]";
    // The printed text is parsed with the same extra flags and the same setup as the source. A
    // domain name, for example, resolves through the database service that setup installs, so
    // leaving setup out here would make a correct text fail to parse.
    ParseRun second(p.text, 0, nullptr, nullptr, FLAGS | more_flags, setup);
    ASSERT_TRUE(second.ok()) << "printed: [" << p.text << "] " << second.status.text;
    // Records are compared, not source and printed text, because printing normalizes: "SAVE
    // TRANSACTION s" comes back as "savepoint s" in the server's dialect, yet both read as the
    // same record. The comparison sees as much as ddl_print::statement writes, so a new record
    // field has to be added there before this test can guard it.
    EXPECT_EQ(ddl_print::statement(second.root), ddl_print::statement(first.root)) << "printed: [" << p.text << "]";
    Printed again = unparse(second.root, PA_UNPARSE_STATEMENTS, dialect);
    // Printing what was read back must give the same text again. This catches a form that drifts
    // with each pass, and also a record difference that the printer writes out but the record
    // comparison above does not show.
    EXPECT_EQ(again.text, p.text);
}

// Every statement form the grammar builds outside procedure bodies.
const char *const CORPUS[] = {
    // transactions
    "COMMIT", "COMMIT WORK", "ROLLBACK", "COMMIT TRANSACTION t1", "ROLLBACK TRANSACTION t1",
    "ROLLBACK TRANSACTION", "SAVEPOINT s1", "RELEASE SAVEPOINT s1", "RELEASE SAVEPOINT", "PREPARE TO COMMIT",
    "PREPARE TRANSACTION", "BEGIN TRANSACTION", "BEGIN TRANSACTION t2", "SAVE TRANSACTION s2", "CHECKPOINT",
    "USE db1", "DROP VARIABLE v1",
    // administration
    "SET OPTION public.x =", "SET OPTION x = ON", "SET TEMPORARY OPTION o.x = 'a b'", "SET OPTION PRECISION = 30",
    "SET INTERNAL EXISTING TEMPORARY OPTION x = OFF", "SET EXISTING OPTION x = 5", "SET INTERNAL OPTION x = NULL",
    "SET OPTION x = word", "SETUSER", "SETUSER u1", "SETUSER WITH OPTION u1", "SET SESSION AUTHORIZATION 'u2'",
    "SET SESSION AUTHORIZATION WITH OPTION 'u2'", "DROP CONNECTION 5", "DROP CONNECTION -5",
    // settings named directly, SET REMOTE, FORWARD TO
    "SET nocount ON", "SET ANSI_NULLS OFF", "SET quoted_identifier ON", "SET rowcount 10", "SET rowcount r 10",
    "SET rowcount :n", "SET rowcount ?", "SET textsize 4096", "SET datefirst 7", "SET dateformat mdy",
    "SET language us_english", "SET role 'auditor' ON", "SET statistics io ON", "SET showplan SELECT OFF",
    "SET offsets FROM ON", "SET offsets EXECUTE OFF", "SET identity_insert o.t ON", "SET identity_insert d.o.t OFF",
    "SET \"table\" ON", "SET CHAR_CONVERT OFF", "SET CHAR_CONVERT ON", "SET CHAR_CONVERT ON WITH AUTO",
    "SET CHAR_CONVERT ON WITH conv1", "SET CHAR_CONVERT cp1252", "SET CHAR_CONVERT cp1252 WITH conv1",
    "SET CURSOR ROWS 20 FOR c1", "SET TRANSACTION ISOLATION LEVEL 2", "SET TRANSACTION ISOLATION LEVEL 0",
    "SET TRANSACTION ISOLATION LEVEL READ UNCOMMITTED", "SET TRANSACTION ISOLATION LEVEL READ COMMITTED",
    "SET TRANSACTION ISOLATION LEVEL REPEATABLE READ", "SET TRANSACTION ISOLATION LEVEL SERIALIZABLE",
    "SET TRANSACTION ISOLATION LEVEL SNAPSHOT", "SET TRANSACTION ISOLATION LEVEL STATEMENT SNAPSHOT",
    "SET TRANSACTION ISOLATION LEVEL READONLY STATEMENT SNAPSHOT", "SET CLOSE ON c1 OFF",
    "SET REMOTE ftp OPTION public.host = 'h1'", "SET REMOTE file OPTION directory = 'd 1'",
    "FORWARD TO", "FORWARD TO s1", "FORWARD TO 'srv 2'", "FORWARD TO s1 'select 1'", "FORWARD TO s1 {select 2}",
    "FORWARD TO s1 stmt",
    // events and services named by their statements
    "DROP EVENT e1", "TRIGGER EVENT e1", "TRIGGER EVENT e1 (p1 = 5, p2 = 'x' || 'y')", "WAIT FOR EVENT",
    "WAIT FOR EVENT e1, e2", "DROP SERVICE s1", "DROP WEB SERVICE s1",
    // events
    "CREATE EVENT e1", "CREATE EVENT e1 SCHEDULE s1 START TIME '1:00' EVERY 2 HOURS ON ('Monday') HANDLER BEGIN END",
    "CREATE EVENT e1 SCHEDULE START TIME '1:00' EVERY 5 MINUTES ON (1, 15, 31) START DATE '2026-01-01', "
    "SCHEDULE s2 BETWEEN '8:00' AND '17:00' EVERY 30 SECONDS DISABLE AT REMOTE "
    "HANDLER BEGIN DECLARE n INT; UPDATE t SET a = a + 1 WHERE b = 2; COMMIT END",
    "CREATE EVENT e2 TYPE ServerIdle WHERE event_condition('Interval') >= 10 AND event_condition('Name') = 2 "
    "AND f() < 3 ENABLE AT CONSOLIDATED HANDLER lbl: BEGIN ATOMIC DELETE FROM t END lbl",
    "CREATE EVENT e3 TYPE DiskSpace WHERE NULL AT ALL HANDLER EXTERNAL 'lib.so'",
    "CREATE EVENT e4 TYPE Connection ENABLE",
    "CREATE EVENT e5 HANDLER BEGIN DECLARE n INT; DECLARE LOCAL TEMPORARY TABLE w (a INT NOT NULL, b CHAR(4), "
    "PRIMARY KEY (a)) ON COMMIT PRESERVE ROWS; DECLARE LOCAL TEMPORARY TABLE w2 (c INT) NOT TRANSACTIONAL; "
    "INSERT INTO w VALUES (1, 'x') END",
    "ALTER EVENT e1 ADD SCHEDULE s3 START TIME '2:00'", "ALTER EVENT e1 MODIFY SCHEDULE s1 START TIME '3:00' EVERY 1 HOURS",
    "ALTER EVENT e1 SCHEDULE START TIME '3:00'", "ALTER EVENT e1 DELETE SCHEDULE s1 DISABLE AT CONSOLIDATED",
    "ALTER EVENT e1 HANDLER BEGIN COMMIT END ENABLE", "ALTER EVENT e1 MODIFY HANDLER EXTERNAL 'x'",
    "ALTER EVENT e1 DELETE HANDLER AT ALL", "ALTER EVENT e2 TYPE DiskSpace WHERE event_condition('x') > 1",
    "ALTER EVENT e2 DELETE TYPE", "ALTER EVENT e2 WHERE NULL ALTER HANDLER BEGIN END",
    // web services
    "CREATE SERVICE s1", "CREATE WEB SERVICE s1 TYPE 'raw' URL PATH ON AS SELECT 1",
    "CREATE SERVICE s2 AUTHORIZATION OFF SECURE ON USER u1 URL OFF USING NULL GROUP g1 FORMAT 'xml' "
    "DATATYPE IN AS CALL p(1, 'x')",
    "CREATE SERVICE s3 USER NULL URL ELEMENTS USING svc GROUP NULL FORMAT NULL DATATYPE OUT AS NULL",
    "ALTER SERVICE s1 USING 'ptr' DATATYPE ON", "ALTER WEB SERVICE s1 DATATYPE OFF AS DELETE FROM t WHERE a = 1",
    "ALTER SERVICE s1 AS SELECT a FROM t WHERE b = :x ORDER BY a",
    // publications, subscriptions, REMOTE, PASSTHROUGH
    "CREATE PUBLICATION p1 (TABLE t)", "CREATE PUBLICATION o.p1 FOR LOGSCAN (TABLE t (a, b) AS x WHERE a > 1, "
    "TABLE o.u SUBSCRIBE BY b, TABLE v WHERE c = 1 SUBSCRIBE BY d || 'x',)",
    "CREATE PUBLICATION p2 WITH SCRIPTED UPLOAD (TABLE t USING (PROCEDURE o.pi FOR UPLOAD INSERT, pd FOR UPLOAD DELETE, "
    "PROCEDURE pu FOR UPLOAD UPDATE), TABLE u (a) USING (pu FOR UPLOAD UPDATE,))",
    "CREATE PUBLICATION p3 FOR DOWNLOAD ONLY (TABLE t USING (PROCEDURE pi FOR UPLOAD INSERT))",
    "ALTER PUBLICATION p1 ADD TABLE t2 WHERE a = 1, MODIFY TABLE t (a), ALTER TABLE u, DROP TABLE v, "
    "DELETE TABLE w, RENAME p9",
    "ALTER PUBLICATION o.p1 RENAME p2", "DROP PUBLICATION o.p1",
    "CREATE SUBSCRIPTION TO p1 FOR u1", "CREATE SUBSCRIPTION TO o.p1 ('v 1') FOR u1, u2 WITH SYNCHRONIZATION",
    "DROP SUBSCRIPTION TO p1 FOR u1", "DROP SUBSCRIPTION TO p1 ('x') FOR u1 WITH SYNCHRONIZATION",
    "SYNCHRONIZE SUBSCRIPTION TO p1 FOR u1", "START SUBSCRIPTION TO p1 ('v') FOR u1, u2",
    "STOP SUBSCRIPTION TO p1 FOR u2",
    "REMOTE SENT u1", "REMOTE SENT u1 5 CONFIRM 7", "REMOTE RECEIVED u1 'x' CONFIRM 2", "REMOTE RECEIVED u1 3",
    "REMOTE RESEND u1", "REMOTE RESEND u1 4", "REMOTE RERECEIVE u1", "REMOTE RESET u1", "REMOTE SEND u1",
    "REMOTE USER u1", "PASSTHROUGH FOR u1, u2", "PASSTHROUGH ONLY FOR u1", "PASSTHROUGH FOR SUBSCRIPTION TO p1",
    "PASSTHROUGH ONLY FOR SUBSCRIPTION TO o.p1 ('v')", "PASSTHROUGH STOP",
    // synchronization
    "CREATE SYNCHRONIZATION SUBSCRIPTION TO p1 FOR u1 TYPE tcpip ADDRESS 'host=h' OPTION a = 'b', c = 5, d = x, e = :v",
    "CREATE SYNCHRONIZATION SUBSCRIPTION TO p1, o.p2 ADDRESS 'h'", "CREATE SYNCHRONIZATION SUBSCRIPTION FOR u1 ADDRESS a1",
    "CREATE SYNCHRONIZATION SUBSCRIPTION TO p1 FOR u1, u2 INACTIV TYPE 'http' ADDRESS 'h' OPTION k = 1.5",
    "CREATE SYNCHRONIZATION USER u1 ADDRESS 'h'", "CREATE SYNCHRONIZATION USER u1, u2 ACTIV TYPE tcpip ADDRESS 'h'",
    "CREATE SYNCHRONIZATION USER u1 INACTIV ADDRESS 'h' OPTION a = 'b'",
    "ALTER SYNCHRONIZATION USER u ADD OPTION a = 'b' DELETE ALL OPTION",
    "ALTER SYNCHRONIZATION SUBSCRIPTION TO p1 TYPE tcpip ADDRESS 'h2'",
    "ALTER SYNCHRONIZATION SUBSCRIPTION TO o.p1 FOR u1 MODIFY OPTION a = 2 DROP OPTION b ALTER OPTION c = x",
    "ALTER SYNCHRONIZATION SUBSCRIPTION FOR u1 OPTION a = 1, b = 'z' DELETE OPTION c",
    "DROP SYNCHRONIZATION SUBSCRIPTION FOR u1, u2", "DROP SYNCHRONIZATION USER u1",
    "DROP SYNCHRONIZATION SUBSCRIPTION TO p1, p2", "DROP SYNCHRONIZATION SUBSCRIPTION TO p1 UNCONDITIONALLY",
    "DROP SYNCHRONIZATION SUBSCRIPTION TO p1 FOR u1, u2", "START SYNCHRONIZATION DELETE", "STOP SYNCHRONIZATION DELETE",
    "VALIDATE TABLE o.t", "VALIDATE TABLE t WITH EXPRESS CHECK", "VALIDATE TABLE t WITH DATA CHECK",
    "VALIDATE MATERIALIZED VIEW mv WITH FULL CHECK", "VALIDATE INDEX o.t.i", "VALIDATE INDEX i",
    "VALIDATE INDEX i ON o.t", "VALIDATE PRIMARY KEY ON t", "VALIDATE FOREIGN KEY fk ON t", "VALIDATE CHECKSUM",
    "VALIDATE DATABASE", "REORGANIZE TABLE t", "REORGANIZE TABLE o.t INDEX i", "REORGANIZE TABLE t FOREIGN KEY f",
    "REORGANIZE MATERIALIZED VIEW mv PRIMARY KEY", "ALTER CACHE SET SIZE 4096", "ALTER CACHE RESUME RESIZING",
    "DROP CACHE", "ATTACH TRACING TO LOCAL DATABASE", "ATTACH TRACING TO 'uid=a' LIMIT SIZE 10 MB",
    "ATTACH TRACING TO 'uid=a' LIMIT SIZE 10", "ATTACH TRACING TO 'x' LIMIT HISTORY 3 HOURS",
    "DETACH TRACING WITH SAVE", "DETACH TRACING WITHOUT SAVE", "REFRESH TRACING LEVEL", "ALTER DATABASE CALIBRATE",
    "ALTER DATABASE CALIBRATE SERVER", "ALTER DATABASE CALIBRATE DBSPACE o.d1", "ALTER DATABASE CALIBRATE DBSPACE TEMPORARY",
    "ALTER DATABASE CALIBRATE DBSPACE TEMPORARY USING 20 MB", "ALTER DATABASE CALIBRATE PARALLEL READ",
    "ALTER DATABASE RESTORE DEFAULT CALIBRATION", "CREATE MESSAGE 20001 AS 'bad %1!'",
    "CREATE MESSAGE 20002 AS 'x' USER u1 FOR 'fr'", "DROP MESSAGE 20001", "DROP MESSAGE 20001 FOR 'fr'",
    "STOP ENGINE", "STOP ENGINE UNCONDITIONALLY",
    "CREATE DATABASE 'x.db'",
    "CREATE DATABASE 'x.db' TRANSACTION LOG ON 'x.log' MIRROR 'm.log' CASE IGNORE ACCENT FRENCH PAGE SIZE 8 KB "
    "COLLATION '1252' NCHAR COLLATION 'UCA' ENCODING 'utf8' BLANK PADDING ON ZMT JAVA OFF JLINKRA ON CHECKSUM ON "
    "DBA USER 'boss' DATABASE SIZE 10 MB",
    "CREATE DATABASE 'x.db' LOG OFF CASE RESPECT ACCENT RESPECT ACCENT IGNORE COLLATION FILE 'c.col' "
    "JAVA FROM FILE 'j.jar' JAVA JDK '1.8' ZMT COMPATIBLE PAGE SIZE 4096",
    "CREATE DATABASE 'x.db' COLLATION 'custom' DEFINITION 'a<b<c' CASE IGNORE",
    "CREATE DATABASE 'x.db' COLLATION 'c1' DEFINITION 'it''s' COLLATION '1252'",
    "CREATE DATABASE 'x.db' COLLATION 'custom' DEFINITION @def CASE IGNORE",
    "CREATE DATABASE 'x.db' COLLATION 'custom' DEFINITION defvar PAGE SIZE 4",
    "CREATE DATABASE 'x.db' LOG ON ENCRYPTED TABLE OFF", "CREATE DATABASE 'x.db' ENCRYPTED ON",
    "CREATE DATABASE 'x.db' ENCRYPTED TABLE ON ALGORITHM 'AES'",
    "ALTER DATABASE 'x.db' MODIFY", "ALTER DATABASE 'x.db' MODIFY LOG ON 'y.log' TRANSACTION LOG OFF",
    "ALTER DATABASE REMOVE JAVA", "ALTER DATABASE SET IDENTITY 'id1'", "DROP DATABASE 'x.db'",
    "ALTER DATABASE UPGRADE", "ALTER DATABASE UPGRADE JAVA ON PROCEDURE OFF JLINKRA OFF JAVA JDK '9'",
    "START DATABASE 'x.db'", "START DATABASE 'x.db' AS d1 AUTOSTOP OFF FOR READ ONLY USING DISTINCT SQLSTATE "
    "WITH SERVER NAME 's' DIRECTORY 'dir' WITH TRUNCATE AT CHECKPOINT",
    "STOP DATABASE d1", "STOP DATABASE d1 UNCONDITIONALLY", "ALTER DATABASE SET PARTNER FAILOVER",
    "ALTER DATABASE d1 FORCE START", "BACKUP DATABASE",
    "BACKUP DATABASE DIRECTORY 'bk' CRC ON ATTENDED OFF HISTORY ON BLOCK FACTOR 4 FULL INCREMENTAL "
    "INCREMENTAL SINCE FULL DBFILE ONLY TRANSACTION LOG RENAME TRANSACTION LOG TRUNCATE TRANSACTION LOG ONLY "
    "TRANSACTION LOG RENAME MATCH WITH COMMENT 'c' WAIT BEFORE START WAIT AFTER END ON EXISTING ERROR "
    "WITH CHECKPOINT LOG AUTO WITH CHECKPOINT LOG COPY WITH CHECKPOINT LOG NO COPY WITH CHECKPOINT LOG RECOVER "
    "AUTO TUNE WRITERS ON MAX BLOCK 64 KB MAX BLOCK 8 MAX PARALLEL READ 3",
    "BACKUP DATABASE TO 'tape' SIZE 100 STACKER 2", "BACKUP DATABASE TO @dest DIRECTORY @dir",
    "RESTORE DATABASE 'x.db'", "RESTORE DATABASE @arch FROM 'a' FROM @b CATALOG ONLY HISTORY OFF "
    "RENAME d1 TO 'n.db' BLOCK FACTOR 2",
    "CREATE SERVER s1 CLASS 'odbc' USING 'dsn=x'", "CREATE SERVER s1 CLASS 'odbc' USING 'dsn=x' READ ONLY",
    "DROP SERVER s1", "ALTER SERVER s1", "ALTER SERVER s1 CAPABILITY joins ON CLASS 'c' USING 'u'",
    "ALTER SERVER s1 USING 'u'", "ALTER SERVER s1 CONNECTION CLOSE", "ALTER SERVER s1 CONNECTION CLOSE ALL",
    "ALTER SERVER s1 CONNECTION CLOSE CURRENT", "ALTER SERVER s1 CONNECTION CLOSE 7",
    "CREATE EXTERNLOGIN u1 TO s1", "CREATE EXTERNLOGIN u1 TO s1 REMOTE LOGIN r1", "DROP EXTERNLOGIN u1 TO s1",
    "INSTALL JAVA FROM FILE 'a.class'", "INSTALL JAVA UPDATE FROM @bytes", "INSTALL JAVA NEW FROM 'x' || 'y'",
    "INSTALL JAVA JAR 'j1' ONLY a.b.C, a.*, D FROM FILE @f", "INSTALL JAVA UPDATE JAR 'j1' FROM 0x00 || @b",
    "INSTALL JAVA JAR 'j1' COMPONENT FROM FILE 'c.jar'", "INSTALL JAVA JAR 'j1' COMPONENT FROM @v",
    "INSTALL JAVA EXTERNAL JAR 'j2' ONLY p.Q FROM FILE 'e.jar'", "INSTALL JAVA EXTERNAL JAR 'j2' FROM FILE 'e.jar'",
    "INSTALL JAVA EJB 'b1' FROM FILE 'b.jar'", "REMOVE JAVA CLASS a.b.C, D", "REMOVE JAVA PACKAGE a.b",
    "REMOVE JAVA JAR 'j1', 'j2' RETAIN CLASSES", "REMOVE JAVA JAR 'j1'", "REMOVE JAVA EJB 'b1' RETAIN CLASSES",
    "START JAVA", "STOP JAVA",
    "CREATE REMOTE MESSAGE TYPE ftp ADDRESS 'ftp://h'", "CREATE REMOTE TYPE file", "ALTER REMOTE TYPE ftp ADDRESS 'x'",
    "ALTER REMOTE MESSAGE TYPE ftp", "DROP REMOTE MESSAGE TYPE ftp", "DROP REMOTE TYPE file",
    // data manipulation
    "INSERT INTO t VALUES (1, DEFAULT)", "INSERT INTO o.t (a, b) SELECT a, b FROM u",
    "INSERT INTO t ON EXISTING ERROR VALUES (1)", "INSERT INTO t ON EXISTING SKIP VALUES (1)",
    "INSERT INTO t ON EXISTING UPDATE DEFAULTS ON VALUES (1)", "INSERT INTO t WITH AUTO NAME SELECT a FROM u",
    "INSERT INTO t ON EXISTING UPDATE SKIP 2 WITH AUTO NAME SELECT a FROM u", "INSERT INTO t SKIP 3 VALUES (2)",
    "UPDATE t SET a = 1 WHERE b = 2", "UPDATE t SET a = 1 FROM t, u WHERE t.k = u.k",
    "UPDATE t SET a = 1 WHERE CURRENT OF c1",
    "UPDATE t SET a = 1 VERIFY (a, o.t.b) VALUES (3, 4) WHERE k = 1",
    "UPDATE t PUBLICATION p1 WHERE a > 1", "UPDATE t PUBLICATION o.p1 SUBSCRIBE BY a + 1",
    "UPDATE t PUBLICATION p1 WHERE a > 1 SUBSCRIBE BY b",
    "UPDATE t PUBLICATION p1 OLD WHERE a = 1 NEW WHERE a = 2",
    "UPDATE t PUBLICATION p1 OLD WHERE a = 1 NEW WHERE a = 2 OLD SUBSCRIBE BY b NEW SUBSCRIBE BY c",
    "UPDATE t PUBLICATION p1 OLD SUBSCRIBE BY b NEW SUBSCRIBE BY c", "DELETE FROM t WHERE a = 1",
    "DELETE FROM t WHERE CURRENT OF c1", "TRUNCATE TABLE o.t", "READTEXT t.c p 0 10 HOLDLOCK",
    "READTEXT o.t.c 'x' 1 2", "WRITETEXT t.c p WITH LOG 'data'", "WRITETEXT BULK t.c p",
    "WRITETEXT BULK t.c 0x10 WITH LOG",
    // data movement
    "LOAD TABLE t FROM 'a', 'b' SKIP 1 FORMAT 'ASCII' STATISTICS OFF",
    "LOAD INTO TABLE o.t (a, b ASCII (4) NULL (BLANKS, ZEROS, 'NA'), c BINARY WITH NULL BYTE, d PREFIX 2, "
    "e 'fmt', f DATE ('YYYY'), g DATETIME ('x'), h NULL ('-', ''), FILLER (), FILLER (3), FILLER (PREFIX 4), "
    "FILLER ('ab')) FROM 'f', @g STATISTICS ON (a, b)",
    "LOAD TABLE t FROM 'f' QUOTES ON ESCAPES OFF STRIP OFF STRIP RTRIM STRIP LTRIM STRIP BOTH FORMAT BINARY "
    "FORMAT BCP DELIMITED BY ',' ORDER ON ESCAPE CHAR '\\' HEXADECIMAL OFF QUOTE '\"' ROW DELIMITED BY 'r' "
    "ENCODING 'utf8' WITH CHECKPOINT ON CHECK CONSTRAINTS OFF DEFAULTS ON SKIP 2 PCTFREE 10 COMPUTES OFF "
    "COMMENTS INTRODUCED BY '--' STATISTICS ON ALL COLUMNS",
    "LOAD TABLE t FROM 'f' STATISTICS ON KEY COLUMNS",
    "UNLOAD TABLE t TO 'f' APPEND ON QUOTES OFF FORMAT ASCII", "UNLOAD FROM MATERIALIZED VIEW mv TO @file",
    "UNLOAD SELECT * FROM t TO 'f' APPEND ON ENCODING 'x'", "UNLOAD SELECT a FROM t ORDER BY a TO 'f'",
    // tables (the first two as the catalog's bootstrap has them)
    "CREATE TABLE SYS.ISYSTAB (table_id UNSIGNED INT NOT NULL, file_id SMALLINT NOT NULL, "
    "count UNSIGNED BIGINT NOT NULL)",
    "create table SYS.ISYSTABCOL (\n table_id unsigned int not null,\n column_id unsigned int not null,\n"
    " domain_id smallint not null,\n nulls char(1) not null,\n width unsigned int not null,\n"
    " scale smallint not null,\n primary key (table_id, column_id))",
    "CREATE TABLE t (a INT, b INT)",
    "CREATE TABLE o.t (a INT NOT NULL DEFAULT 5, b CHAR(10) NULL INLINE 4 PREFIX USE DEFAULT COMPRESSED, "
    "c INT IDENTITY, d BIT, PRIMARY KEY (a)) IN space1 ENCRYPTED",
    "CREATE TABLE t (a INT UNIQUE CLUSTERED, b INT CONSTRAINT bpk PRIMARY KEY)",
    "CREATE TABLE t (a INT PRIMARY KEY WITH HASH SIZE 8, b INT CONSTRAINT u1 UNIQUE)",
    "CREATE TABLE t (a INT, CONSTRAINT pos CHECK (a > 0), CHECK (a < 100 OR a IS NULL))",
    "CREATE TABLE t (a INT CHECK (a > 0) DEFAULT TIMESTAMP, b TIMESTAMP DEFAULT UTC TIMESTAMP)",
    "CREATE TABLE t (a INT DEFAULT GLOBAL AUTOINCREMENT (1000), b INT DEFAULT -3, c CHAR(4) DEFAULT 'x', "
    "d INT DEFAULT LAST USER, e INT DEFAULT CURRENT TIMESTAMP, f INT DEFAULT NULL, g INT DEFAULT AUTOINCREMENT, "
    "h INT DEFAULT GLOBAL AUTOINCREMENT)",
    "CREATE TABLE t (a INT DEFAULT abs(-2), b INT DEFAULT (1 + 2), c INT COMPUTE (a * 2), d INT NO INDEX, "
    "e LONG VARCHAR INDEX)",
    "CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u)",
    "CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON DELETE CASCADE)",
    "CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON DELETE CASCADE ON UPDATE SET NULL)",
    "CREATE TABLE t (a INT, b INT, CONSTRAINT f1 NOT NULL FOREIGN KEY (a DESC, b) REFERENCES o.u (x, y) "
    "MATCH UNIQUE FULL ON UPDATE RESTRICT CHECK ON COMMIT CLUSTERED FOR OLAP WORKLOAD)",
    "CREATE TABLE t (a INT, FOREIGN KEY r1 (a) REFERENCES u (k) MATCH SIMPLE ON UPDATE SET DEFAULT)",
    "CREATE TABLE t (a INT NOT NULL REFERENCES u (k) ON UPDATE SET DEFAULT)",
    "CREATE TABLE t (a INT, UNIQUE (a) WITH HASH SIZE 8 COMPARISONS)", "CREATE TABLE t (a INT, PCTFREE 20)",
    "CREATE TABLE t (a INT, UNIQUE (a) WITH TRIES)",
    "CREATE TABLE t (a NUMERIC(10,2), b DECIMAL(10), c DECIMAL, d FLOAT(8), e REAL, f DOUBLE, g VARCHAR(10 CHAR), "
    "h NCHAR(4), i NVARCHAR(9), j BINARY(3), k VARBINARY(7), l LONG BINARY, m UNIQUEIDENTIFIER, n TIME, o DATE, "
    "p TIMESTAMP, q VARBIT(5), r LONG VARBIT, s XML, u TINYINT, v SMALLINT, w UNSIGNED SMALLINT, x BIGINT, "
    "y UNSIGNED BIGINT, z UNSIGNED INT, aa LONG NVARCHAR)",
    "CREATE EXISTING TABLE t (a INT) AT 'srv;db;;t'", "CREATE EXISTING TABLE o.t AT 'srv;;;t'",
    "CREATE TABLE t (a INT) AT 'srv;;;t' LOCAL ONLY",
    "CREATE LOCAL TEMPORARY TABLE t (a INT) ON COMMIT PRESERVE ROWS", "CREATE LOCAL TEMPORARY TABLE t (a INT)",
    "CREATE GLOBAL TEMPORARY TABLE t (a INT) NOT TRANSACTIONAL SHARE BY ALL",
    "CREATE GLOBAL TEMPORARY TABLE o.t (a INT) IN s1 ON COMMIT DELETE ROWS",
    "DECLARE LOCAL TEMPORARY TABLE t (a INT) ON COMMIT DELETE ROWS",
    "DECLARE LOCAL TEMPORARY TABLE t (a INT) NOT TRANSACTIONAL", "CREATE TABLE #tmp (a INT)", "DROP TABLE o.t",
    "DROP TABLE #tmp",
    // ALTER TABLE, every code
    "ALTER TABLE t ADD c INT NOT NULL", "ALTER TABLE t ADD c INT NOT NULL, ADD (d INT, CHECK (d > 1))",
    "ALTER TABLE t ADD PRIMARY KEY (a), ADD UNIQUE (b), ADD FOREIGN KEY (a) REFERENCES u, ADD PCTFREE 5",
    "ALTER TABLE t ALTER c ADD CONSTRAINT k CHECK (c > 0)", "ALTER TABLE t ALTER c CHAR(20), MODIFY d NOT NULL DEFAULT 3 INLINE 8",
    "ALTER TABLE t ALTER c SET DEFAULT 1, ALTER d DROP DEFAULT, ALTER e SET COMPUTE (f + 1), ALTER g DROP COMPUTE",
    "ALTER TABLE t ALTER c CHECK NULL, ALTER d NOT COMPRESSED NO INDEX, ALTER e COMPRESSED PREFIX 3 INDEX",
    "ALTER TABLE t ALTER c CHECK (c > 1), ALTER d CONSTRAINT k3 CHECK NULL",
    "ALTER TABLE t ALTER CONSTRAINT k CHECK (a < 9)", "ALTER TABLE t DROP c, DELETE d", "ALTER TABLE t DROP FOREIGN KEY fk1",
    "ALTER TABLE t DROP PRIMARY KEY, DROP CHECK", "ALTER TABLE t DROP CONSTRAINT k, ALTER c DROP CHECK, ALTER d DELETE CONSTRAINT k2",
    "ALTER TABLE t DROP UNIQUE (a, b)", "ALTER TABLE t RENAME u", "ALTER TABLE t RENAME a TO b",
    "ALTER TABLE t RENAME CONSTRAINT k TO k2", "ALTER TABLE t REPLICATE ON, REPLICATE OFF", "ALTER TABLE t PCTFREE DEFAULT",
    "ALTER TABLE t DISABLE VIEW DEPENDENCIES", "ALTER TABLE t ENCRYPTED", "ALTER TABLE t NOT ENCRYPTED",
    "ALTER VIEW v NOT ENCRYPTED", "ALTER DOMAIN d RENAME e",
    // indexes
    "CREATE UNIQUE CLUSTERED INDEX i ON o.t (a ASC, b DESC) WITH HASH SIZE 8 IN s2 FOR OLAP WORKLOAD",
    "CREATE VIRTUAL INDEX i ON t (a)", "CREATE INDEX i ON t (a) WITH TRIES", "CREATE INDEX i ON t (a) WITH COMPARISONS",
    "CREATE INDEX i ON t (a) WITH COMPARISONS, HASH SIZE 9", "CREATE INDEX i ON t (upper(a) AS ua)",
    "DROP INDEX i", "DROP INDEX t.i", "DROP INDEX o.t.i", "ALTER INDEX i ON o.t RENAME AS j",
    "ALTER PRIMARY KEY ON t CLUSTERED", "ALTER FOREIGN KEY f ON t NONCLUSTERED", "ALTER INDEX i ON t REBUILD",
    // domains, views
    "CREATE DOMAIN d AS INT NOT NULL DEFAULT 0 CHECK (@d > 0)", "CREATE DATATYPE d2 CHAR(4) NULL", "DROP DOMAIN d",
    "CREATE VIEW v AS SELECT a FROM t", "CREATE VIEW o.v (x, y) AS SELECT a, b FROM t WITH CHECK OPTION",
    "ALTER VIEW v AS SELECT a FROM t", "CREATE VIEW v HIDDEN 'xyz'", "ALTER VIEW v SET HIDDEN", "ALTER VIEW v RECOMPILE",
    "ALTER VIEW v ENABLE", "ALTER VIEW v DISABLE", "ALTER MATERIALIZED VIEW v ENABLE USE IN OPTIMIZATION",
    "ALTER MATERIALIZED VIEW v DISABLE USE IN OPTIMIZATION", "ALTER MATERIALIZED VIEW v ADD PCTFREE 20",
    "ALTER MATERIALIZED VIEW v DROP PCTFREE", "CREATE MATERIALIZED VIEW mv AS SELECT a FROM t",
    "CREATE MATERIALIZED VIEW o.mv (x) IN s1 AS SELECT a FROM t", "REFRESH MATERIALIZED VIEW mv",
    "REFRESH MATERIALIZED VIEW o.mv WITH ISOLATION LEVEL READONLY STATEMENT SNAPSHOT FORCE BUILD",
    "REFRESH MATERIALIZED VIEW mv WITH EXCLUSIVE MODE", "REFRESH MATERIALIZED VIEW mv WITH ISOLATION LEVEL READ COMMITTED",
    "DROP VIEW o.v",
    // dbspaces, statistics, COMMENT, LOCK, schemas
    "CREATE DBSPACE s1 AS 'file.db'", "ALTER DBSPACE s1 RENAME 'f2.db'", "ALTER DBSPACE s1 ADD 10 MB",
    "ALTER DBSPACE s1 ADD 10", "DROP DBSPACE s1", "CREATE STATISTICS t", "CREATE STATISTICS o.t (a, b) WITH 50 VALUES",
    "ALTER STATISTICS t (a) AUTO UPDATE DISABLE", "ALTER STATISTICS t AUTO UPDATE ENABLE", "DROP STATISTICS t (a) DENSITY ONLY",
    "DROP STATISTICS t", "COMMENT ON TABLE o.t IS 'text'", "COMMENT ON COLUMN t.c IS NULL",
    "COMMENT ON USER u IS 'x'", "COMMENT ON VIEW v IS 'x'", "COMMENT ON MATERIALIZED VIEW v IS 'x'",
    "COMMENT ON INDEX t.i IS 'x'", "COMMENT ON PRIMARY KEY ON t IS 'x'", "COMMENT ON FOREIGN KEY t.f IS 'x'",
    "COMMENT ON PROCEDURE o.p IS 'x'", "COMMENT ON TRIGGER t.tr IS 'x'", "COMMENT ON PUBLICATION p IS 'x'",
    "COMMENT ON REMOTE TYPE rt IS 'x'", "COMMENT ON INTEGRATED LOGIN u IS 'x'", "COMMENT ON KERBEROS LOGIN u IS 'x'",
    "COMMENT ON JAVA CLASS 'c' IS 'x'", "COMMENT ON JAVA JAR 'j' IS 'x'", "COMMENT ON EVENT e IS 'x'",
    "COMMENT ON SERVICE s IS 'x'", "COMMENT TO PRESERVE FORMAT ON PROCEDURE p IS 'x'", "LOCK TABLE t IN SHARE MODE",
    "LOCK TABLE o.t WITH HOLD IN EXCLUSIVE MODE", "LOCK DBSPACE s1 IN SHARE MODE",
    "CREATE SCHEMA AUTHORIZATION u CREATE TABLE t (a INT) CREATE VIEW v AS SELECT a FROM t GRANT SELECT ON t TO u2",
    // GRANT and REVOKE
    "GRANT SELECT, INSERT ON t TO u1, u2", "GRANT ALL ON o.t TO u WITH GRANT OPTION FROM g",
    "GRANT SELECT (a, b), UPDATE (c), DELETE ON t TO u", "GRANT INDEX, ALTER, REFERENCES (d) ON t TO u",
    "GRANT EXECUTE ON o.p TO u", "GRANT CONNECT TO u1, u2", "GRANT DBA, RESOURCE TO u",
    "GRANT SCHEDULE, GROUP, PUBLISH, REMOTE DBA, BACKUP, VALIDATE TO u", "GRANT MEMBERSHIP IN GROUP g1, g2 TO u",
    "GRANT CONNECT TO u AT 3", "GRANT CONNECT TO u1, u2 IDENTIFIED BY pw1, 'pw 2'",
    "GRANT CONNECT TO u IDENTIFIED BY ENCRYPTED 'stored'", "GRANT INTEGRATED LOGIN TO u",
    "GRANT KERBEROS LOGIN, INTEGRATED LOGIN TO u1 AS USER dbu", "GRANT REMOTE TO u TYPE file ADDRESS 'a1'",
    "GRANT CONSOLIDATE TO u TYPE ftp, smtp ADDRESS 'a1', 'a2' SEND EVERY '1:00'",
    "GRANT REMOTE TO u TYPE file ADDRESS 'a1' SEND AT '2:00'", "REVOKE CONNECT FROM u", "REVOKE DBA, RESOURCE FROM u1, u2",
    "REVOKE MEMBERSHIP IN GROUP g FROM u", "REVOKE INTEGRATED LOGIN FROM u", "REVOKE SELECT, UPDATE (c) ON t FROM u",
    "REVOKE ALL PRIVILEGES ON t FROM u", "REVOKE REMOTE FROM u", "REVOKE CONSOLIDATE FROM u", "REVOKE EXECUTE ON p FROM u",
};

// Forms that read back otherwise in the second dialect: ROLLBACK TO
// SAVEPOINT prints as ROLLBACK TRANSACTION, which is the second dialect's
// rollback of a savepoint but reads back as the transaction form; CREATE
// VARIABLE prints as that dialect's DECLARE, a statement of its bodies.
const char *const SERVER_DIALECT_ONLY[] = {"ROLLBACK TO SAVEPOINT s1", "ROLLBACK TO SAVEPOINT", "SAVEPOINT",
                                           "ROLLBACK SUBTRANSACTION s1", "CREATE VARIABLE v1 INT",
                                           "CREATE VARIABLE v2 CHAR(10)"};

// Statements holding a key or a password ("Secret" in each), kept whole in
// a stored definition and never shown otherwise.
const char *const SECRETS[] = {
    "CREATE DATABASE 'x.db' DBA PASSWORD 'Secret1' ENCRYPTED ON KEY 'Secret2' ALGORITHM 'AES256'",
    "CREATE DATABASE 'x.db' ENCRYPTED TABLE ALGORITHM 'AES' KEY 'Secret3'",
    "CREATE DATABASE 'x.db' ENCRYPTED KEY 'Secret4'", "ALTER DATABASE 'x.db' MODIFY KEY 'Secret5'",
    "DROP DATABASE 'x.db' KEY 'Secret6'", "CREATE DECRYPTED FILE 'p.db' FROM 'e.db' KEY 'Secret7'",
    "CREATE ENCRYPTED FILE 'e.db' FROM 'p.db' KEY 'Secret8' ALGORITHM 'AES'",
    "CREATE ENCRYPTED FILE 'e.db' FROM 'p.db' KEY 'Secret9' OLD KEY 'SecretA'",
    "RESTORE DATABASE 'x.db' FROM 'a' KEY 'SecretB'", "START DATABASE 'x.db' KEY 'SecretC' AUTOSTOP ON",
    "CREATE EXTERNLOGIN u1 TO s1 REMOTE LOGIN r1 IDENTIFIED BY 'SecretD'",
    "CREATE EXTERNLOGIN u1 TO s1 REMOTE LOGIN r1 IDENTIFIED BY SecretE",
    "CREATE EXTERNLOGIN u1 TO s1 REMOTE LOGIN r1 IDENTIFIED BY ENCRYPTED 'SecretF'",
};

// Runs the round trip over the tables above: CORPUS in both dialects, SERVER_DIALECT_ONLY in the
// server's dialect alone, and the forms that need binary hexadecimal literals in both. A new
// statement form belongs in CORPUS; it moves to SERVER_DIALECT_ONLY if its second-dialect text
// reads back as a different record.
TEST(UnparseStatements, CorpusReadsBackAsTheSameRecordsInBothDialects) {
    // Needed because CORPUS holds GRANT CONNECT statements with plain passwords, and it has to be
    // in place before the first parse.
    HasherInstalled hashing;
    for (uint16_t dialect : {PA_DIALECT_SERVER, PA_DIALECT_SECOND})
        for (const char *c : CORPUS) expect_round_trip(c, dialect);
    // One dialect suffices here. "ROLLBACK TO SAVEPOINT s1", for instance, prints as "rollback
    // transaction s1" in the second dialect, and that text reads back as the transaction form, so
    // the comparison of records would fail there by design.
    for (const char *c : SERVER_DIALECT_ONLY) expect_round_trip(c, PA_DIALECT_SERVER);
    // Hexadecimal literals are binary ones only under the option; LOAD
    // STATISTICS takes binary literals, and a stored GRANT password reads
    // back either way.
    for (uint16_t dialect : {PA_DIALECT_SERVER, PA_DIALECT_SECOND}) {
        expect_round_trip("LOAD STATISTICS t.c 1, -2, 3, 4, 0x01, 0x0203", dialect, PA_OPT_HEX_IS_BINARY);
        expect_round_trip("GRANT CONNECT TO u1, u2 IDENTIFIED BY pw1, 'pw 2'", dialect, PA_OPT_HEX_IS_BINARY);
        // A kept key or password may be printed as a hexadecimal literal instead of a quoted
        // string, so these statements are read back under the option that makes such a literal
        // binary.
        for (const char *c : SECRETS) expect_round_trip(c, dialect, PA_OPT_HEX_IS_BINARY);
    }
}

// Parse and print in one step for tests that compare texts. The source is parsed with FLAGS
// whatever the dialect; the dialect argument steers the printing alone. A failure comes back as a
// string such as "parse error: ..." or "error 534 after [...]", so a comparison with an expected
// text fails and shows the reason in the same message. A test that only looks for the absence of a
// word would accept such a string, so it should use unparse and check the result itself.
std::string printed(const std::string &text, uint16_t dialect = PA_DIALECT_SERVER, bool stored = true) {
    ParseRun run(text, 0, nullptr, nullptr, FLAGS);
    if (!run.ok()) return "parse error: " + std::string(run.status.text);
    Printed p = unparse(run.root, PA_UNPARSE_STATEMENTS, dialect, stored);
    // The text written before the failure is included, which shows how far the printer came.
    if (p.result != 1) return "error " + std::to_string(p.code) + " after [" + p.text + "]";
    return p.text;
}

// A hidden definition's scrambled text longer than one constant piece (the
// parser keeps it in pieces) is printed whole, for every kind that has one.
TEST(UnparseStatements, LongHiddenTextsArePrintedWhole) {
    // The text must not repeat itself, or a lost, doubled or swapped piece could go unseen. The
    // parts are "q0", "q7919", "q5831", "q3743" and so on: 2 * 7919 = 15838, less 10007 is 5831.
    // As 10007 is prime, the numbers repeat only after 10007 steps, and since a part has at least
    // 2 characters the loop ends within 10000 steps. A part has at most 6 characters, so the
    // result is between 20000 and 20005 long.
    std::string scrambled;
    for (int i = 0; scrambled.size() < 20000; ++i) scrambled += "q" + std::to_string(i * 7919 % 10007);
    // The text consists of "q" and digits, so it needs no doubled quotes and can be searched for
    // exactly as written. Searching with both quotes included also proves that nothing was cut off
    // or added at either end.
    const std::string quoted = "'" + scrambled + "'";
    for (const std::string head : {"CREATE VIEW v HIDDEN ", "ALTER VIEW v HIDDEN ", "CREATE PROCEDURE p HIDDEN ",
                                   "CREATE FUNCTION f HIDDEN ", "CREATE TRIGGER tr ON t HIDDEN "}) {
        // Should the parse or the print fail, printed returns a short error string, which does not
        // contain the quoted text, so the next check fails as it should.
        const std::string text = printed(head + quoted);
        // The message gives the size and not the text, which would put 20000 characters into the
        // log.
        EXPECT_NE(text.find(quoted), std::string::npos) << head << "printed " << text.size() << " bytes";
        // The printed definition is parsed and printed once more. Equality shows that the pieces
        // are joined back in order on reading as well as on printing.
        EXPECT_EQ(printed(text), text) << head;
    }
}

// Pins the forms a round trip cannot pin, since any text that reads back equal would pass there.
// Among them: a scale of 0 is dropped, so DECIMAL(10, 0) prints as decimal(10); FLOAT without a
// length prints as real; a column in a table-level UNIQUE turns "not null"; the six privileges of
// one GRANT fold into "all privileges"; and a temporary table without an ON COMMIT clause gets "on
// commit delete rows". Spaces and line breaks count, so a change of layout in the printer has to
// be made here too.
TEST(UnparseStatements, ExactTexts) {
    const struct {
        const char *text;
        // The dialect to print in, as a number: "SAVE TRANSACTION s" printed with 0 gives
        // "savepoint s", and "SAVEPOINT s" printed with 1 gives "save transaction s". The parse is
        // the same for both.
        uint16_t dialect;
        const char *expected;
    } cases[] = {
        {"CREATE TABLE t (a DECIMAL(10, 0), b DECIMAL, c FLOAT, d DOUBLE, e VARCHAR(10 CHAR))", 0,
         "create table t(\n  a decimal(10) null,\n  b decimal null,\n  c real null,\n  d double null,\n"
         "  e varchar(10 char) null,\n  )"},
        // Every element of a table body, the last included, is followed by ",".
        {"CREATE TABLE t (a INT NOT NULL, b INT NOT NULL, PRIMARY KEY (a, b))", 0,
         "create table t(\n  a integer not null,\n  b integer not null,\n  primary key(a,b),\n  )"},
        {"CREATE GLOBAL TEMPORARY TABLE t (a INT)", 0,
         "create global temporary table t(\n  a integer null,\n  ) on commit delete rows"},
        {"DECLARE LOCAL TEMPORARY TABLE t (a INT)", 0, "declare local temporary table t(\n  a integer null,\n  ) on commit delete rows"},
        {"GRANT SELECT, INSERT, DELETE, UPDATE, INDEX, ALTER ON t TO u", 0, "grant all privileges on t to u"},
        {"CREATE TABLE t (a INT, FOREIGN KEY (a) REFERENCES u ON DELETE RESTRICT)", 0,
         "create table t(\n  a integer null,\n  foreign key(a) references u on delete restrict,\n  )"},
        {"CREATE TABLE t (a INT, UNIQUE (a) WITH COMPARISONS HASH SIZE 8)", 0,
         "create table t(\n  a integer not null,\n  unique(a) with comparisons  hash size 8,\n  )"},
        {"CREATE INDEX i ON t (a) WITH COMPARISONS, HASH SIZE 8", 0, "create index i on t(a) with comparisons, hash size 8"},
        {"ALTER TABLE t ADD c INT, RENAME a TO b", 0, "alter table t add\n  c integer null,rename a to b"},
        {"SAVE TRANSACTION s", 0, "savepoint s"},
        {"SAVEPOINT s", 1, "save transaction s"},
        {"COMMIT TRANSACTION x", 0, "commit transaction x"},
        {"ROLLBACK TO SAVEPOINT s", 1, "rollback transaction s"},
        {"PREPARE TO COMMIT", 1, "prepare transaction"},
        {"INSERT INTO t SKIP 2 WITH AUTO NAME SELECT a FROM u", 0, "insert into t skip 2 with auto name select a from u"},
        {"UPDATE t SET a = 1 VERIFY (a) VALUES (2)", 0, "update t set a = 1 verify( a) \n  values( 2) "},
        {"GRANT MEMBERSHIP IN GROUP g1, g2 TO u", 0, "grant membership in group g1,g2 to u"},
        {"GRANT KERBEROS LOGIN TO u AS USER d", 0, "grant kerberos login to u as user d"},
        {"REVOKE CONSOLIDATE FROM u", 0, "revoke consolidate from u"},
        {"LOCK TABLE t WITH HOLD IN EXCLUSIVE MODE", 0, "lock table t with hold in exclusive mode"},
        {"COMMENT ON COLUMN o.t.c IS 'x'", 0, "comment on column o.t.c is 'x'"},
        {"DROP STATISTICS t (a) DENSITY ONLY", 0, "drop statistics t(a) density only"},
    };
    HasherInstalled hashing;
    // A source that fails to parse or print yields printed's error string, so it shows up as a
    // mismatch against the expected text.
    for (const auto &c : cases) EXPECT_EQ(printed(c.text, c.dialect), c.expected) << c.text;
}

// In the second dialect with notes, what only the server's dialect has is
// wrapped in a note; an ALTER TABLE of one added column is shared.
TEST(UnparseStatements, NativeOnlyStatementsAreNoted) {
    // Prints under the noted kind, which printed cannot do because it fixes the kind to
    // PA_UNPARSE_STATEMENTS. The parse is checked with EXPECT and not ASSERT because a fatal
    // assertion returns without a value, which a function returning a string does not allow.
    auto noted = [](const char *text) {
        ParseRun run(text, 0, nullptr, nullptr, FLAGS);
        EXPECT_TRUE(run.ok()) << text;
        return unparse(run.root, PA_UNPARSE_STATEMENTS_NOTED, PA_DIALECT_SECOND).text;
    };
    // The note encloses the whole statement, and its inner text is the one the plain printer
    // gives.
    EXPECT_EQ(noted("LOCK TABLE t IN SHARE MODE"), "/* Tarrow only\nlock table t in share mode\n*/");
    EXPECT_EQ(noted("ALTER TABLE t ADD c INT"), "alter table t add\n  c integer null");
    // Read with the line above: both are ALTER TABLE statements, yet just this one is wrapped. The
    // choice depends on the action inside the record, not on the kind of statement.
    EXPECT_EQ(noted("ALTER TABLE t DROP c"), "/* Tarrow only\nalter table t drop c\n*/");
    EXPECT_EQ(noted("CREATE TABLE t (a INT)"), "create table t(\n  a integer null,\n  )");
}

// The stored hashes of a GRANT are printed only into a kept definition;
// every other text leaves the IDENTIFIED BY clause out, and no text ever
// holds the password.
TEST(UnparseStatements, GrantPasswordsOnlyInStoredDefinitions) {
    // Has to come before the parse: the password is hashed while the statement is read, and the
    // record then holds the hash. That is why even a kept text cannot show the password.
    HasherInstalled hashing;
    const char *text = "GRANT CONNECT TO alice IDENTIFIED BY Secret99";
    ParseRun run(text, 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(run.ok()) << run.status.text;
    // The record's print is taken as the reference here, before any printing, and compared at the
    // end with the print of the record read back.
    std::string hash = ddl_print::grant(static_cast<const pa_Grant *>(run.root->record));
    for (uint16_t dialect : {PA_DIALECT_SERVER, PA_DIALECT_SECOND}) {
        Printed shown = unparse(run.root, PA_UNPARSE_STATEMENTS, dialect, false);
        // Here the clause is left out altogether. Database keys and external-login passwords are
        // treated differently: their clause stays and a mask takes the place of the value.
        EXPECT_EQ(shown.text, "grant connect to alice");
        Printed kept = unparse(run.root, PA_UNPARSE_STATEMENTS, dialect, true);
        EXPECT_EQ(kept.text.find("Secret99"), std::string::npos);
        // The word "encrypted" tells the parser that the literal is already a hash. Without it the
        // hash would be taken for a password and hashed a second time, and the comparison of
        // records below would fail.
        EXPECT_NE(kept.text.find("identified by encrypted 0x"), std::string::npos) << kept.text;
        // The kept text reads back as the same stored hash, not hashed again.
        ParseRun again(kept.text, 0, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(again.ok()) << again.status.text;
        EXPECT_EQ(ddl_print::grant(static_cast<const pa_Grant *>(again.root->record)), hash);
    }
}

// The two special roots.
TEST(UnparseStatements, ReferentialActionAndOptionSettingRoots) {
    // The columns form a linked list whose first field is the next node, so the list is built from
    // its end: second is made first, then first points to it. The order matters, as the trigger
    // texts name k1 and c1 before k2 and c2. After the link come the referenced key column, the
    // referencing column and the default's text, which may be null.
    pa_ReferentialColumn second{nullptr, "k2", "c2", "'x'"};
    pa_ReferentialColumn first{&second, "k1", "c1", nullptr};
    // The owners "o" are set here to check qualified names, "on o.parent" and "update o.child".
    // The other actions pass null owners and get bare table names. The expected text shows the
    // split of roles: the parent's key is read as oldkey, the child's rows are found by it, and
    // SET NULL writes null into both columns.
    pa_ReferentialAction action{PA_REFACTION_DELETE, 0, PA_FK_SET_NULL, 0, "o", "parent", "o", "child", &first};
    EXPECT_EQ(unparse(&action, PA_UNPARSE_FOREIGN_KEY_ACTION).text,
              "create trigger REFACTION before delete on o.parent\n"
              "referencing old as oldkey\n"
              "for each row\n"
              "begin\n"
              "  update o.child set c1 = null,c2 = null\n"
              "  where c1 = oldkey.k1 and c2 = oldkey.k2\n"
              "end");
    // An update under CASCADE needs both the old and the new key: the child's rows are still found
    // by oldkey, while the values written come from newkey. So the expected text declares two
    // references where the delete above has one, lists the key columns after "update of", and adds
    // a condition that compares the key with its old values.
    pa_ReferentialAction cascade{PA_REFACTION_UPDATE, 1, PA_FK_CASCADE, 1, nullptr, "parent", nullptr, "child", &first};
    EXPECT_EQ(unparse(&cascade, PA_UNPARSE_FOREIGN_KEY_ACTION).text,
              "create trigger REFACTION after update of k1,k2 on parent\n"
              "referencing old as oldkey new as newkey\n"
              "for each row\n"
              "begin\n"
              "  update child set c1 = newkey.k1,c2 = newkey.k2\n"
              "  where c1 = oldkey.k1 and c2 = oldkey.k2 and(k1 <> oldkey.k1 or k2 <> oldkey.k2)\n"
              "end");
    // c1 has no default text and c2 has 'x', so one statement covers both cases: a column without
    // a default is set to null, and a default is written as it stands, quotes included.
    pa_ReferentialAction set_default{PA_REFACTION_DELETE, 1, PA_FK_SET_DEFAULT, 0, nullptr, "p", nullptr, "c", &first};
    EXPECT_NE(unparse(&set_default, PA_UNPARSE_FOREIGN_KEY_ACTION).text.find("set c1 = null,c2 = 'x'"),
              std::string::npos);
    // A delete that cascades removes the child's rows, so the body holds a "delete from" where the
    // other actions hold an "update".
    pa_ReferentialAction deleting{PA_REFACTION_DELETE, 1, PA_FK_CASCADE, 0, nullptr, "p", nullptr, "c", &first};
    EXPECT_NE(unparse(&deleting, PA_UNPARSE_FOREIGN_KEY_ACTION).text.find("  delete from c\n"), std::string::npos);
    // RESTRICT has no action to carry out and so no trigger text. The printer answers with an
    // error instead of an empty body.
    pa_ReferentialAction bad{PA_REFACTION_DELETE, 1, PA_FK_RESTRICT, 0, nullptr, "p", nullptr, "c", &first};
    EXPECT_EQ(unparse(&bad, PA_UNPARSE_FOREIGN_KEY_ACTION).code, PA_STATUS_UNPARSE_ERROR);

    // An option setting as a root has no statement text of its own here, so two are taken from the
    // OPTION clause of a query. They hang on the statement's options, not on its record, as a list
    // in the order written.
    ParseRun run("SELECT 1 OPTION (PUBLIC.ansinull = 'on', b = NULL)", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(run.ok());
    const pa_QueryOptions *o = static_cast<const pa_QueryOptions *>(run.root->options);
    // Guards the pointers followed below: the second check reads settings->next->item, so a list
    // of one entry has to stop the test here.
    ASSERT_TRUE(o != nullptr && o->settings != nullptr && o->settings->next != nullptr);
    EXPECT_EQ(unparse(o->settings->item, PA_UNPARSE_OPTION_SETTING).text, "set option PUBLIC.ansinull = 'on'");
    // A NULL value prints as nothing after the equals sign. That is a readable form: "SET OPTION
    // public.x =" stands in CORPUS, and AdministrationRecords shows that it gives a record with a
    // null value. The trailing space belongs to the expected text.
    EXPECT_EQ(unparse(o->settings->next->item, PA_UNPARSE_OPTION_SETTING).text, "set option b = ");
}

// Codes no printer knows fail with 534 and keep what was written before.
TEST(UnparseStatements, UnknownCodesFail) {
    ParseRun lock("LOCK TABLE t IN SHARE MODE", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(lock.ok());
    // No source text produces such a code, so the parsed record is changed in place. The printer
    // meets the code after it has written "lock table t in", and that is what stays in the buffer.
    static_cast<pa_Lock *>(lock.root->record)->mode = 9;
    Printed p = unparse(lock.root, PA_UNPARSE_STATEMENTS);
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.code, PA_STATUS_UNPARSE_ERROR);
    EXPECT_EQ(p.text, "lock table t in");
    ParseRun alter("ALTER TABLE t RENAME u", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(alter.ok());
    // The same failure one level deeper: the statement is known, but the first action in its list
    // is not.
    static_cast<pa_AlterTable *>(alter.root->record)->actions->kind = 17;
    EXPECT_EQ(unparse(alter.root, PA_UNPARSE_STATEMENTS).code, PA_STATUS_UNPARSE_ERROR);
    ParseRun table("CREATE TABLE t (a INT)", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(table.ok());
    // Deeper still, in the type of the table's first column, reached through the column list.
    static_cast<pa_TableDef *>(table.root->record)->columns->data_type->base_type = 99;
    EXPECT_EQ(unparse(table.root, PA_UNPARSE_STATEMENTS).code, PA_STATUS_UNPARSE_ERROR);
    // Now the kind of the statement itself is unknown, so no printer can be chosen for the record.
    table.root->kind = 157;
    EXPECT_EQ(unparse(table.root, PA_UNPARSE_STATEMENTS).code, PA_STATUS_UNPARSE_ERROR);
}

// The codes of the new GRANT and REVOKE forms and of STRIP, in the records.
TEST(UnparseStatements, PermissionAndOptionCodesInTheRecords) {
    const struct {
        const char *text;
        // The statement's kind: 15 for a GRANT and 16 for a REVOKE. Both fill the same pa_Grant
        // record, so this number is what tells them apart.
        int kind;
        int32_t grant_kind;
        // The meaning of a bit depends on grant_kind: 4 is ALL among the authorities but KERBEROS
        // LOGIN among the logins, so the two must be read together. The named authorities in the
        // second case add up to 1016. INTEGRATED and KERBEROS LOGIN together give 6, and KERBEROS
        // alone gives 4, which leaves 2 for INTEGRATED. ALL on a table is 63, six bits, the same
        // number as the privileges that ExactTexts folds into "all privileges".
        int32_t bits;
    } cases[] = {
        {"GRANT ALL TO u", 15, PA_GRANT_AUTHORITY, 4},
        {"GRANT SCHEDULE, GROUP, MEMBERSHIP, PUBLISH, REMOTE DBA, BACKUP, VALIDATE TO u", 15, PA_GRANT_AUTHORITY,
         8 | 16 | 32 | 64 | 128 | 256 | 512},
        {"GRANT INTEGRATED LOGIN, KERBEROS LOGIN TO u", 15, PA_GRANT_LOGIN, 6},
        {"GRANT SUBSCRIBE TO u TYPE t ADDRESS 'a'", 15, PA_GRANT_REMOTE, 0},
        {"GRANT CONSOLIDATE TO u TYPE t ADDRESS 'a'", 15, PA_GRANT_CONSOLIDATE, 0},
        {"REVOKE DBA, CONNECT FROM u", 16, PA_GRANT_AUTHORITY, 3},
        {"REVOKE ALL ON t FROM u", 16, PA_GRANT_TABLE, 63},
        {"REVOKE KERBEROS LOGIN FROM u", 16, PA_GRANT_LOGIN, 4},
        {"REVOKE SUBSCRIBE FROM u", 16, PA_GRANT_REMOTE, 0},
    };
    for (const auto &c : cases) {
        ParseRun run(c.text, 0, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(run.ok()) << c.text << ": " << run.status.text;
        EXPECT_EQ(run.root->kind, c.kind) << c.text;
        const pa_Grant *g = static_cast<const pa_Grant *>(run.root->record);
        EXPECT_EQ(g->kind, c.grant_kind) << c.text;
        EXPECT_EQ(g->bits, c.bits) << c.text;
    }
    ParseRun send("GRANT REMOTE TO u TYPE t ADDRESS 'a' SEND AT 'x'", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(send.ok());
    // SEND AT is recorded as a flag beside the kind, not as a kind of its own. The test masks that
    // one bit, so other flags may be set without failing it.
    EXPECT_TRUE(static_cast<const pa_Grant *>(send.root->record)->flags & PA_GRANT_SEND_MODE);
    // STRIP RTRIM is STRIP ON (1); OFF is 0, LTRIM 2, BOTH 3.
    const struct {
        const char *word;
        // RTRIM and ON share the value 1, so a printer cannot tell which of them was written.
        int32_t value;
    } strips[] = {{"OFF", 0}, {"RTRIM", 1}, {"ON", 1}, {"LTRIM", 2}, {"BOTH", 3}};
    for (const auto &s : strips) {
        std::string text = std::string("LOAD TABLE t FROM 'f' STRIP ") + s.word;
        ParseRun run(text, 0, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(run.ok()) << text;
        const pa_LoadTable *l = static_cast<const pa_LoadTable *>(run.root->record);
        // Each text has one option, so the head of the list is the STRIP entry and no search is
        // needed.
        ASSERT_NE(l->options, nullptr);
        EXPECT_EQ(l->options->kind, PA_LOAD_STRIP);
        EXPECT_EQ(l->options->value, s.value) << text;
    }
}

// The option slots of an index record come from an option list: kinds 19,
// 20 (two values and flag bit 0) and 4; other kinds leave them alone.
TEST(UnparseStatements, IndexOptionSlots) {
    // pa_create_index is called directly here, without a parse, because the option list holds
    // kinds and values chosen by hand. So the test sets up what ParseRun otherwise provides: a
    // heap that owns the memory, a context, and a status record attached to it before the builder
    // runs.
    RequestHeap heap;
    pa_ParseOptions options = default_parse_options();
    pa_ParseContext context;
    pa_context_init(&context, &options, nullptr, heap.owner(), nullptr, nullptr);
    pa_ParseStatus status;
    pa_parse_status_reset(&status);
    context.status_record = &status;
    // The list is built from its end, and its order is 19, 20, 12, 4. The values 3, 5, 6 and 7 all
    // differ, so a value that lands in the wrong slot shows. The nodes are locals and must outlive
    // the builder call.
    pa_LoadOption slot4{nullptr, 4, nullptr, 7, 0, 0};
    // The kind no slot takes, placed between two that are taken. Its 99 must appear in no slot,
    // and the scan must go on past it to reach the 4 behind.
    pa_LoadOption other{&slot4, 12, nullptr, 99, 0, 0};
    // The one option with a second value: 5 and 6 go to the two places of option20, and its
    // presence also sets PA_INDEX_SLOT20 in the flags.
    pa_LoadOption slot20{&other, 20, nullptr, 5, 6, 0};
    pa_LoadOption slot19{&slot20, 19, nullptr, 3, 0, 0};
    pa_CreateIndex *with = nullptr, *without = nullptr;
    // The builders run under the frame that run_under_frame sets up, and 0 means that both calls
    // went through. The records are stored in variables outside the lambda, so they can be checked
    // once it has returned.
    ASSERT_EQ(run_under_frame(&context,
                              [&](pa_ParseContext *c) {
                                  char *name = identifier_of(c, "i");
                                  // The two calls differ in two places: this one passes 1 where
                                  // the next passes 0, which sets PA_INDEX_CLUSTERED, and it ends
                                  // with the option list, which the next one leaves to its
                                  // default. The second index therefore shows what the slots hold
                                  // when there are no options.
                                  with = pa_create_index(c, 0, name, nullptr, nullptr, nullptr, 0, 0, 1, 0, &slot19);
                                  without = pa_create_index(c, 0, name, nullptr, nullptr, nullptr, 0, 0, 0, 0);
                              }),
              0);
    EXPECT_EQ(with->option19, 3);
    EXPECT_EQ(with->option20[0], 5);
    EXPECT_EQ(with->option20[1], 6);
    EXPECT_EQ(with->option4, 7);
    // Exact equality, so a stray flag set by one of the other options would fail as well.
    EXPECT_EQ(with->flags, PA_INDEX_SLOT20 | PA_INDEX_CLUSTERED);
    // Joined by OR, the four slots give 0 only if each of them is 0.
    EXPECT_EQ(without->option19 | without->option20[0] | without->option20[1] | without->option4, 0);
    EXPECT_EQ(without->flags, 0);
    // The context is released after the last read of both records, since they were built through
    // it.
    pa_context_release(&context);
}

// A catalog of three user-defined types: one that allows NULL, one that
// forbids it, and one that leaves it to the column (a BIT type).
struct Domains : pa_DatabaseService {
    // Answers a lookup during a parse. On a match it fills all five outputs and returns true; on a
    // miss it returns false and leaves them untouched, so the caller may read them only after
    // true. The parser turns a miss into a syntax error near the name, as the test of "euro"
    // shows.
    bool FindDomain(const char *name, int32_t *base_type, int32_t *length, int32_t *scale, char *nullable,
                    int32_t *id) override {
        const struct {
            const char *name;
            int32_t base, length, scale;
            // Three answers: 'Y' allows NULL, 'N' forbids it, and 0 leaves the choice to the
            // column. The test has one column for each, plus a second one of the last type with
            // NULL written out.
            char nullable;
        } known[] = {{"money", 10, 12, 2, 'Y'}, {"o.code", 14, 3, 0, 'N'}, {"flag", 1, 0, 0, 0}};
        for (const auto &k : known) {
            // The name is compared exactly, case included, and an owner is part of it: "o.code"
            // arrives as one string with the dot inside.
            if (strcmp(k.name, name) != 0) continue;
            *base_type = k.base;
            *length = k.length;
            *scale = k.scale;
            *nullable = k.nullable;
            *id = 100;
            return true;
        }
        return false;
    }
};

TEST(UnparseStatements, UserDefinedTypesResolveThroughTheDatabase) {
    Domains domains;
    // domains is captured by reference and stored as a pointer in the context, so it has to live
    // as long as the parses that use it. The lambda is given to every parse that should know the
    // types, the one that reads the printed text included.
    auto with_domains = [&domains](pa_ParseContext *c) { c->database_service = &domains; };
    ParseRun run("CREATE TABLE t (a money, b o.code, c flag, d flag NULL, e INT)", 0, nullptr, nullptr, FLAGS,
                 with_domains);
    ASSERT_TRUE(run.ok()) << run.status.text;
    const pa_TableDef *t = static_cast<const pa_TableDef *>(run.root->record);
    const pa_ColumnDef *a = t->columns, *b = a->next, *c = b->next, *d = c->next, *e = d->next;
    // The print puts length and scale before the base type, while the table in Domains starts with
    // the base: the entry 10, 12, 2 appears here as 12 2 10. The name is kept next to the resolved
    // numbers, which is what lets the printer write "money" and not the base type.
    EXPECT_EQ(ddl_print::type(a->data_type), "T('money' 12 2 10)");
    EXPECT_EQ(ddl_print::type(b->data_type), "T('o.code' 3 0 14)");
    // A type that fixes its nullability leaves the column unmarked; a BIT
    // type makes it NOT NULL; NULL written stays.
    EXPECT_EQ(a->flags & (PA_COL_NULL | PA_COL_NOT_NULL), 0);
    EXPECT_EQ(b->flags & (PA_COL_NULL | PA_COL_NOT_NULL), 0);
    EXPECT_EQ(c->flags & (PA_COL_NULL | PA_COL_NOT_NULL), PA_COL_NOT_NULL);
    EXPECT_EQ(d->flags & (PA_COL_NULL | PA_COL_NOT_NULL), PA_COL_NULL);
    // A built-in type with nothing written gets NULL from the PA_OPT_NULLS_BY_DEFAULT bit in
    // FLAGS, in contrast to column a, whose type has settled the matter.
    EXPECT_EQ(e->flags & (PA_COL_NULL | PA_COL_NOT_NULL), PA_COL_NULL);
    Printed p = unparse(run.root, PA_UNPARSE_STATEMENTS);
    ASSERT_EQ(p.result, 1);
    // The text repeats the flags checked above: a and b carry no mark, and c shows a "not null"
    // that its source did not have. The type name with a dot is printed as one quoted identifier,
    // so the whole name "o.code" is looked up again when the text is read.
    EXPECT_EQ(p.text, "create table t(\n  a money,\n  b \"o.code\",\n  c flag not null,\n  d flag null,\n"
                      "  e integer null,\n  )");
    // Read back with the same types known. Without the setup this text would fail at "money", as
    // the last parse of this test shows.
    ParseRun again(p.text, 0, nullptr, nullptr, FLAGS, with_domains);
    ASSERT_TRUE(again.ok()) << again.status.text;
    EXPECT_EQ(ddl_print::statement(again.root), ddl_print::statement(run.root));
    // User-defined types can stand in other places than CREATE TABLE: a CAST, the base of another
    // domain and a changed column. Each of these goes through the same lookup.
    for (const char *text : {"SELECT CAST(x AS money) FROM t", "CREATE DOMAIN d2 AS money CHECK (@d2 > 0)",
                             "ALTER TABLE t ALTER a o.code"})
        expect_round_trip(text, PA_DIALECT_SERVER, 0, with_domains);
    // A name the database does not know, or no database: the syntax error
    // near the name.
    ParseRun unknown("CREATE TABLE t (a euro)", 0, nullptr, nullptr, FLAGS, with_domains);
    EXPECT_FALSE(unknown.ok());
    EXPECT_STREQ(unknown.status.text, "euro");
    ParseRun alone("CREATE TABLE t (a money)", 0, nullptr, nullptr, FLAGS);
    EXPECT_FALSE(alone.ok());
    EXPECT_STREQ(alone.status.text, "money");
}

}  // namespace

// Keys and passwords: in a kept definition as written; in any other text
// (both dialects) the clause is kept and the secret replaced.
TEST(UnparseStatements, KeysAndPasswordsOnlyInStoredDefinitions) {
    // No hasher is installed here: unlike a GRANT password, these secrets stay in the record as
    // given, so a kept definition can return them. Leaving them out of other texts is therefore up
    // to the printer, and each statement is printed both ways from the same parse to check it.
    for (const char *text : SECRETS) {
        SCOPED_TRACE(text);
        ParseRun run(text, 0, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(run.ok()) << run.status.text;
        for (uint16_t dialect : {PA_DIALECT_SERVER, PA_DIALECT_SECOND}) {
            // With stored false the print must still succeed; a failed print with a short text
            // would otherwise pass the two searches below without proving anything.
            Printed shown = unparse(run.root, PA_UNPARSE_STATEMENTS, dialect, false);
            ASSERT_EQ(shown.result, 1) << shown.text;
            EXPECT_EQ(shown.text.find("Secret"), std::string::npos) << shown.text;
            // A secret may also be written as a hexadecimal literal, so the search for the word
            // alone is not enough. No statement of SECRETS has another hexadecimal literal that
            // could be found here.
            EXPECT_EQ(shown.text.find("0x"), std::string::npos) << shown.text;
            // The mask has to be present, which shows that the clause was kept and only its value
            // replaced. Its length is the same for every secret.
            EXPECT_NE(shown.text.find("'********'"), std::string::npos) << shown.text;
            Printed kept = unparse(run.root, PA_UNPARSE_STATEMENTS, dialect, true);
            // Two spellings are accepted, as a kept secret may be printed as a string or as a
            // hexadecimal literal.
            EXPECT_TRUE(kept.text.find("Secret") != std::string::npos || kept.text.find("0x536563726574") != std::string::npos)
                << kept.text;
        }
    }
    // Pins what is masked and what is not: the user's name stays readable beside the hidden
    // password, and the clauses that follow are printed as usual. The page size is normalized, 4
    // being taken as kilobytes: 4 * 1024 = 4096.
    EXPECT_EQ(printed("CREATE DATABASE 'x.db' DBA USER 'boss' DBA PASSWORD 'Secret1' PAGE SIZE 4", PA_DIALECT_SERVER,
                      false),
              "create database 'x.db' dba user 'boss' dba password '********' page size 4096");
}

// The records the grammar builds for the administration statements.
TEST(UnparseStatements, AdministrationRecords) {
    // Each expected print starts with the statement's kind and goes on with the record's fields.
    // Several end before their closing bracket, so the rest of such a record is not checked. The
    // page sizes 4 and 4096 give the same record, and 32 KB is stored as 32768, so the unit is
    // gone after the parse. An unknown CAPABILITY is accepted and leaves no option behind.
    expect_records({
        {"SET OPTION public.x =", "29 SETOPT('public'.'x' 0 NULL"},
        {"SET TEMPORARY OPTION x = ON", "29 SETOPT(~.'x' 2 'ON'{"},
        {"SET INTERNAL EXISTING OPTION x = 1", "29 SETOPT(~.'x' 5 "},
        {"DROP CONNECTION -5", "14 DC(-5)"},
        {"SET SESSION AUTHORIZATION WITH OPTION 'bob'", "30 SETUSER('bob' 1)"},
        {"VALIDATE TABLE t WITH EXPRESS CHECK", "28 VAL(0 ~.~.~.'t' - 0)"},
        {"VALIDATE MATERIALIZED VIEW v", "28 VAL(3 ~.~.~.'v' - 1)"},
        {"VALIDATE FOREIGN KEY f ON t", "28 VAL(1 - IX(~.~.~.'t' 'f' 3) 1)"},
        {"REORGANIZE TABLE t", "147 REORG(~.~.~.'t' 0~ 0)"},
        {"REORGANIZE MATERIALIZED VIEW v INDEX i", "147 REORG(~.~.~.'v' 1'i' 1)"},
        {"ATTACH TRACING TO LOCAL DATABASE LIMIT HISTORY 2 DAYS", "70 TRACE('local' 2 0 3)"},
        {"ALTER DATABASE CALIBRATE DBSPACE TEMPORARY USING 5 GB", "73 CAL(- 2 5 5)"},
        {"ALTER DATABASE RESTORE DEFAULT CALIBRATION", "73 CAL(- 4 0 0)"},
        {"CREATE DATABASE 'x.db' PAGE SIZE 4", "115 DB('x.db' [(5 4096 0 0 ~)])"},
        {"CREATE DATABASE 'x.db' PAGE SIZE 4096", "115 DB('x.db' [(5 4096 0 0 ~)])"},
        {"CREATE DATABASE 'x.db' PAGE SIZE 32 KB", "115 DB('x.db' [(5 32768 0 0 ~)])"},
        {"CREATE DATABASE 'x.db' TRANSACTION LOG ON 'x.log' MIRROR 'm.log' CASE IGNORE",
         "115 DB('x.db' [(0 1 0 0 ~)(1 0 0 0 'x.log')(2 0 0 0 'm.log')(3 0 0 0 ~)])"},
        {"CREATE DATABASE 'x.db' ACCENT FRENCH DATABASE SIZE 3 GB ENCRYPTED TABLE ON KEY 'k'",
         "115 DB('x.db' [(4 102 0 0 ~)(40 3 0 0 ~)(41 5 0 0 ~)(11 1 1 0 ~)(12 0 0 0 'k')])"},
        {"CREATE DATABASE 'x.db' CAPABILITY 'other'", "115 DB('x.db' [])"},
        {"CREATE DATABASE 'x.db' COLLATION 'c' DEFINITION 'd' CASE RESPECT",
         "115 DB('x.db' [(6 0 0 0 'c')(8 0 0 0 'd')(3 1 0 0 ~)])"},
        {"CREATE ENCRYPTED FILE 'n' FROM 'o' KEY 'k' OLD KEY 'q'", "117 FILE('o' 'n' [(12 0 0 0 'k')] 'q')"},
        {"BACKUP DATABASE TO 't' STACKER 3 MAX BLOCK 2 MB",
         "132 BACKUP[(11 0 3 ~ ~ 't'{d0 s0 n0 t|})(27 2 4 ~ ~ -)]"},
        {"STOP ENGINE UNCONDITIONALLY", "136 STOP(~ 1)"},
        {"ALTER SERVER s CONNECTION CLOSE ALL", "125 ASRV('s' - ~ ~ 1 -1)"},
        {"CREATE EXTERNLOGIN a TO s REMOTE LOGIN r IDENTIFIED BY pw", "128 XL('a' 's' 'r' 0 'pw')"},
        {"INSTALL JAVA UPDATE EXTERNAL JAR 'j' ONLY a.b, * FROM FILE 'f'",
         "122 JAVA(1 'j' 1 [['a','b',]['*',]] 'f'{d0 s0 n0 f|} - 0 0)"},
        {"INSTALL JAVA EJB 'e' FROM FILE 'f'", "122 JAVA(0 'e' 0 [] 'f'{d0 s0 n0 f|} - 0 1)"},
        {"REMOVE JAVA EJB 'x', 'y' RETAIN CLASSES", "123 RJAVA(3 ['x''y'] 1)"},
        {"CREATE REMOTE MESSAGE TYPE ftp ADDRESS 'h'", "106 RTYPE('ftp' 'h'{"},
        {"DROP REMOTE TYPE ftp", "108 RTYPE('ftp' -)"},
        {"DROP WEB SERVICE s", "152 NAME('s')"},
        {"TRIGGER EVENT e (a = 1)", "142 TEV('e' [('a' "},
        {"WAIT FOR EVENT e1, e2", "145 WEV(['e1','e2',])"},
    }, FLAGS);
    // A fatal assertion inside expect_records returns from that function alone, so the test has to
    // ask for it and stop by itself.
    if (HasFatalFailure()) return;
    // Page sizes that are no power of two from 2048 to 32768; the one
    // capability the server refuses.
    for (const char *bad : {"CREATE DATABASE 'x.db' PAGE SIZE 3000", "CREATE DATABASE 'x.db' PAGE SIZE 1",
                            "CREATE DATABASE 'x.db' PAGE SIZE 64 KB", "CREATE DATABASE 'x.db' PAGE SIZE 65536",
                            "CREATE DATABASE 'x.db' PAGE SIZE 1024"}) {
        // The five sizes miss the rule in different ways: 3000 is no power of two, 64 KB and 65536
        // are above 32768, and 1024 is below 2048. The bare 1 is too small even when it is taken
        // as kilobytes, as the 4 above is. A bad size has a status code of its own, 477, not the
        // one for a syntax error.
        ParseRun run(bad, 0, nullptr, nullptr, FLAGS);
        EXPECT_EQ(run.status.code, 477) << bad;
    }
    // The counterpart of CAPABILITY 'other' above, which parses to an empty option list. This one
    // name is refused as a syntax error.
    ParseRun capability("CREATE DATABASE 'x.db' CAPABILITY 'indexstatistics'", 0, nullptr, nullptr, FLAGS);
    EXPECT_EQ(capability.status.code, PA_STATUS_SYNTAX_ERROR);
}

// Unknown option and target codes are unparse errors, not wrong text.
// A statement whose record the spoil function then gives a code the
// printers do not know.
struct SpoiledRecord {
    const char *text;
    // Changes the parsed record in place before the second print. The function casts the untyped
    // record itself, so the type it names must be the one the grammar builds for text; a mismatch
    // would not be caught by the compiler.
    std::function<void(pa_Statement *)> spoil;
};

// Each text prints, and with its record spoiled fails as an unparse error.
template <size_t N>
void expect_spoiled_records_fail(const SpoiledRecord (&cases)[N]) {
    // Shared by the administration and the replication tests. Taking the array by reference keeps
    // its length, so the callers pass no count.
    for (const SpoiledRecord &c : cases) {
        SCOPED_TRACE(c.text);
        ParseRun run(c.text, 0, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(run.ok()) << run.status.text;
        // The untouched record has to print first. Without this step a statement the printer
        // cannot handle at all would pass the test for the wrong reason.
        ASSERT_EQ(unparse(run.root, PA_UNPARSE_STATEMENTS).result, 1);
        c.spoil(run.root);
        Printed p = unparse(run.root, PA_UNPARSE_STATEMENTS);
        // The trace names the statement, and the message shows the text that was printed although
        // the code is unknown.
        EXPECT_EQ(p.result, 0) << p.text;
        EXPECT_EQ(p.code, PA_STATUS_UNPARSE_ERROR);
    }
}

// Covers the places where an administration printer turns a number into words: option kinds,
// statement and target kinds, and the units of time and size. A printer that skipped an unknown
// number would write a statement that reads back as something else, so an error is demanded.
TEST(UnparseStatements, AdministrationUnknownCodesFail) {
    // The lambdas that go through options change the first entry of the list, so the option to
    // spoil comes first in its text. In the second case the new code is a known one: CASE IGNORE
    // becomes a definition at the head of the list, where no collation comes before it, which
    // shows that the printer checks the order of options and not just their numbers.
    const SpoiledRecord cases[] = {
        {"CREATE DATABASE 'x.db' CASE IGNORE",
         [](pa_Statement *s) { static_cast<pa_CreateDatabase *>(s->record)->options->kind = 16; }},
        // A definition that does not follow its collation.
        {"CREATE DATABASE 'x.db' CASE IGNORE COLLATION 'c' DEFINITION 'd'",
         [](pa_Statement *s) { static_cast<pa_CreateDatabase *>(s->record)->options->kind = PA_DBOPT_DEFINITION; }},
        {"BACKUP DATABASE FULL", [](pa_Statement *s) { static_cast<pa_Backup *>(s->record)->options->kind = 22; }},
        {"BACKUP DATABASE WITH CHECKPOINT LOG AUTO",
         [](pa_Statement *s) { static_cast<pa_Backup *>(s->record)->options->values[0] = 4; }},
        {"START DATABASE 'x' AUTOSTOP ON",
         [](pa_Statement *s) { static_cast<pa_StartDatabase *>(s->record)->options->kind = 8; }},
        {"REORGANIZE TABLE t", [](pa_Statement *s) { static_cast<pa_Reorganize *>(s->record)->target->kind = 4; }},
        {"ALTER DATABASE CALIBRATE", [](pa_Statement *s) { static_cast<pa_Calibrate *>(s->record)->kind = 3; }},
        {"ATTACH TRACING TO 'x' LIMIT HISTORY 1 DAYS",
         [](pa_Statement *s) { static_cast<pa_AttachTracing *>(s->record)->time_unit = 4; }},
        {"ATTACH TRACING TO 'x' LIMIT SIZE 1 KB",
         [](pa_Statement *s) { static_cast<pa_AttachTracing *>(s->record)->size_unit = 7; }},
        {"VALIDATE DATABASE", [](pa_Statement *s) { static_cast<pa_Validate *>(s->record)->kind = 5; }},
        {"BACKUP DATABASE MAX BLOCK 1 KB",
         [](pa_Statement *s) { static_cast<pa_Backup *>(s->record)->options->values[1] = 9; }},
    };
    expect_spoiled_records_fail(cases);
}

namespace {

// The records the event, service and replication statements build.
TEST(UnparseStatements, EventServiceAndReplicationRecords) {
    // The expected strings show some values the statements do not spell out: a schedule without a
    // name takes the event's, so it prints as SCHED('e'; URL PATH ON is stored as the letter Y;
    // and AT CONSOLIDATED is the 2 after the bracket, where an event without AT has 0. One ALTER
    // SYNCHRONIZATION text appears twice, to check the start and the end of its list of actions.
    const struct {
        const char *text;
        const char *expected;  // a part of the record's print
    } cases[] = {
        {"CREATE EVENT e SCHEDULE s START TIME '1:00' EVERY 2 HOURS ON ('Monday') HANDLER BEGIN END",
         "SCHED('s' '1:00'{d0 s0 n0 1:00|} - every 2/1 ['Monday'{d0 s0 n0 Monday|},] -)"},
        {"CREATE EVENT e SCHEDULE START TIME '1:00' HANDLER BEGIN END", "SCHED('e' "},
        {"CREATE EVENT e HANDLER BEGIN END", "] 0 2 H(~ {C(~ 0 [] {149 - ;});}))"},
        {"CREATE EVENT e DISABLE AT CONSOLIDATED", "] 2 0 -)"},
        {"CREATE SERVICE s TYPE 'raw' URL PATH ON AS SELECT 1", "SERVICE('s' [0:'raw'/0,4:'Y'/0,] {19 "},
        {"CREATE SERVICE s DATATYPE OUT AS NULL", "[9:'OUT'/0,] {C(-);})"},
        {"ALTER SYNCHRONIZATION USER u ADD OPTION a='b' DELETE ALL OPTION", "ASYNC(- 'u' 0 [18:'a'="},
        {"ALTER SYNCHRONIZATION USER u ADD OPTION a='b' DELETE ALL OPTION", ",20:~,])"},
        {"CREATE SYNCHRONIZATION USER u1 INACTIV ADDRESS 'h'", "TGT([] - ['u1',] 0)"},
        {"CREATE SYNCHRONIZATION SUBSCRIPTION TO p ADDRESS 'h'", "TGT([~.~.~.'p',] - [] 4)"},
        {"DROP SYNCHRONIZATION SUBSCRIPTION TO p UNCONDITIONALLY", "TGT([~.~.~.'p',] - [] 0)"},
        {"CREATE SUBSCRIPTION TO p ('v') FOR u WITH SYNCHRONIZATION", "'v'{d0 s0 n0 v|} ['u',] 5)"},
        {"PASSTHROUGH ONLY FOR u1, u2", "TGT([] - ['u1','u2',] 6)"},
        {"REMOTE SENT u 5 CONFIRM 7", "REMOTE(0 'u' "},
        {"CREATE PUBLICATION p WITH SCRIPTED UPLOAD (TABLE t USING (pd FOR UPLOAD DELETE))",
         "PUB(~.~.~.'p' 1 [ART(~.~.~.'t' [] ~ - - - ~.~.~.'pd'/1 -),])"},
        {"ALTER PUBLICATION p ADD TABLE t, RENAME q", "APUB(~.~.~.'p' 1 [15:ART("},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ParseRun run(c.text, 0, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(run.ok()) << run.status.text;
        std::string r = ddl_print::statement(run.root);
        // A search and not a comparison, so each case pins one part and the rest of the record may
        // change without touching it. The whole record is shown on failure.
        EXPECT_NE(r.find(c.expected), std::string::npos) << r;
    }
}

TEST(UnparseStatements, EventServiceAndReplicationTexts) {
    // Several sources print in a form other than their own: URL ON becomes "url path on", a
    // condition without an argument becomes "g(*)", and dropping subscriptions by user alone
    // becomes "drop synchronization user". CORPUS has such statements too, so these forms must
    // also read back as the same records.
    const struct {
        const char *text;
        const char *expected;
    } cases[] = {
        // An upload procedure of each given kind but the last is followed by ",".
        {"CREATE PUBLICATION p WITH SCRIPTED UPLOAD (TABLE t USING (PROCEDURE pi FOR UPLOAD INSERT))",
         "create publication p with scripted upload(\n  table t using(procedure pi for upload insert,))"},
        {"ALTER PUBLICATION p ADD TABLE t, RENAME q", "alter publication p\n  add table t,\n  rename q"},
        {"ALTER SYNCHRONIZATION USER u ADD OPTION a = 'b' DELETE ALL OPTION",
         "alter synchronization user u\n  add option a = 'b'\n  delete all option"},
        {"CREATE EVENT e SCHEDULE s BETWEEN '8:00' AND '9:00' EVERY 10 MINUTES HANDLER BEGIN END",
         "create event e schedule s between '8:00' and '9:00' every 10 minutes handler\n  begin\n  end"},
        {"CREATE EVENT e TYPE t WHERE f('a') > 1 AND g() = 2 AND h() < 3",
         "create event e type t where f('a') > 1 and g(*) = 2 and h(*) < 3"},
        {"CREATE SERVICE s TYPE 'raw' URL ON AS SELECT 1", "create service s type 'raw' url path on as select 1"},
        {"CREATE SERVICE s AS NULL", "create service s as null"},
        {"REMOTE USER u", "remote user u"},
        {"PASSTHROUGH STOP", "passthrough stop"},
        {"DROP SYNCHRONIZATION SUBSCRIPTION FOR u1, u2", "drop synchronization user u1,u2"},
    };
    for (const auto &c : cases) EXPECT_EQ(printed(c.text), c.expected) << c.text;
    // Printed in the second dialect, a handler and a service's statement
    // keep the server dialect's forms the grammar reads there.
    EXPECT_EQ(printed("CREATE EVENT e HANDLER BEGIN COMMIT; COMMIT END", PA_DIALECT_SECOND),
              "create event e handler\n  begin\n    commit work;\n    commit work\n  end");
    EXPECT_EQ(printed("CREATE SERVICE s AS CALL p(1)", PA_DIALECT_SECOND), "create service s as call p(1)");
    EXPECT_EQ(printed("CREATE VARIABLE v INT", PA_DIALECT_SECOND), "declare v integer");
    // The second dialect's triggers fire on UPDATE and test the columns;
    // the text reads back as such a trigger.
    std::string update_of = printed("CREATE TRIGGER tr AFTER UPDATE OF a, b ON t FOR EACH ROW "
                                    "BEGIN UPDATE u SET x = 1; COMMIT END", PA_DIALECT_SECOND);
    EXPECT_EQ(update_of, "create trigger\ntr on\nt for update as\nif update(a) or update(b)\n  begin\n"
                         "    update u set x = 1\n    commit work\n  end");
    // The helper for round trips does not fit here, because the text reads back as a different
    // record: the test on the columns is now part of the trigger's body. So the checks below look
    // at what must hold instead: the event is UPDATE and the body starts with an IF.
    ParseRun again(update_of, 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(again.ok()) << again.status.text;
    const pa_TriggerDefinition *trigger = static_cast<const pa_TriggerDefinition *>(again.root->record);
    EXPECT_EQ(trigger->events, PA_EVENT_UPDATE);
    // The body is read in the next line, so a missing one has to stop the test here.
    ASSERT_NE(trigger->body, nullptr);
    EXPECT_EQ(trigger->body->kind, PA_KIND_IF);
}

// LOAD's file names print as written, also where the resolved form is
// asked for: evaluating a variable's value as a side effect of printing
// would be a way into what a traced text shows.
TEST(UnparseStatements, LoadFileNamesPrintAsWrittenInTheResolvedForm) {
    Connection conn;
    // The three ways to give a file name: a variable with its mark, a string, and a bare name.
    // Each must come out as it was written.
    ParseRun run("LOAD TABLE t FROM @name, 'plain', fname", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(run.ok()) << run.status.text;
    pa_ParseOptions options = default_parse_options();
    options.flags = FLAGS;
    for (bool stored : {false, true}) {
        // The settings are filled by hand because the helper unparse does not offer the resolved
        // form, which the third value asks for. The settings point to options, so that object has
        // to outlive the call.
        pa_UnparseSettings settings{&options, PA_DIALECT_SERVER, true, stored};
        // The stream writes into this area of 4096 bytes and does not own it; the area must live
        // until the text has been read from it.
        std::vector<char> area(1 << 12);
        UTBufOStream out(area.data(), unsigned(area.size()));
        pa_ParseStatus status;
        // The connection is passed on purpose: with it the printer has a place to look up a
        // variable, so the expected text shows that it does not do so for file names.
        ASSERT_EQ(pa_unparse(&out, nullptr, &conn, nullptr, &settings, &status, run.root, PA_UNPARSE_STATEMENTS, false,
                             false, 0, nullptr),
                  1)
            << status.code;
        // Built from the area and the stream's length, so the test does not depend on a
        // terminating zero.
        EXPECT_EQ(std::string(area.data(), out.Length()), "load into table t from @name,'plain',fname");
    }
}

// A collation's definition given by a variable is the variable's name with
// its mark, printed as the name; a string is the definition itself.
TEST(UnparseStatements, CollationDefinitionByVariable) {
    ParseRun run("CREATE DATABASE 'x.db' COLLATION 'c' DEFINITION @d", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(run.ok()) << run.status.text;
    const pa_DatabaseOption *o = static_cast<const pa_CreateDatabase *>(run.root->record)->options;
    ASSERT_NE(o, nullptr);
    // The collation comes first and its definition is the next entry, so the definition is reached
    // through next.
    ASSERT_NE(o->next, nullptr);
    EXPECT_EQ(o->next->kind, PA_DBOPT_DEFINITION);
    // The number is what tells a variable from a string. DEFINITION @d and DEFINITION '@d' both
    // hold the text "@d", and without the mark the printer could not know whether to write quotes.
    // The last two checks print one of each.
    EXPECT_EQ(o->next->number, PA_DBOPT_BY_VARIABLE);
    EXPECT_STREQ(o->next->text, "@d");
    EXPECT_EQ(printed("CREATE DATABASE 'x.db' COLLATION 'c' DEFINITION @d"),
              "create database 'x.db' collation 'c' definition @d");
    EXPECT_EQ(printed("CREATE DATABASE 'x.db' COLLATION 'c' DEFINITION '@d'"),
              "create database 'x.db' collation 'c' definition '@d'");
}

// A server-dialect trigger printed in the second dialect, which has no
// words for its order and row granularity, shows them in a note when
// notes are asked for and leaves them out otherwise; either text reads
// back as the second dialect's trigger.
TEST(UnparseStatements, SecondDialectTriggerNotesItsOrderAndRows) {
    // One parse serves both prints. The source's words "order" and "each" occur in it nowhere but
    // in the two clauses in question, so searching the printed text for them is reliable.
    ParseRun run("CREATE TRIGGER tr AFTER INSERT ORDER 3 ON t FOR EACH ROW BEGIN MESSAGE 'x' END", 0, nullptr, nullptr,
                 FLAGS);
    ASSERT_TRUE(run.ok()) << run.status.text;
    Printed noted = unparse(run.root, PA_UNPARSE_STATEMENTS_NOTED, PA_DIALECT_SECOND);
    ASSERT_EQ(noted.result, 1) << noted.code;
    // The note stands between the event and the body, where the clauses would be. To the reader it
    // is a comment, which is why the noted text still parses below.
    EXPECT_NE(noted.text.find("for insert\n/* Tarrow only\norder 3 for each row\n*/"), std::string::npos)
        << noted.text;
    Printed plain = unparse(run.root, PA_UNPARSE_STATEMENTS, PA_DIALECT_SECOND);
    ASSERT_EQ(plain.result, 1) << plain.code;
    EXPECT_EQ(plain.text.find("order"), std::string::npos) << plain.text;
    EXPECT_EQ(plain.text.find("each"), std::string::npos) << plain.text;
    for (const std::string &text : {noted.text, plain.text}) {
        ParseRun back(text, 0, nullptr, nullptr, FLAGS);
        ASSERT_TRUE(back.ok()) << text << " " << back.status.text;
        EXPECT_EQ(back.root->kind, PA_KIND_CREATE_TRIGGER);
        // Both texts are parsed with the same flags as the source, so the dialect is recognized
        // from the text itself and recorded in the statement.
        EXPECT_EQ(back.root->second_dialect, 1) << text;
    }
}

// The site name and the FOR value of CREATE SYNCHRONIZATION, which no text
// of the grammar fills, print in their places when a record holds them.
TEST(UnparseStatements, SynchronizationSiteAndForValue) {
    ParseRun run("CREATE SYNCHRONIZATION USER u1 TYPE tcpip ADDRESS 'h'", 0, nullptr, nullptr, FLAGS);
    ASSERT_TRUE(run.ok()) << run.status.text;
    // The record is completed by hand after the parse, and the parse supplies valid values for the
    // other fields.
    pa_CreateSynchronization *c = static_cast<pa_CreateSynchronization *>(run.root->record);
    // The field takes a plain char pointer, so a writable array is used and not a string literal.
    // Being static, it outlives the record that points to it.
    static char site[] = "site1";
    c->site = site;
    // Shares the address's expression with the new field, so 'h' is expected twice. Printing does
    // not change the expression, and the two places in the text are told apart by the words before
    // them.
    c->for_value = c->address;
    Printed p = unparse(run.root, PA_UNPARSE_STATEMENTS);
    ASSERT_EQ(p.result, 1) << p.code;
    EXPECT_EQ(p.text, "create synchronization user u1 site1 for 'h' type tcpip address 'h'");
}

// Two kinds of refusal. The first table holds statements refused for what they combine, and the
// error has to quote the right spot. The list after it holds forms that are plainly not in the
// grammar, where the failure alone is checked.
TEST(UnparseStatements, ReplicationBuilderErrors) {
    const struct {
        const char *text;
        // A part of the error text. For two upload procedures of the same kind it is the repeated
        // clause, with or without the word PROCEDURE in front of the name. For a subscription with
        // neither TO nor FOR it is the word SUBSCRIPTION.
        const char *near;
    } cases[] = {
        {"CREATE PUBLICATION p (TABLE t USING (a FOR UPLOAD INSERT, b FOR UPLOAD INSERT))", "FOR UPLOAD INSERT"},
        {"CREATE PUBLICATION p (TABLE t USING (a FOR UPLOAD UPDATE, PROCEDURE b FOR UPLOAD UPDATE))",
         "FOR UPLOAD UPDATE"},
        {"CREATE SYNCHRONIZATION SUBSCRIPTION ADDRESS 'h'", "SUBSCRIPTION"},
        {"CREATE SYNCHRONIZATION SUBSCRIPTION TYPE tcpip ADDRESS 'h'", "SUBSCRIPTION"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ParseRun run(c.text, 0, nullptr, nullptr, FLAGS);
        EXPECT_FALSE(run.ok());
        EXPECT_NE(std::string(run.status.text).find(c.near), std::string::npos) << run.status.text;
    }
    // Forms the grammar refuses.
    for (const char *bad : {"ALTER SYNCHRONIZATION USER u", "ALTER EVENT e", "CREATE PUBLICATION p ()",
                            "CREATE EVENT e WHERE a = 1", "REMOTE RESEND u 1 CONFIRM 2", "PASSTHROUGH ONLY STOP"}) {
        ParseRun run(bad, 0, nullptr, nullptr, FLAGS);
        EXPECT_FALSE(run.ok()) << bad;
    }
}

TEST(UnparseStatements, EventServiceAndReplicationUnknownCodesFail) {
    // Static, because the record keeps the pointer after the lambda has returned and the print
    // that follows reads it. It also lets the lambda use the array without a capture.
    static char lower_y[] = "y";
    // Attributes, schedules and event alterations hang in lists of untyped items, so these
    // functions cast twice: the record first, then the first item. ALTER PUBLICATION uses the
    // pa_AlterTable record, which makes it possible to put an action code of a synchronization
    // statement into its list; the code is valid elsewhere and must still be refused here.
    const SpoiledRecord cases[] = {
        // A stored URL value is compared whole and with case.
        {"CREATE SERVICE s URL ON", [](pa_Statement *s) {
             // URL ON is stored as a capital Y, so a small one stands for a value that differs in
             // case alone.
             static_cast<pa_ServiceAttribute *>(static_cast<pa_ServiceDefinition *>(s->record)->attributes->item)
                 ->text = lower_y;
         }},
        {"CREATE SERVICE s SECURE ON", [](pa_Statement *s) {
             static_cast<pa_ServiceAttribute *>(static_cast<pa_ServiceDefinition *>(s->record)->attributes->item)->kind = 10;
         }},
        {"CREATE EVENT e SCHEDULE START TIME '1:00' EVERY 1 HOURS", [](pa_Statement *s) {
             static_cast<pa_Schedule *>(static_cast<pa_EventDefinition *>(s->record)->schedules->item)->every->unit = 4;
         }},
        {"ALTER EVENT e DELETE TYPE", [](pa_Statement *s) {
             static_cast<pa_EventAlteration *>(static_cast<pa_AlterEvent *>(s->record)->alterations->item)->kind = 10;
         }},
        {"CREATE EVENT e AT REMOTE", [](pa_Statement *s) { static_cast<pa_EventDefinition *>(s->record)->location = 3; }},
        // A synchronization alteration in a publication's list.
        {"ALTER PUBLICATION p RENAME q",
         [](pa_Statement *s) { static_cast<pa_AlterTable *>(s->record)->actions->kind = PA_SYNC_ALTER_TYPE; }},
        {"ALTER PUBLICATION p RENAME q", [](pa_Statement *s) { static_cast<pa_AlterTable *>(s->record)->flag = 0; }},
        {"ALTER SYNCHRONIZATION USER u DELETE ALL OPTION",
         [](pa_Statement *s) { static_cast<pa_AlterSynchronization *>(s->record)->actions->kind = 15; }},
        {"ALTER SYNCHRONIZATION USER u DELETE ALL OPTION",
         [](pa_Statement *s) { static_cast<pa_AlterSynchronization *>(s->record)->mode = 1; }},
        {"CREATE SYNCHRONIZATION USER u ADDRESS 'h'",
         [](pa_Statement *s) { static_cast<pa_CreateSynchronization *>(s->record)->kind = 1; }},
        {"CREATE PUBLICATION p (TABLE t)",
         [](pa_Statement *s) { static_cast<pa_CreatePublication *>(s->record)->kind = 3; }},
        {"REMOTE RESET u", [](pa_Statement *s) { static_cast<pa_RemoteMessage *>(s->record)->kind = 7; }},
    };
    // The helper prints each record once before spoiling it, so every text in the table has to be
    // a valid statement in its own right.
    expect_spoiled_records_fail(cases);
}

}  // namespace
