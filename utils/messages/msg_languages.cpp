// The per-language message-file and calendar-text caches and the calendar
// arithmetic.
#include "utils/messages/msg_languages.h"

#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/tres_res_file.h"

namespace {

// Holds the mutex for the rest of the enclosing scope, so that the early returns of open_file and
// set_for release it without an unlock of their own.
struct Locked {
    explicit Locked(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~Locked() { pthread_mutex_unlock(m_); }
    pthread_mutex_t *m_;
};

bool is_english(const LanguageDef *l) { return lang_index(l) == 0; }

}  // namespace

// Comes before every other method, since the mutex is unusable until it is initialised here. owner
// and default_language stay null until init_default sets them.
void msg_language_files::init() {
    owner = nullptr;
    default_language = nullptr;
    for (int i = 0; i < MSG_LANGUAGE_COUNT; i++) {
        files[i].store(nullptr);
        statuses[i] = 0;
    }
    pthread_mutex_init(&mutex, nullptr);
}

// Takes no lock, so no other thread may still be using the cache. Pointers handed out by file_for
// and collect are borrowed and end here.
void msg_language_files::destroy() {
    for (auto &f : files) delete f.exchange(nullptr);
    pthread_mutex_destroy(&mutex);
}

int msg_language_files::open_file(const LanguageDef *language) {
    int row = lang_index(language);
    if (row < 0) return MSG_FILE_NOT_FOUND;
    Locked lock(&mutex);
    // Second look, now under the lock: of two threads that both found the slot empty, the later
    // one takes the first one's result instead of opening the file again and overwriting, and so
    // leaking, the stored object.
    if (files[row].load(std::memory_order_acquire) != nullptr) return statuses[row];
    UTTresResFile *f = new UTTresResFile;
    f->process_charset = owner;
    int status = f->open_for_language(language->code, language);
    // Written before the pointer is published: file_for reads the status without the lock once it
    // sees a non-null slot, and the release store below paired with its acquire load makes this
    // value visible there.
    statuses[row] = status;
    files[row].store(f, std::memory_order_release);
    return status;
}

UTTresResFile *msg_language_files::file_for(const LanguageDef *language, int *status) {
    int row = lang_index(language);
    if (row < 0) {
        *status = MSG_FILE_NOT_FOUND;
        return nullptr;
    }
    UTTresResFile *f = files[row].load(std::memory_order_acquire);
    *status = f != nullptr ? statuses[row] : open_file(language);
    if (f == nullptr) f = files[row].load(std::memory_order_acquire);
    // A failed open leaves an object in the slot too, so it is hidden from the caller here; its
    // stored status answers later calls without another attempt.
    return *status == MSG_FILE_OPENED ? f : nullptr;
}

// Order in the list is search order. With fallback, a language whose file opened gives {own,
// English} and n = 2; one whose file is missing gives {English} and n = 1; English itself gives
// one entry.
int msg_language_files::collect(const LanguageDef *language, UTResFile **list, int capacity, int *n,
                                bool with_fallback) {
    *n = 0;
    if (language == nullptr) language = default_language;
    if (language == nullptr) return MSG_FILE_NOT_FOUND;
    bool english = is_english(language);
    int status;
    UTTresResFile *own = file_for(language, &status);
    if (own == nullptr && (english || !with_fallback)) return status;
    UTTresResFile *fallback = nullptr;
    if (!english) {
        int es;
        fallback = file_for(lang_by_index(0), &es);
        // English is required even when the language's own file opened; its failure status is
        // returned with the list still empty.
        if (fallback == nullptr) return es;
    }
    if (own != nullptr && own->is_open) {
        if (*n >= capacity) return 0;
        list[(*n)++] = own;
    } else if (english || !with_fallback) {
        return 0;
    }
    if (!english) {
        // The own file may already be in the list at this point, so callers go by the return value
        // and not by n.
        if (!fallback->is_open || *n >= capacity) return 0;
        list[(*n)++] = fallback;
    }
    return MSG_FILE_OPENED;
}

bool msg_language_files::install(msg_catalog *catalog, const LanguageDef *language, bool with_fallback) {
    UTResFile *list[MSG_CATALOG_MAX_FILES];
    int n = 0;
    if (collect(language, list, MSG_CATALOG_MAX_FILES, &n, with_fallback) != MSG_FILE_OPENED) return false;
    msg_catalog_set_files(catalog, list, n);
    return true;
}

int msg_language_files::init_default(const char *owner_charset) {
    owner = owner_charset;
    default_language = lang_default(true);
    UTResFile *list[MSG_CATALOG_MAX_FILES];
    int n = 0;
    return collect(default_language, list, MSG_CATALOG_MAX_FILES, &n, true);
}

namespace {
std::atomic<msg_language_files *> g_process_files{nullptr};
}  // namespace

void msg_set_process_language_files(msg_language_files *files) { g_process_files.store(files); }
msg_language_files *msg_process_language_files() { return g_process_files.load(); }

int msg_startup(msg_language_files *files, msg_catalog *catalog, calendar_process *date_chain,
                const char *owner_charset) {
    int status = files->init_default(owner_charset);
    if (status != MSG_FILE_OPENED) return status;
    // Needs default_language, which init_default has just set. The calendar texts come last
    // because they are read through the catalog, which must have its files and converter by then.
    files->install(catalog, files->default_language, true);
    catalog->output_charset = cs_default_charset(true);
    msg_catalog_update_converter(catalog);
    if (date_chain != nullptr) calendar_texts_init_process(date_chain, catalog);
    return status;
}

void msg_language_dates::init(CharsetContext *ctx, msg_language_files *language_files, const CharsetDef *text_charset) {
    context = ctx;
    files = language_files;
    charset = text_charset;
    for (auto &s : sets) s.store(nullptr);
    pthread_mutex_init(&mutex, nullptr);
}

void msg_language_dates::destroy() {
    for (auto &s : sets) {
        calendar_texts *t = s.exchange(nullptr);
        if (t != nullptr) {
            calendar_texts_free(t);
            delete t;
        }
    }
    pthread_mutex_destroy(&mutex);
}

// The lock is held during the whole build, so a set is built once. install may take the mutex of
// the file cache inside it; code holding that mutex must therefore not call in here. A failed
// build stores nothing and is tried again on the next call.
const calendar_texts *msg_language_dates::set_for(const LanguageDef *language) {
    int row = lang_index(language);
    if (row < 0) return nullptr;
    if (calendar_texts *t = sets[row].load(std::memory_order_acquire)) return t;
    Locked lock(&mutex);
    if (calendar_texts *t = sets[row].load(std::memory_order_acquire)) return t;
    msg_catalog catalog;
    msg_catalog_init(&catalog, context);
    calendar_texts *built = nullptr;
    if (files->install(&catalog, language, true)) {
        catalog.output_charset = charset;
        msg_catalog_update_converter(&catalog);
        built = new calendar_texts{};
        calendar_texts_load(built, &catalog);
        sets[row].store(built, std::memory_order_release);
    }
    msg_catalog_destroy(&catalog);
    return built;
}

// The list takes up to three sets, searched in order: for a non-default language its own, the
// default one, the built-in one. The built-in set is added even when both lookups fail, so the
// chain is never empty.
bool msg_language_dates::chain_for(calendar_chain *chain, const LanguageDef *language) {
    const LanguageDef *def = files->default_language;
    if (language == nullptr) language = def;
    const calendar_texts *list[CALENDAR_CHAIN_MAX];
    int n = 0;
    const calendar_texts *last = set_for(language);
    if (last != nullptr) list[n++] = last;
    if (language != def && def != nullptr) {
        last = set_for(def);
        if (last != nullptr) list[n++] = last;
    }
    list[n++] = calendar_texts_builtin();
    calendar_chain_set(chain, n, list);
    return last != nullptr;
}

// The offsets place the century years: a + 52 reaches 100 at a = 48, the first year after 1800,
// and a + 152 reaches 400 at a = 248, the first after 2000. For a = 248 the result is 62 + 1 - 3 =
// 60.
int cal_leap_days(int a) { return a / 4 + (a + 152) / 400 - (a + 52) / 100; }

// A year moves the weekday by one and a leap year by one more; the 1 stands for Monday, 1 January
// 1753. For 2000, a = 247 gives (247 + 59 + 1) % 7 = 6, a Saturday.
int cal_weekday_jan1(int a) { return (a + cal_leap_days(a) + 1) % 7; }

int cal_month_days(int month, int a) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 0 || month > 11) return 0;
    int year = 1753 + a;
    if (month == 1 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
    return kDays[month];
}
