// real_main and the server routine: locale, switches from the environment and
// argument files, descriptors, signal mask, print hooks, message file, user
// interface, version check, switch tables, then the server routine as the
// main task of the task system, which waits in sigwait for a shutdown signal
// and stops the engine in order. The shutdown signals are blocked in every
// thread and taken only by sigwait, so no signal handler ever runs for them.
#include "engine/server/command_line.h"
#include "engine/server/real_main.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/mirror_arbiter.h"
#include "engine/log/mirror_options.h"
#include "engine/request/stmt_dispatch.h"
#include "engine/request/worker_entry.h"
#include "engine/server/client_links.h"
#include "engine/server/database_start.h"
#include "engine/server/db_queries.h"
#include "engine/server/mirror_connector.h"
#include "engine/server/server.h"
#include "engine/server/server_object.h"
#include "engine/server/server_startup.h"
#include "engine/server/switch_tables.h"
#include "engine/store/cache_create.h"
#include "engine/store/cache_resize.h"
#include "engine/store/page_cache.h"
#include "engine/store/cache_sizing.h"
#include "engine/txn/ft_timer.h"
#include "engine/txn/lock_reports.h"
#include "engine/txn/worker_wait.h"
#include "engine/operators/builtin_listing.h"
#include "tasks/onsig.h"
#include "tasks/os_mutex.h"
#include "tasks/print_hooks.h"
#include "utils/config/argfiles.h"
#include "utils/config/cfg_text.h"
#include "utils/messages/crash_info.h"
#include "utils/messages/err_assertion.h"
#include "utils/messages/lead_bytes.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_languages.h"
#include "utils/messages/msg_list.h"
#include "utils/messages/msg_output.h"
#include "utils/messages/tres_res_file.h"
#include "utils/streams/output_router.h"
#include "utils/tasking/atimer.h"
#include "utils/tasking/task_system.h"
#include "utils/unix/link_dir.h"
#include "utils/unix/process_services.h"

namespace {

// Message ids of the start and stop texts.
enum : uint32_t {
    MSG_BANNER = 19100,
    MSG_THREAD_MODE = 19101,
    MSG_FIBER_MODE = 19102,
    MSG_PROCESS_ID = 19103,
    MSG_RUNNING = 19104,
    MSG_DATABASE_NOT_STARTED = 19105,
    MSG_SHUTDOWN_REASON_FIRST = 19106,  // + reason 0..6
    MSG_BAD_SWITCH = 19115,
    MSG_ARGUMENT_SOURCE = 19117,
    MSG_STOPPED = 19118,
    MSG_NO_WORKERS = 19119,
    MSG_DATABASE_STARTING = 19140,
    MSG_DATABASE_STARTED = 19141,
    MSG_DATABASE_STOPPING = 19142,
    MSG_DATABASE_STOPPED = 19143,
    MSG_DATABASE_NOT_STOPPED = 19144,
    MSG_NO_DAEMON = 19120,
    MSG_RUNNING_DAEMON = 19122,
    MSG_RUNNING_CONSOLE = 19123,
    MSG_THREAD_MODE_ONE = 19124,
    MSG_FIBER_MODE_ONE = 19125,
    MSG_BAD_FILE_SWITCH = 19126,
    MSG_BAD_STATUS_PIPE = 19127,
    MSG_TOO_MANY_ARGUMENTS = 19128,
    MSG_NO_LINK_DIRECTORY = 19129,
    MSG_SIGUSR1_IGNORED = 19130,
    MSG_VERSION = 19131,
    MSG_NO_MESSAGE_LOG = 19132,
    MSG_CACHE_MIN_ABOVE_MAX = 19134,
    MSG_CACHE_TOO_LARGE = 19135,
    MSG_CACHE_MAX_TOO_LARGE = 19136,
    MSG_CACHE_NO_ROOM = 19137,
    MSG_CACHE_NOT_MADE = 19138,
    MSG_CACHE_SIZE = 19139,
    MSG_MIRROR_SOURCE_OPEN = 19150,
    MSG_MIRROR_OPTIONS = 19151,
    MSG_MIRRORED_START_GIVEN_UP = 19152,
    MSG_MIRROR_FORCED = 17745,
    MSG_MIRROR_ARBITER_PARAMS = 17892,
};

const char kVersionText[] = "10.0.1.3715";

const char *const kReasonText[] = {
    "Shutdown requested",
    "Interrupt (SIGINT) received: shutting down",
    "Hang-up (SIGHUP) received: shutting down",
    "Quit (SIGQUIT) received: shutting down",
    "Termination (SIGTERM) received: shutting down",
    "A fatal error occurred: shutting down",
    "Quitting time reached: shutting down",
};

void say(uint32_t id, const char *fallback, const char *a = nullptr, const char *b = nullptr, const char *c = nullptr) {
    char text[MSG_TEXT_SIZE];
    msg_format_server(text, sizeof text, id, fallback, a, b, c);
    msg_print(text);  // the router hands it to the console and the message list
}

void say_error(uint32_t id, const char *fallback, const char *a = nullptr, const char *b = nullptr,
               const char *c = nullptr) {
    char text[MSG_TEXT_SIZE];
    msg_format_server(text, sizeof text, id, fallback, a, b, c);
    msg_error(text);
}

// Whether the server can append to the file at path: an existing regular
// file opened for appending, or a new file in a writable folder (nothing
// is created here). False with the reason.
bool file_writable(const char *path, std::string *reason) {
    struct stat st;
    if (stat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode)) {
            *reason = "not a regular file";
            return false;
        }
        int fd = open(path, O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            *reason = strerror(errno);
            return false;
        }
        close(fd);
        return true;
    }
    if (errno != ENOENT) {
        *reason = strerror(errno);
        return false;
    }
    std::string copy = path;
    const char *folder = dirname(&copy[0]);
    if (access(folder, W_OK | X_OK) != 0) {
        *reason = std::string(strerror(errno)) + " (folder " + folder + ")";
        return false;
    }
    return true;
}

int print_hook(void *, const char *text) {
    msg_print(text);
    return int(strlen(text));
}

int error_hook(void *, const char *text) {
    msg_error(text);
    return int(strlen(text));
}

// The default language's message file (opened by load_message_file).
UTTresResFile g_message_file;

// Everything the server prints goes through one router to the console and
// to the server message list (and so to the message log once it is open).
// Both channels take the texts as they are (no conversion).
void install_output_router(DBMsgList *list, const char *server_name) {
    OutputChannel_list *channels = new OutputChannel_list;
    channels->Add(new ConsoleOutput(nullptr, STDOUT_FILENO, STDERR_FILENO, false, server_name));
    channels->Add(new MsgListOutput(nullptr, list));
    UTResFile *files[] = {&g_message_file};
    msg_set_router(new OutputRouter(channels, nullptr, nullptr, 1, files, true));
}

// The process's crash information: prepared once at start-up so that a
// crash signal or the first fatal error leaves a crash log behind.
crash_info g_crash;

void fatal_crash_hook(uint32_t, const char *) {
    if (crash_info_current() != nullptr) crash_info_write_fatal();
}

void setup_crash_info(const char *program) {
    crash_info_init(&g_crash);
    snprintf(g_crash.prefix, sizeof g_crash.prefix, "%s", "OV10_");
    if (!crash_info_setup(&g_crash, nullptr)) return;  // no diagnostics directory: no crash files
    crash_info_register_callback(&g_crash);
    crash_info_set_process_name(&g_crash, program);
}

int running_with_shutdown_target() { return srv_state() == SRV_STATE_RUNNING ? 1 : 0; }

void shutdown_signals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGINT);
    sigaddset(set, SIGHUP);
    sigaddset(set, SIGQUIT);
    sigaddset(set, SIGTERM);
}

std::string kb(uint64_t bytes) { return std::to_string(bytes >> 10); }

// The page cache from the switches: false (the reason printed) when it
// cannot be made.
bool create_cache(const SrvSettings &s) {
    CacheOptions o;
    o.min_bytes = s.cache_min_bytes;
    o.max_bytes = s.cache_max_bytes;
    o.initial_bytes = s.cache_initial_bytes;
    o.auto_resize = s.cache_auto_resize != 0;
    o.page_size_log2 = 0;
    while ((1u << o.page_size_log2) < s.page_size) ++o.page_size_log2;
    for (int i = 0; i < s.database_count && i < SRV_MAX_START_DATABASES; ++i) {
        struct stat st;
        if (stat(s.databases[i].file, &st) == 0) o.database_bytes += uint64_t(st.st_size);
    }
    CacheSizes sizes;
    int status = CACHE_SIZES_OK;
    if (cache_create_sized(o, &sizes, &status)) {
        say(MSG_CACHE_SIZE, "Page cache of %1!s! KB (%2!s! pages of %3!s! bytes)",
            kb(uint64_t(sizes.current.images) * sizes.page_size).c_str(), std::to_string(sizes.current.images).c_str(),
            std::to_string(sizes.page_size).c_str());
        return true;
    }
    switch (status) {
    case CACHE_SIZES_MAX_BELOW_MIN:
        say_error(MSG_CACHE_MIN_ABOVE_MAX,
                  "The minimum cache size (%1!s! KB) is above the maximum cache size (%2!s! KB)",
                  kb(s.cache_min_bytes).c_str(), kb(s.cache_max_bytes).c_str());
        break;
    case CACHE_SIZES_INITIAL_TOO_LARGE:
        say_error(MSG_CACHE_TOO_LARGE,
                  "The cache size of %1!s! KB is more than the memory and swap space of this machine",
                  kb(s.cache_initial_bytes).c_str());
        break;
    case CACHE_SIZES_MAX_TOO_LARGE:
        say_error(MSG_CACHE_MAX_TOO_LARGE,
                  "The maximum cache size of %1!s! KB is more than the memory and swap space of this machine",
                  kb(s.cache_max_bytes).c_str());
        break;
    case CACHE_SIZES_NO_ROOM:
        say_error(MSG_CACHE_NO_ROOM, "There is no address space or memory left for a page cache");
        break;
    default:
        say_error(MSG_CACHE_NOT_MADE, "The page cache of %1!s! KB could not be made",
                  kb(uint64_t(sizes.current.images) * sizes.page_size).c_str());
        break;
    }
    return false;
}

// A shutdown signal taken within the wait, or 0 when none came. A wait that
// ends empty looks at the pending set as well: a signal that came while it
// was blocked and before the wait began must count even where the wait
// itself cannot see it (a user-mode emulator may hold such a signal in a
// queue of its own, which it reports as pending but never hands to the
// wait). SIGUSR1 has no meaning for this server: it is taken too, said and
// ignored, so that it never ends the process unseen.
int take_shutdown_signal(const struct timespec &wait) {
    sigset_t set;
    shutdown_signals(&set);
    sigaddset(&set, SIGUSR1);
    const int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGUSR1) {
        say(MSG_SIGUSR1_IGNORED, "SIGUSR1 received: ignored (it has no meaning for this server)");
        return 0;
    }
    if (sig > 0) return sig;
    sigset_t pending;
    if (errno != EAGAIN || sigpending(&pending) != 0) return 0;
    for (int s : {SIGINT, SIGHUP, SIGQUIT, SIGTERM})
        if (sigismember(&pending, s) == 1) return s;
    return 0;
}

// Waits for a shutdown signal and answers it.
int wait_for_shutdown_signal() {
    const struct timespec second = {1, 0};
    for (;;)
        if (const int sig = take_shutdown_signal(second)) return sig;
}

struct ServerRun {
    SrvSettings settings;
    const char *program;
    int status;
};

// Answers the parent (or whoever passed the status pipe) with the start
// status, once; the pipe is closed afterwards.
void answer_status_pipe(ServerRun *run, int status) {
    int &fd = run->settings.status_fd;
    if (fd < 0) return;
    int16_t word = int16_t(status);
    ssize_t n;
    do n = write(fd, &word, sizeof word);
    while (n < 0 && errno == EINTR);
    close(fd);
    fd = -1;
}

void fail_start(ServerRun *run, int status) {
    answer_status_pipe(run, status);
    run->status = status == SRV_START_NOTHING_TO_DO ? 0 : status;
}

// The "Console Handler": reads lines from a terminal; "q" or the end of
// input asks the server to stop. A plain thread: it blocks in read and owns
// no engine state.
bool server_stopping() { return srv_state() != SRV_STATE_RUNNING; }

// The cache's automatic resizing (when the switches leave it on) and the
// daily diagnostics timer start once the workers run.
void start_background_timers(Server *server) {
    CacheResizeHooks hooks;
    hooks.shutting_down = server_stopping;
    hooks.database_bytes = db_running_file_bytes;
    hooks.print_statistics = (server->server_flags & SRV_FLAG_CACHE_SIZING_STATISTICS) != 0;
    cache_set_resize_hooks(&hooks);
    if (g_cache) g_cache->ResizeNow();
    ftt_start();
}

// Ends a server whose workers run: its background steps first, while the
// workers that run them are still there, then the workers, the timer, the
// server object and the cache.
void stop_server(Server *server) {
    srv_set_state(SRV_STATE_STOPPING);
    server->shutting_down.store(1);
    cache_auto_resize_stop();
    ftt_stop();
    srv_stop_workers();
    tsk_timer_stop();
    server->MarkStopped();
    srv_install(nullptr);
    delete server;
    cache_destroy();
    say(MSG_STOPPED, "Server stopped");
    msg_engine_stop();
    srv_set_state(SRV_STATE_STOPPED);
}

void *console_handler(void *) {
    char line[256];
    while (fgets(line, sizeof line, stdin) != nullptr) {
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r' || line[n - 1] == ' ')) line[--n] = '\0';
        if (!strcmp(line, "q")) break;
    }
    srv_request_shutdown();
    return nullptr;
}

void start_console_handler() {
    if (!isatty(STDIN_FILENO)) return;
    pthread_t t;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_create(&t, &attr, console_handler, nullptr);
    pthread_attr_destroy(&attr);
}

// The databases named on the command line, started in order; false when
// one cannot be started (those started before it are stopped again).
std::vector<std::string> g_started_databases;
// Mirrored databases start once the client links are up (a partner's
// pages and status come over them), each on a thread of its own: a
// mirror's start lasts as long as it follows its primary.
std::mutex g_started_lock;
// The threads of mirrored starts, and what each database starts with
// again after it yielded to its preferred partner (under g_mirrored_lock;
// none is added once the server stops its databases).
std::mutex g_mirrored_lock;
std::vector<std::thread> g_mirrored_starts;
struct MirroredStart {
    std::string file;
    DbStartSwitches switches;
};
std::vector<std::pair<std::string, MirroredStart>> g_mirrored;
bool g_mirrored_ending = false;

// Ends the mirrored starts still running (mirrors following, role
// decisions) and waits for their threads; a restart after a yield may add
// one while they are joined.
void end_mirrored_starts() {
    db_end_mirror_starts();
    for (;;) {
        std::vector<std::thread> running;
        {
            std::lock_guard<std::mutex> hold(g_mirrored_lock);
            g_mirrored_ending = true;
            running.swap(g_mirrored_starts);
        }
        if (running.empty()) break;
        for (std::thread &t : running) t.join();
    }
}

void stop_started_databases() {
    // Mirrored starts still running end first.
    end_mirrored_starts();
    std::lock_guard<std::mutex> hold(g_started_lock);
    while (!g_started_databases.empty()) {
        std::string name = g_started_databases.back();
        g_started_databases.pop_back();
        say(MSG_DATABASE_STOPPING, "Stopping database \"%1!s!\"", name.c_str());
        if (db_stop_by_name(name.c_str(), false))
            say(MSG_DATABASE_STOPPED, "Database \"%1!s!\" stopped", name.c_str());
        else
            say_error(MSG_DATABASE_NOT_STOPPED, "Database \"%1!s!\" could not be stopped cleanly", name.c_str());
    }
}

// The name a database file starts under: its -n name, else the file's name
// without its folder and extension (as db_start names it).
std::string database_name(const SrvDatabaseArg &arg) {
    if (arg.name[0]) return arg.name;
    const char *slash = strrchr(arg.file, '/');
    std::string base = slash ? slash + 1 : arg.file;
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0) base.erase(dot);
    return base;
}

// The server's part in mirroring, made before any database starts: the
// mirror state file when the server mirrors a database, arbitrates one or
// names the file, and the arbitrated databases. False when the file cannot
// be updated or the arbiter's parameters are refused (the message printed).
bool setup_mirroring(Server *server, const SrvSettings &s) {
    bool mirroring = false;
    for (int i = 0; i < s.database_count && i < SRV_MAX_START_DATABASES; ++i)
        if (s.databases[i].mirror_options[0]) mirroring = true;
    if (!mirroring && !s.arbiter_options[0] && !s.mirror_state_file[0]) return true;
    std::unique_ptr<MirrorServer> m(new MirrorServer(server->name));
    // The arbiter's messages go to the console, as the mirrored databases' do.
    m->message = [](int, const std::string &text) {
        if (!srv_messages_suppressed()) msg_print(text.c_str());
    };
    int message = 0;
    std::string error;
    if (!m->ArbiterSetup(s.arbiter_options, s.mirror_state_file, mirroring, &message, &error)) {
        say_error(uint32_t(message),
                  uint32_t(message) == MSG_MIRROR_ARBITER_PARAMS ? "The arbiter's parameters (-xa) are refused: %1!s!"
                                                       : "Mirroring cannot be set up: %1!s!",
                  error.c_str());
        return false;
    }
    server->mirror_server = m.release();
    return true;
}

bool start_named_databases(const SrvSettings &s) {
    for (int i = 0; i < s.database_count && i < SRV_MAX_START_DATABASES; ++i) {
        const SrvDatabaseArg &arg = s.databases[i];
        DbStartSwitches sw;
        sw.read_only = arg.read_only != 0;
        // A mirrored database starts after the client links (below).
        if (arg.mirror_options[0]) continue;
        const std::string name = database_name(arg);
        say(MSG_DATABASE_STARTING, "Starting database \"%1!s!\" (%2!s!)", name.c_str(), arg.file);
        std::string refusal;
        int status = db_start(name.c_str(), arg.file, sw, "NO", DB_RUN_NORMAL, nullptr, &refusal);
        if (status != DB_START_OK) {
            // The start's own reason when it gave one (without the file's
            // name, which the line gives already: a long path would push
            // the reason past the line's end), else the status's.
            const std::string prefix = std::string(arg.file) + ": ";
            if (refusal.compare(0, prefix.size(), prefix) == 0) refusal.erase(0, prefix.size());
            const char *why = !refusal.empty()                  ? refusal.c_str()
                              : status == DB_START_IN_USE         ? "its name or its file is in use"
                              : status == DB_START_FILE_UNUSABLE ? "it is missing, damaged or no database file"
                                                                 : "its start failed";
            say_error(MSG_DATABASE_NOT_STARTED, "Database file '%1!s!' cannot be started: %2!s!", arg.file, why);
            stop_started_databases();
            return false;
        }
        say(MSG_DATABASE_STARTED, "Database \"%1!s!\" started", name.c_str());
        std::lock_guard<std::mutex> hold(g_started_lock);
        g_started_databases.push_back(name);
    }
    return true;
}

// The transaction log of a mirrored database started by this program:
// beside the database file, named after it with ".log" for its extension.
std::string mirrored_log_name(const char *file) {
    std::string log = file;
    const size_t slash = log.rfind('/');
    const size_t dot = log.rfind('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) log.erase(dot);
    return log + ".log";
}

// How a mirrored start ended (looked at by the thread that waits for it).
struct MirroredOutcome {
    std::mutex lock;
    bool done = false;
    int status = DB_START_FAILED;
};

// One start of a mirrored database, on its own thread: it returns when the
// database runs (at once as primary, or after following as the mirror and
// taking over) or was refused, and says which.
void run_mirrored_start(const std::string &name, const std::string &file, const DbStartSwitches &sw,
                        MirroredOutcome *outcome) {
    std::string refusal;
    const int status = db_start(name.c_str(), file.c_str(), sw, "NO", DB_RUN_NORMAL, nullptr, &refusal);
    if (status != DB_START_OK) {
        const std::string prefix = file + ": ";
        if (refusal.compare(0, prefix.size(), prefix) == 0) refusal.erase(0, prefix.size());
        say_error(MSG_DATABASE_NOT_STARTED, "Database file '%1!s!' cannot be started: %2!s!", file.c_str(),
                  refusal.empty() ? "its start failed" : refusal.c_str());
    } else {
        say(MSG_DATABASE_STARTED, "Database \"%1!s!\" started", name.c_str());
        std::lock_guard<std::mutex> hold(g_started_lock);
        if (std::find(g_started_databases.begin(), g_started_databases.end(), name) == g_started_databases.end())
            g_started_databases.push_back(name);
    }
    if (!outcome) return;
    std::lock_guard<std::mutex> g(outcome->lock);
    outcome->done = true;
    outcome->status = status;
}

// A mirrored database that yielded to its preferred partner: stopped and
// started again on a thread of its own, under its file and switches, so
// that it comes back as the mirror (not while the server stops).
void restart_mirrored(const std::string &name) {
    std::lock_guard<std::mutex> hold(g_mirrored_lock);
    if (g_mirrored_ending) return;
    for (const auto &m : g_mirrored)
        if (m.first == name) {
            const MirroredStart start = m.second;
            g_mirrored_starts.emplace_back([name, start] {
                say(MSG_DATABASE_STOPPING, "Stopping database \"%1!s!\"", name.c_str());
                if (!db_stop_by_name(name.c_str(), false)) return;
                say(MSG_DATABASE_STOPPED, "Database \"%1!s!\" stopped", name.c_str());
                say(MSG_DATABASE_STARTING, "Starting database \"%1!s!\" (%2!s!)", name.c_str(), start.file.c_str());
                run_mirrored_start(name, start.file, start.switches, nullptr);
            });
            return;
        }
}

// How the mirrored starts ended: all under way or done, one refused, or a
// shutdown signal came while one was waited for.
struct MirroredStarts {
    bool refused = false;
    int stop_signal = 0;     // the shutdown signal, or 0
    std::string waited_for;  // the database whose start it came in
};

// Starts every mirrored database of the command line, each on a thread
// of its own, in order: each is waited for until it runs (a primary, or a
// mirror that took over at once), follows a primary as its mirror (its
// start goes on: it lasts while it follows, and its database runs once it
// takes over) or is refused. A refusal is said with its reason and the
// databases started before it are stopped. A shutdown signal (or a stop
// request) ends the wait at once: a start can wait in its role decision
// for as long as no partner or arbiter answers, so the signal is not held
// until it ends; the caller stops the server, which ends that start.
MirroredStarts start_mirrored_databases(const SrvSettings &s) {
    static ServerMirrorConnector connector;
    db_set_mirror_restarter(restart_mirrored);
    for (int i = 0; i < s.database_count && i < SRV_MAX_START_DATABASES; ++i) {
        const SrvDatabaseArg &arg = s.databases[i];
        if (!arg.mirror_options[0]) continue;
        const std::string name = database_name(arg);
        say(MSG_DATABASE_STARTING, "Starting database \"%1!s!\" (%2!s!)", name.c_str(), arg.file);
        // Checked with the switches: it parses.
        MirrorOptions mirror;
        std::string ignored;
        if (mirror_options_parse(arg.mirror_options, &mirror, &ignored) && mirror.force)
            say_error(MSG_MIRROR_FORCED,
                      "Warning: database \"%1!s!\" is started with Force=yes: it may become primary while its "
                      "partner is primary too",
                      name.c_str());
        DbStartSwitches sw;
        sw.read_only = arg.read_only != 0;
        sw.log_name = mirrored_log_name(arg.file);
        sw.mirror_options = arg.mirror_options;
        sw.mirror_connector = &connector;
        std::shared_ptr<MirroredOutcome> outcome = std::make_shared<MirroredOutcome>();
        const std::string file = arg.file;
        {
            std::lock_guard<std::mutex> hold(g_mirrored_lock);
            g_mirrored.push_back({name, {file, sw}});
            g_mirrored_starts.emplace_back([name, file, sw, outcome] { run_mirrored_start(name, file, sw, outcome.get()); });
        }
        // Until it ran, was refused or follows, or a shutdown signal came
        // (the outcome and the following looked at between waits).
        const struct timespec step = {0, 100 * 1000 * 1000};
        MirroredStarts ended;
        for (;;) {
            {
                std::lock_guard<std::mutex> g(outcome->lock);
                if (outcome->done) break;
            }
            if (db_follows_as_mirror(name.c_str())) break;
            if ((ended.stop_signal = take_shutdown_signal(step)) != 0) {
                ended.waited_for = name;
                return ended;
            }
        }
        std::unique_lock<std::mutex> g(outcome->lock);
        if (outcome->done && outcome->status != DB_START_OK) {
            g.unlock();
            stop_started_databases();
            ended.refused = true;
            return ended;
        }
    }
    return MirroredStarts();
}

// Answers a shutdown signal: its reason said, then the mirrored starts
// still running ended (first: a role decision's outgoing links use the
// client links' socket layer, whose stop waits for them), the client links
// and connections, the databases and the server stopped on the workers
// that are still there. A fatal error that sent the signal leaves the
// fatal exit status instead.
void stop_on_signal(ServerRun *run, Server *server, int sig, const std::string &unstarted = std::string()) {
    srv_set_shutdown_reason(srv_reason_of_signal(sig));
    if (srv_fatal_status() != 715) {
        run->status = SRV_EXIT_FATAL;
        return;
    }
    int reason = srv_shutdown_reason();
    if (reason >= 0 && reason <= 6) say(MSG_SHUTDOWN_REASON_FIRST + uint32_t(reason), kReasonText[reason]);
    if (!unstarted.empty())
        say(MSG_MIRRORED_START_GIVEN_UP, "The start of database \"%1!s!\" is given up: the server is stopping",
            unstarted.c_str());
    end_mirrored_starts();
    srv_stop_links();
    stop_started_databases();
    stop_server(server);
    run->status = 0;
}

void server_routine(uintptr_t argument) {
    ServerRun *run = reinterpret_cast<ServerRun *>(argument);
    const SrvSettings &s = run->settings;
    OS_SetRootPid(int(getpid()));
    const char *name = s.server_name[0] ? s.server_name : run->program;
    // A configured name is at most SRV_NAME_MAX (checked with the switches);
    // the program's own name is cut to that length.
    char engine_name[SRV_NAME_MAX + 1];
    snprintf(engine_name, sizeof engine_name, "%.*s", int(SRV_NAME_MAX), name);
    OS_SetEngineName(engine_name);
    crash_info_set_server_name(&g_crash, engine_name);

    // The server message list (recent lines, and the message log file when
    // -o names one) lives for the rest of the process.
    msg_server_list_init(new DBMsgList, msg_list_capacity());
    fflush(stdout);  // what stdio holds comes before the router's direct writes
    install_output_router(msg_server_list(), engine_name);
    say(MSG_BANNER, "Orvane Database Server Version %1!s!", kVersionText);
    MsgEngineParams params = {s.message_log[0] ? s.message_log : nullptr, nullptr};
    uint32_t error_id = 0;
    errno = 0;
    if (!msg_engine_start(&params, &error_id)) {
        std::string reason = errno ? strerror(errno) : "it cannot be opened";
        file_writable(s.message_log, &reason);
        say_error(MSG_NO_MESSAGE_LOG, "Cannot open the message log '%1!s!': %2!s!", s.message_log, reason.c_str());
        fail_start(run, SRV_START_FAILED);
        return;
    }
    // The page cache, then the server object.
    if (!create_cache(s)) {
        msg_engine_stop();
        fail_start(run, SRV_START_FAILED);
        return;
    }
    Server *server = new Server();
    server->name = engine_name;
    if (s.cache_sizing_statistics) server->server_flags |= SRV_FLAG_CACHE_SIZING_STATISTICS;
    server->MarkStarted();
    srv_install(server);
    if (!setup_mirroring(server, s)) {
        srv_install(nullptr);
        delete server;
        cache_destroy();
        msg_engine_stop();
        fail_start(run, SRV_START_FAILED);
        return;
    }
    // The system procedures of the lock and version listings and of the
    // built-in registry's listings.
    txn_register_procedures();
    df_register_builtin_listings();
    // The running-worker count starts at the number of request workers, set
    // before any worker (or anyone who sees the running state) can read it.
    wrk_set_running_count(s.worker_count);
    srv_set_dba_default_password(s.dba_default_password);
    stmt_set_engine_stop_level(s.engine_stop_level);
    srv_set_state(SRV_STATE_RUNNING);
    int workers = srv_start_workers(s.worker_count);
    if (workers < 1) {
        say_error(MSG_NO_WORKERS, "Cannot start the request workers");
        srv_set_state(SRV_STATE_STOPPED);
        srv_install(nullptr);
        delete server;
        cache_destroy();
        msg_engine_stop();
        fail_start(run, SRV_START_FAILED);
        return;
    }
    if (workers != s.worker_count) wrk_set_running_count(workers);
    start_background_timers(server);
    if (!start_named_databases(s)) {
        stop_server(server);
        fail_start(run, SRV_START_FAILED);
        return;
    }
    // The client links only once the databases run.
    SrvLinkSettings links;
    links.links = s.links;
    links.server_name = engine_name;
    links.liveness_seconds = int16_t(s.liveness_seconds);
    links.idle_minutes = int16_t(s.idle_minutes);
    links.encryption = s.encryption;
    links.kerberos_library = s.kerberos_library;
    links.kerberos_service = s.kerberos_service;
    if (!srv_start_links(links)) {
        stop_started_databases();
        stop_server(server);
        fail_start(run, SRV_START_FAILED);
        return;
    }
    const MirroredStarts mirrored = start_mirrored_databases(s);
    if (mirrored.refused) {
        srv_stop_links();
        stop_started_databases();
        stop_server(server);
        fail_start(run, SRV_START_FAILED);
        return;
    }
    if (mirrored.stop_signal) {
        // The server never ran: whoever waits for its start hears so, while
        // the stop asked for is an orderly one.
        answer_status_pipe(run, SRV_START_FAILED);
        stop_on_signal(run, server, mirrored.stop_signal, mirrored.waited_for);
        return;
    }
    char n1[16], n2[16], pid[16];
    snprintf(n2, sizeof n2, "%d", workers);
    if (tsk_thread_mode()) {
        if (workers == 1)
            say(MSG_THREAD_MODE_ONE, "Tasks run as threads, with 1 request worker");
        else
            say(MSG_THREAD_MODE, "Tasks run as threads, with %1!s! request workers", n2);
    } else {
        snprintf(n1, sizeof n1, "%d", tsk_soak_pairs_started());
        if (workers == 1)
            say(MSG_FIBER_MODE_ONE, "Tasks run as fibers on %1!s! soak-thread pairs, with 1 request worker", n1);
        else
            say(MSG_FIBER_MODE, "Tasks run as fibers on %1!s! soak-thread pairs, with %2!s! request workers", n1, n2);
    }
    snprintf(pid, sizeof pid, "%d", int(getpid()));
    say(MSG_PROCESS_ID, "Server process id %1!s!", pid);
    bool console = !s.daemon && isatty(STDIN_FILENO);
    if (console) start_console_handler();
    answer_status_pipe(run, SRV_START_OK);
    if (s.daemon)
        say(MSG_RUNNING_DAEMON,
            "Server is running as a daemon; stop it with SIGTERM, SIGINT or SIGHUP to process %1!s!", pid);
    else if (console)
        say(MSG_RUNNING_CONSOLE, "Server is running; stop it with q and Enter, Ctrl-C, SIGTERM or SIGHUP");
    else
        say(MSG_RUNNING, "Server is running; stop it with Ctrl-C, SIGTERM or SIGHUP");

    stop_on_signal(run, server, wait_for_shutdown_signal());
}

// The message file of the default language, installed as the server
// catalog: MSG_FILE_OPENED, or the status why it cannot be used. A file
// without its version record is no message file (the reader opens any
// file, with an empty directory when it is not one).
int load_message_file() {
    UTTresResFile &file = g_message_file;
    static msg_catalog catalog;
    int status = file.open_for_language("en");
    if (status != MSG_FILE_OPENED) return status;
    char version[16];
    if (file.get_text(MSG_ID_FILE_VERSION, version, sizeof version) == 0) {
        file.close();
        return MSG_FILE_LOAD_ERROR;
    }
    msg_catalog_init(&catalog, nullptr);
    UTResFile *files[] = {&file};
    msg_catalog_set_files(&catalog, files, 1);
    msg_set_server_catalog(&catalog);
    cfg_msg_set_catalog(&catalog);
    // The connections' catalogs find the files of their clients' languages
    // here (each opened once, on first use).
    static msg_language_files languages;
    languages.init();
    msg_set_process_language_files(&languages);
    return MSG_FILE_OPENED;
}

}  // namespace

namespace {

// Appends word, or the words of the @ source it names, to out; false with
// "name: reason" in error_text when the source cannot be read.
bool add_word(char *word, const char *program, const std::string &origin, std::vector<std::string> *out,
              std::vector<std::string> *origins, char *error_text, size_t error_size) {
    if (word[0] != '@') {
        out->push_back(word);
        origins->push_back(origin);
        return true;
    }
    char *one[] = {const_cast<char *>(program), word, nullptr};
    int count = 0;
    char **expanded = nullptr;
    char item[512] = "";
    args_failure failure = ARGS_FAIL_NONE;
    int os_error = 0;
    if (args_expand(one, &count, &expanded, item, sizeof item, "orvsrv", &failure, &os_error) == 0) {
        snprintf(error_text, error_size, "%s: %s", item[0] ? item : word + 1, args_failure_text(failure, os_error));
        return false;
    }
    std::string from = std::string("@") + (word + 1);
    for (int i = 1; i < count; ++i) {
        out->push_back(expanded[i]);
        origins->push_back(from);
    }
    args_free(expanded);
    return true;
}

}  // namespace

namespace {

// Words that give a mirroring switch (or its value) must not come from an
// argument file that others can read or change: the parameters hold the
// authentication texts. A variable named by @ is the process's own.
bool mirroring_sources_private(int count, char **args, const std::vector<std::string> &origins, std::string *file,
                               std::string *why) {
    for (int i = 1; i < count && size_t(i) < origins.size(); ++i) {
        const char *a = args[i];
        if (a[0] != '-') continue;
        const char *name = a + (a[1] == '-' ? 2 : 1);
        if (strncmp(name, "xa", 2) != 0 && strncmp(name, "xp", 2) != 0) continue;
        // The value is the rest of the word, or the next word.
        const int last = name[2] == '\0' && i + 1 < count ? i + 1 : i;
        for (int w = i; w <= last && size_t(w) < origins.size(); ++w) {
            const std::string &origin = origins[size_t(w)];
            if (origin.empty() || origin[0] != '@') continue;
            const std::string path = origin.substr(1);
            if (getenv(path.c_str()) != nullptr) continue;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                *file = path;
                *why = strerror(errno);
                return false;
            }
            if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
                *file = path;
                char text[128];
                snprintf(text, sizeof text, "it belongs to user %u with mode %04o", unsigned(st.st_uid),
                         unsigned(st.st_mode & 07777));
                *why = text;
                return false;
            }
        }
    }
    return true;
}

// The mirroring parameters parse (the arbiter's and every database's);
// false with the reason printed. The authentication texts never show.
bool mirroring_parameters_read(const SrvSettings &s) {
    std::string error;
    if (s.arbiter_options[0]) {
        ArbiterOptions a;
        if (!arbiter_options_parse(s.arbiter_options, &a, &error)) {
            say_error(MSG_MIRROR_ARBITER_PARAMS, "The arbiter's parameters (-xa) are refused: %1!s!", error.c_str());
            return false;
        }
    }
    for (int i = 0; i < s.database_count && i < SRV_MAX_START_DATABASES; ++i) {
        const SrvDatabaseArg &d = s.databases[i];
        if (!d.mirror_options[0]) continue;
        MirrorOptions o;
        if (!mirror_options_parse(d.mirror_options, &o, &error)) {
            say_error(MSG_MIRROR_OPTIONS, "The mirroring parameters (-xp) of database file '%1!s!' are refused: %2!s!",
                      d.file, error.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

char **srv_build_arguments_from(int argc, char **argv, int *count, std::vector<std::string> *origins, char *error_text,
                                size_t error_size) {
    *count = 0;
    origins->clear();
    if (error_text != nullptr && error_size > 0) error_text[0] = '\0';
    char scratch_error[8];
    if (error_text == nullptr || error_size == 0) {
        error_text = scratch_error;
        error_size = sizeof scratch_error;
    }
    // argv[0], the environment's words, the command line's words, each @
    // source replaced in place by its words.
    std::vector<std::string> words = {argv[0]};
    origins->push_back("the command line");
    bool ok = true;
    if (const char *env = getenv("OV_SERVER_SWITCHES")) {
        char *env_text = strdup(env);
        char **env_words = nullptr;
        int env_count = env_text != nullptr ? switch_words(env_text, argv[0], &env_words) : 0;
        if (env_count == 0) ok = false;
        for (int i = 1; ok && i < env_count; ++i)
            ok = add_word(env_words[i], argv[0], "OV_SERVER_SWITCHES", &words, origins, error_text, error_size);
        if (env_words != nullptr) switch_words_free(env_words);
        free(env_text);
    }
    for (int i = 1; ok && i < argc; ++i)
        ok = add_word(argv[i], argv[0], "the command line", &words, origins, error_text, error_size);
    char **out = nullptr;
    if (ok) out = static_cast<char **>(calloc(words.size() + 1, sizeof(char *)));
    for (size_t i = 0; out != nullptr && i < words.size(); ++i) {
        out[i] = strdup(words[i].c_str());
        if (out[i] == nullptr) {
            args_free(out);
            out = nullptr;
        }
    }
    for (std::string &w : words) std::fill(w.begin(), w.end(), '\0');  // switches may hold secrets
    if (out == nullptr) {
        origins->clear();
        if (ok) snprintf(error_text, error_size, "%s", "out of memory");
        return nullptr;
    }
    *count = int(words.size());
    return out;
}

char **srv_build_arguments(int argc, char **argv, int *count, char *error_text, size_t error_size) {
    std::vector<std::string> origins;
    return srv_build_arguments_from(argc, argv, count, &origins, error_text, error_size);
}

void srv_free_arguments(char **argv) {
    if (argv != nullptr) args_free(argv);
}

void srv_close_inherited_fds(int keep) {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        long max = sysconf(_SC_OPEN_MAX);
        if (max < 0 || max > 65536) max = 65536;
        for (int fd = 3; fd < max; ++fd)
            if (fd != keep) close(fd);
        return;
    }
    // Collect first: closing while the directory is read would skip entries.
    int fds[1024];
    int n = 0;
    int self = dirfd(dir);
    while (dirent *e = readdir(dir)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        if (fd > 2 && fd != keep && fd != self && n < 1024) fds[n++] = int(fd);
    }
    closedir(dir);
    for (int i = 0; i < n; ++i) close(fds[i]);
}

int srv_real_main(int argc, char **argv, int ui_kind, int version) {
    // The shutdown signals are blocked first of all, so that one sent while
    // the server starts waits for the server routine's orderly stop.
    sigset_t set;
    shutdown_signals(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    setlocale(LC_ALL, "");
    setlocale(LC_NUMERIC, "C");
    static char fallback_name[] = "orvsrv";
    if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
        static char *only[] = {fallback_name, nullptr};
        argc = 1;
        argv = only;
    }
    srv_program_path = argv[0];
    srv_keep_command_line(argc, argv);

    char source_error[768] = "";
    int count = 0;
    std::vector<std::string> origins;
    char **args = srv_build_arguments_from(argc, argv, &count, &origins, source_error, sizeof source_error);

    int status_fd = args != nullptr ? srv_prescan_status_fd(count, args) : -1;
    srv_close_inherited_fds(status_fd);
    signal(SIGPIPE, SIG_IGN);

    ut_MsgPrint_Register(print_hook, nullptr);
    ut_ErrPrint_Register(error_hook, nullptr);

    // Character lengths of the process character set, read by every text
    // routine from here on (the message files included).
    lead_byte_table_build(&process_lead_bytes);
    int file_status = load_message_file();
    if (file_status != MSG_FILE_OPENED) {
        char reason[512];
        msg_file_status_text(file_status, reason, sizeof reason, "en", "en", nullptr);
        fprintf(stderr, "%s\n", reason[0] ? reason : "The message file cannot be loaded");
        srv_free_arguments(args);
        return 3;
    }

    if (ui_kind != SRV_UI_CONSOLE) {
        printf("Failed to initialize UI (type %d)\n", ui_kind);
        fflush(stdout);
        srv_free_arguments(args);
        return 1;
    }

    if (version != SRV_ENGINE_VERSION) {
        const char *env = getenv("OV_PRINT_VERSION_ON_STARTUP");
        if (env != nullptr && *env) printf("[%d] Version: %d vs %d\n", 0, version, SRV_ENGINE_VERSION);
    }

    if (args == nullptr) {
        say_error(MSG_ARGUMENT_SOURCE, "Cannot read the switches from %1!s!", source_error);
        return 1;
    }
    if (count - 1 > SRV_MAX_ARGUMENTS) {
        char given[16], most[16];
        snprintf(given, sizeof given, "%d", count - 1);
        snprintf(most, sizeof most, "%d", int(SRV_MAX_ARGUMENTS));
        srv_free_arguments(args);
        say_error(MSG_TOO_MANY_ARGUMENTS, "Too many switch words: %1!s! given, at most %2!s! are allowed", given, most);
        return 1;
    }

    ServerRun run;
    run.program = strrchr(argv[0], '/') != nullptr ? strrchr(argv[0], '/') + 1 : argv[0];
    // --help and --version, as every program answers them: print and stop.
    for (int i = 1; i < count; ++i) {
        if (!strcmp(args[i], "--help")) {
            srv_free_arguments(args);
            srv_print_usage(run.program);
            return 0;
        }
        if (!strcmp(args[i], "--version")) {
            srv_free_arguments(args);
            char text[MSG_TEXT_SIZE];
            msg_format_server(text, sizeof text, MSG_VERSION, "%1!s! version %2!s!", run.program, kVersionText);
            printf("%s\n", text);
            fflush(stdout);
            return 0;
        }
    }
    setup_crash_info(run.program);
    run.status = 0;
    std::string open_source, open_why;
    if (!mirroring_sources_private(count, args, origins, &open_source, &open_why)) {
        srv_free_arguments(args);
        say_error(MSG_MIRROR_SOURCE_OPEN,
                  "The mirroring switches in '%1!s!' hold authentication texts, so the file must belong to the "
                  "server's user and be readable by it alone: %2!s!",
                  open_source.c_str(), open_why.c_str());
        return 1;
    }
    SrvSwitchError why;
    int parsed = srv_parse_switches_why(count, args, &run.settings, &why);
    srv_free_arguments(args);
    if (parsed != 0) {
        const char *from = why.position > 0 && size_t(why.position) < origins.size()
                               ? origins[size_t(why.position)].c_str()
                               : "the command line";
        say_error(MSG_BAD_SWITCH, "Invalid switch or switch value '%1!s!' (from %2!s!): %3!s!", why.item, from,
                  why.reason);
        return 1;
    }
    if (run.settings.help) {
        srv_print_usage(run.program);
        return 0;  // start status "nothing to do"
    }
    if (!mirroring_parameters_read(run.settings)) return 1;
    // Files and descriptors the switches name are checked now, not when the
    // server first needs them.
    struct FileSwitch {
        const char *name;
        const char *path;
    };
    const FileSwitch files[] = {{"-oe, the fatal error log", run.settings.fatal_log},
                                {"-o, the message log", run.settings.message_log}};
    for (const FileSwitch &f : files) {
        std::string reason;
        if (f.path[0] && !file_writable(f.path, &reason)) {
            say_error(MSG_BAD_FILE_SWITCH, "Cannot write the file '%1!s!' of %2!s!: %3!s!", f.path, f.name,
                      reason.c_str());
            return 1;
        }
    }
    if (run.settings.status_fd >= 0) {
        int flags = fcntl(run.settings.status_fd, F_GETFL);
        char fd_text[16];
        snprintf(fd_text, sizeof fd_text, "%d", run.settings.status_fd);
        if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
            say_error(MSG_BAD_STATUS_PIPE, "The daemon status pipe %1!s! (-up) is %2!s!", fd_text,
                      flags < 0 ? "not an open descriptor" : "not open for writing");
            return 1;
        }
    }
    char link_reason[256];
    if (!link_base_check(link_reason, sizeof link_reason)) {
        say_error(MSG_NO_LINK_DIRECTORY, "Cannot use the link directory: %1!s!", link_reason);
        return 1;
    }

    SrvTaskSettings &task = srv_task_settings();
    if (run.settings.processors > 0) task.processors_in_use = run.settings.processors;
    task.lock_wait_timing = run.settings.lock_wait_timing;
    fatal_action = run.settings.fatal_action;
    err_set_fatal_action(run.settings.fatal_action);
    if (run.settings.fatal_log[0]) fatal_log_set_path(run.settings.fatal_log);
    ErrFatalHooks hooks = {fatal_crash_hook, running_with_shutdown_target, srv_fatal_shutdown};
    err_set_fatal_hooks(hooks);

    if (run.settings.daemon) {
        fflush(stdout);
        // The parent ends with status 0 inside; the daemon carries on.
        if (!daemonize(-1, nullptr)) {
            say_error(MSG_NO_DAEMON, "Cannot become a daemon", nullptr);
            return 1;
        }
        UnixForkProtection_Reset();
    }

    tsk_task_table_presize(uint32_t(run.settings.worker_count) + 64);
    tsk_select_mode(run.settings.thread_mode);
    tsk_run_server(server_routine, reinterpret_cast<uintptr_t>(&run), 0);
    fflush(stdout);
    return run.status;
}
