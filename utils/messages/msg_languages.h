// Message files per language and calendar texts per language, one cache of
// each per process, and the calendar arithmetic of the client protocol's
// day-count dates. A language is a row of the 26-row language table; row 0
// (us_english) is the fallback of every other language.
//
// Both caches create their entries under their own mutex and never remove
// one before the cache is destroyed; readers take an existing entry without
// the lock (the slots are atomic, so a reader sees a fully built entry).
#pragma once

#include <pthread.h>

#include <atomic>

#include "engine/values/calendar_texts.h"

struct CharsetContext;
struct CharsetDef;
struct LanguageDef;
struct msg_catalog;
class UTResFile;
class UTTresResFile;

enum : int { MSG_LANGUAGE_COUNT = 26 };

struct msg_language_files {
    // The character set that picks the file variants of ja, zh and de (none:
    // the process character set).
    const char *owner = nullptr;
    const LanguageDef *default_language = nullptr;
    std::atomic<UTTresResFile *> files[MSG_LANGUAGE_COUNT] = {};
    int statuses[MSG_LANGUAGE_COUNT] = {};  // the open status of each file object
    pthread_mutex_t mutex;

    void init();
    void destroy();  // deletes every file object
    // Opens the language's file once (the object is kept whatever the
    // outcome); MSG_FILE_OPENED, MSG_FILE_NOT_FOUND or
    // MSG_FILE_VERSION_MISMATCH, the status of the first open on later calls.
    int open_file(const LanguageDef *language);
    // The open file, or null (status set either way).
    UTTresResFile *file_for(const LanguageDef *language, int *status);
    // The files to search for a language: its own (required unless
    // with_fallback), then English for any other language (required).
    // MSG_FILE_OPENED, 0 when a required file is missing or does not fit,
    // or the failing open status. A null language is the default one.
    int collect(const LanguageDef *language, UTResFile **list, int capacity, int *n, bool with_fallback);
    // Installs the collected files (at most 4) in the catalog.
    bool install(msg_catalog *catalog, const LanguageDef *language, bool with_fallback);
    // Sets owner and the process language and collects for it with fallback.
    int init_default(const char *owner_charset);
};

// The process's registry of message files per language, which the
// connections' catalogs take the files of their client's language from
// (none until the server's start installs one).
void msg_set_process_language_files(msg_language_files *files);
msg_language_files *msg_process_language_files();

// Engine start: the server catalog gets the process language's files (with
// English behind them), the process character set as output set, and the
// process-wide calendar texts are loaded from it. Returns the status of
// init_default.
int msg_startup(msg_language_files *files, msg_catalog *catalog, calendar_process *date_chain,
                const char *owner_charset);

struct msg_language_dates {
    CharsetContext *context = nullptr;
    msg_language_files *files = nullptr;
    const CharsetDef *charset = nullptr;  // the set of the stored texts
    std::atomic<calendar_texts *> sets[MSG_LANGUAGE_COUNT] = {};
    pthread_mutex_t mutex;

    void init(CharsetContext *ctx, msg_language_files *language_files, const CharsetDef *text_charset);
    void destroy();
    // The language's set, built on first use from its files with fallback;
    // null when no file serves the language.
    const calendar_texts *set_for(const LanguageDef *language);
    // The chain of a connection: the language's set, the default language's
    // set when the language differs, then the built-in set. True when the
    // last set looked up exists.
    bool chain_for(calendar_chain *chain, const LanguageDef *language);
};

// Calendar arithmetic; a = year - 1753.
// Leap years from 1753 up to, not including, year 1753 + a.
int cal_leap_days(int a);
// Weekday of 1 January of year 1753 + a, 0 = Sunday.
int cal_weekday_jan1(int a);
// Days in month 0-11 (January = 0) of year 1753 + a.
int cal_month_days(int month, int a);
