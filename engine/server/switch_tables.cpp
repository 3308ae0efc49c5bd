// Server switch rows, their parse into SrvSettings, the usage text and the
// pre-scan of the daemon switches.
#include "engine/server/switch_tables.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/server/debug_flags.h"
#include "utils/messages/msg_output.h"

// Longer names first where one name begins with another ("ha" before "h",
// "oe" before "o").
const switch_row srv_server_switches[] = {
    {"gn", "WorkerCount", SWITCH_NUMBER, 0, "20"},
    {"gt", "ProcessorsInUse", SWITCH_NUMBER, 0, "0"},
    {"ha", "FatalAction", SWITCH_TEXT, 0, ""},
    {"h", "Help", SWITCH_BOOL, 0, "false"},
    {"n", "ServerName", SWITCH_TEXT, 0, ""},
    {"oe", "FatalErrorLog", SWITCH_TEXT, 0, ""},
    {"o", "MessageLogFile", SWITCH_TEXT, 0, ""},
    {"tm", "ThreadMode", SWITCH_BOOL, 0, "false"},
    {"ud", "Daemon", SWITCH_BOOL, 0, "false"},
    {"up", "DaemonStatusPipe", SWITCH_NUMBER, 0, ""},
    {"zt", "LockWaitTiming", SWITCH_BOOL, 0, "false"},
    // The page cache and the page store ("c" last of the "c" rows).
    {"ca", "CacheAutoResize", SWITCH_BOOL, 0, "true"},
    {"ch", "CacheMaxSize", SWITCH_SIZE, 0, ""},
    {"cl", "CacheMinSize", SWITCH_SIZE, 0, ""},
    {"cs", "CacheSizingStatistics", SWITCH_BOOL, 0, "false"},
    {"c", "CacheSize", SWITCH_SIZE, 0, ""},
    {"gp", "PageSize", SWITCH_NUMBER, 0, "4096"},
    {"gb", "CheckpointLogBuffer", SWITCH_SIZE, 0, ""},
    {"zd", "DebugFlags", SWITCH_TEXT, 0, ""},
    {nullptr, nullptr, 0, 0, nullptr},
};

const switch_row srv_database_switches[] = {
    {"n", "DatabaseName", SWITCH_TEXT, 0, ""},
    {"r", "ReadOnly", SWITCH_BOOL, 0, "false"},
    {nullptr, nullptr, 0, 0, nullptr},
};

namespace {

enum Row { kWorkers, kProcessors, kFatalAction, kHelp, kName, kFatalLog, kMessageLog, kThreadMode, kDaemon,
           kStatusPipe, kLockWait, kCacheAuto, kCacheMax, kCacheMin, kCacheStats, kCacheSize, kPageSize,
           kCheckpointBuffer, kDebugFlags };
enum DbRow { kDbName, kDbReadOnly };

void copy_text(char *out, size_t size, const char *text) {
  snprintf(out, size, "%s", text != nullptr ? text : "");
}

void copy_bad(char *bad, size_t size, const SwitchParser &parser, int position) {
  // The faulty item; a faulty value is shown after its switch.
  int i = 0;
  const char *previous = nullptr;
  const char *last = "";
  for (c_utils_name *n = parser.items.first(); n; n = parser.items.after(n)) {
    last = n->text;
    if (++i == position) {
      if (previous != nullptr && previous[0] == '-' && n->text[0] != '-')
        snprintf(bad, size, "%s %s", previous, n->text);
      else
        copy_text(bad, size, n->text);
      return;
    }
    previous = n->text;
  }
  // Past the end: the last switch lacks its value.
  copy_text(bad, size, last);
}

// The size switches that were given (0 when not).
uint64_t given_size(SwitchParser &parser, int row) {
  if (!parser.is_given(row, -1)) return 0;
  switch_value *v = nullptr;
  parser.value_of(row, -1, &v);
  return v->number;
}

// The cache, page-store and debug-flag switches; 0, or -2 with the bad
// switch and value in bad.
int parse_store_switches(SwitchParser &parser, SrvSettings *s, char *bad, size_t bad_size) {
  switch_value *v = nullptr;
  parser.value_of(kCacheAuto, -1, &v);
  s->cache_auto_resize = v->flag;
  parser.value_of(kCacheStats, -1, &v);
  s->cache_sizing_statistics = v->flag;
  s->cache_min_bytes = given_size(parser, kCacheMin);
  s->cache_max_bytes = given_size(parser, kCacheMax);
  s->cache_initial_bytes = given_size(parser, kCacheSize);
  parser.value_of(kPageSize, -1, &v);
  uint32_t page = v->number;
  if (page < 512 || page > 65536 || (page & (page - 1))) {
    snprintf(bad, bad_size, "-gp %u", page);
    return -2;
  }
  s->page_size = page;
  s->checkpoint_log_buffer = uint32_t(given_size(parser, kCheckpointBuffer));
  parser.value_of(kDebugFlags, -1, &v);
  copy_text(s->debug_flags, sizeof s->debug_flags, v->text);
  char flag[64] = "";
  if (srv_parse_debug_flags(s->debug_flags, flag, sizeof flag) != 0) {
    snprintf(bad, bad_size, "-zd %s", flag);
    return -2;
  }
  // Database files and the switches that follow each.
  for (int i = 0; i < parser.get_positional_count() && i < SRV_MAX_START_DATABASES; ++i) {
    SrvDatabaseArg &d = s->databases[i];
    copy_text(d.file, sizeof d.file, parser.positional_name(i));
    parser.value_of(kDbName, i, &v);
    copy_text(d.name, sizeof d.name, v->text);
    parser.value_of(kDbReadOnly, i, &v);
    d.read_only = v->flag;
  }
  return 0;
}

}  // namespace

int srv_parse_switches(int argc, char **argv, SrvSettings *s, char *bad, size_t bad_size) {
  memset(s, 0, sizeof *s);
  s->status_fd = -1;
  SwitchParser parser;
  // The parser counts the rows (and so answers defaults) only when it has an
  // item to parse: with no switches, parse an explicit "help off".
  char help_off[] = "-h-";
  char *only_program[] = {argc > 0 ? argv[0] : help_off, help_off, nullptr};
  if (argc <= 1) {
    argc = 2;
    argv = only_program;
  }
  int r = parser.parse(argc, argv, srv_server_switches, srv_database_switches);
  if (r > 0) {
    copy_bad(bad, bad_size, parser, r);
    return r;
  }
  switch_value *v = nullptr;
  parser.value_of(kHelp, -1, &v);
  s->help = v->flag;
  parser.value_of(kWorkers, -1, &v);
  if (v->number < 1 || v->number > 1000) {
    snprintf(bad, bad_size, "-gn %u", v->number);
    return -2;
  }
  s->worker_count = int(v->number);
  parser.value_of(kProcessors, -1, &v);
  if (v->number > 1024) {
    snprintf(bad, bad_size, "-gt %u", v->number);
    return -2;
  }
  s->processors = int(v->number);
  parser.value_of(kFatalAction, -1, &v);
  const char *action = v->text != nullptr ? v->text : "";
  if (!strcmp(action, "abort"))
    s->fatal_action = 1;
  else if (!strcmp(action, "defunct"))
    s->fatal_action = 2;
  else if (*action) {
    snprintf(bad, bad_size, "-ha %s", action);
    return -2;
  }
  parser.value_of(kName, -1, &v);
  copy_text(s->server_name, sizeof s->server_name, v->text);
  parser.value_of(kFatalLog, -1, &v);
  copy_text(s->fatal_log, sizeof s->fatal_log, v->text);
  parser.value_of(kMessageLog, -1, &v);
  copy_text(s->message_log, sizeof s->message_log, v->text);
  parser.value_of(kThreadMode, -1, &v);
  s->thread_mode = v->flag;
  parser.value_of(kDaemon, -1, &v);
  s->daemon = v->flag;
  if (parser.is_given(kStatusPipe, -1)) {
    parser.value_of(kStatusPipe, -1, &v);
    if (v->number < 3 || v->number > 65535) {
      snprintf(bad, bad_size, "-up %u", v->number);
      return -2;
    }
    s->status_fd = int(v->number);
  }
  parser.value_of(kLockWait, -1, &v);
  s->lock_wait_timing = v->flag;
  s->database_count = parser.get_positional_count();
  if (s->database_count > 0) copy_text(s->first_database, sizeof s->first_database, parser.positional_name(0));
  if (s->database_count > SRV_MAX_START_DATABASES) {
    snprintf(bad, bad_size, "%s", parser.positional_name(SRV_MAX_START_DATABASES));
    return -2;
  }
  return parse_store_switches(parser, s, bad, bad_size);
}

namespace {
void print_rows(const switch_row *rows) {
  for (const switch_row *r = rows; r->name; ++r) {
    const char *kind = r->type == SWITCH_BOOL ? "" : r->type == SWITCH_TEXT ? " <text>" : " <number>";
    char sw[32];
    snprintf(sw, sizeof sw, "-%s%s", r->name, kind);
    if (r->type != SWITCH_BOOL && r->default_text && *r->default_text)
      printf("  %-22s %s (default %s)\n", sw, r->label, r->default_text);
    else
      printf("  %-22s %s\n", sw, r->label);
  }
}
}  // namespace

void srv_print_usage(const char *program) {
  char line[MSG_TEXT_SIZE];
  msg_format_server(line, sizeof line, 19113, "Usage: %1!s! [switches] [database-file [database-switches]] ...",
                    program);
  printf("%s\n", line);
  msg_format_server(line, sizeof line, 19114, "Server switches:");
  printf("%s\n", line);
  print_rows(srv_server_switches);
  msg_format_server(line, sizeof line, 19121, "Database switches:");
  printf("%s\n", line);
  print_rows(srv_database_switches);
  fflush(stdout);
}

int srv_prescan_status_fd(int argc, char **argv) {
  int fd = -1;
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (strncmp(a, "-up", 3) != 0) continue;
    const char *value = a[3] ? a + 3 : (i + 1 < argc ? argv[i + 1] : nullptr);
    if (value == nullptr) continue;
    char *end = nullptr;
    long n = strtol(value, &end, 10);
    if (end != value && *end == '\0' && n >= 3 && n <= 65535) fd = int(n);
  }
  return fd;
}

int srv_prescan_daemon(int argc, char **argv) {
  int on = 0;
  for (int i = 1; i < argc; ++i) {
    if (!strcmp(argv[i], "-ud") || !strcmp(argv[i], "-ud+")) on = 1;
    else if (!strcmp(argv[i], "-ud-")) on = 0;
  }
  return on;
}
