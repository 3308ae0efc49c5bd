// orvmkdb: makes a new, empty database file for development and demos.
//   orvmkdb [--dba-password-file FILE] <database file>
// The DBA user's password is the first line of FILE ("-": standard input);
// only its salted hash is stored. Without one the DBA user has no password
// and nobody can log in.
// The file is made by the page store's database file creation (4 KB
// pages, UTF-8, the UCA collation), then started once in creating mode so
// that its catalog is built from boottabs.sql, and stopped cleanly. An
// existing file is never touched. Exit status 0 when the database was
// made, 1 otherwise (the reason is printed).
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "engine/crypto/crypto_error.h"
#include "engine/crypto/provider_set.h"
#include "engine/server/database.h"
#include "engine/server/database_start.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/store/cache_create.h"
#include "engine/store/create_database_file.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/os_file.h"

// After the engine headers: with _GNU_SOURCE it defines names the lock modes use.
#include <fcntl.h>

namespace {

struct Run {
    std::string file;
    std::string dba_password;
    int status = 1;
};

// The first line of the file (or standard input), without its line end;
// false when it cannot be read or is empty.
bool read_password(const char *path, std::string *out) {
    FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "r");
    if (!f) return false;
    char line[256];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    if (f != stdin) fclose(f);
    if (!ok) return false;
    size_t n = strcspn(line, "\r\n");
    out->assign(line, n);
    explicit_bzero(line, sizeof line);
    return !out->empty();
}

bool create_file(const std::string &path) {
    static const uint8_t kDefaultTable[COLLATION_TABLE_SIZE] = {};
    DatabaseCreation c;
    c.page_size = 4096;
    c.collation = CreationCollation{"UCA", 'I', nullptr, {}};
    c.collation2 = CreationCollation{"UCA", 'I', nullptr, {}};
    c.charset = "UTF-8";
    c.charset2 = "UTF-8";
    c.default_table = kDefaultTable;
    OSFile f;
    osf_init_named(&f, path.c_str());
    if (osf_failed(osf_open(&f, O_RDWR | O_CREAT | O_EXCL, OSF_SHARE_WRITE, 0, 0600, OSF_OPT_WRITEBACK, nullptr))) {
        osf_free(&f);
        return false;
    }
    bool ok = CreateDatabaseFile(c, &f);
    osf_close(&f);
    osf_free(&f);
    return ok;
}

void routine(uintptr_t argument) {
    Run *run = reinterpret_cast<Run *>(argument);
    Server *server = new Server();
    srv_install(server);
    srv_start_workers(2);
    cache_create(4096, 1024);
    CryptoError err;
    crypto_error_init(&err);
    crypto_providers().start(false, "OV Server", nullptr, &err);
    crypto_error_free_messages(&err);
    if (!create_file(run->file)) {
        fprintf(stderr, "orvmkdb: cannot make the database file '%s'\n", run->file.c_str());
    } else {
        DbStartSwitches sw;
        sw.dba_password = run->dba_password;
        explicit_bzero(run->dba_password.data(), run->dba_password.size());
        Database *db = nullptr;
        if (db_start(nullptr, run->file.c_str(), sw, "NO", DB_RUN_CREATE, &db) != DB_START_OK || !db) {
            fprintf(stderr, "orvmkdb: the new database '%s' could not be started\n", run->file.c_str());
            unlink(run->file.c_str());
        } else if (db->Stop(0, 0) != DB_START_OK) {
            fprintf(stderr, "orvmkdb: the new database '%s' could not be stopped cleanly\n", run->file.c_str());
            db->Release();
        } else {
            db->Release();
            run->status = 0;
        }
    }
    srv_stop_workers();
    tsk_timer_stop();
    srv_install(nullptr);
    delete server;
    cache_destroy();
}

}  // namespace

int main(int argc, char **argv) {
    Run run;
    int at = 1;
    if (argc == 4 && strcmp(argv[1], "--dba-password-file") == 0) {
        if (!read_password(argv[2], &run.dba_password)) {
            fprintf(stderr, "orvmkdb: no DBA password could be read from '%s'\n", argv[2]);
            return 1;
        }
        at = 3;
    } else if (argc != 2) {
        at = argc;
    }
    if (at != argc - 1 || !argv[at][0]) {
        fprintf(stderr, "usage: orvmkdb [--dba-password-file FILE] <database file>\n");
        return 1;
    }
    struct stat st;
    if (stat(argv[at], &st) == 0) {
        fprintf(stderr, "orvmkdb: '%s' exists already\n", argv[at]);
        return 1;
    }
    if (run.dba_password.empty())
        fprintf(stderr, "orvmkdb: no DBA password given: the DBA user of '%s' cannot log in\n", argv[at]);
    run.file = argv[at];
    tsk_select_mode(1);
    tsk_run_server(routine, reinterpret_cast<uintptr_t>(&run), 0);
    return run.status;
}
