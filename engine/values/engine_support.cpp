// The engine's services for run-time loaded modules (see engine_support.h).
#include "engine/values/engine_support.h"

#include <stdio.h>
#include <string.h>

#include "engine/store/heap.h"
#include "engine/store/tarrow_store.h"
#include "engine/values/datetime.h"
#include "engine/values/user_types.h"
#include "utils/config/os_env.h"
#include "utils/containers/os_dynlib.h"

namespace {

// Keeps the list of modules loaded at run time and answers their calls into the engine.
// LoadStoreModule opens a library and runs its entry point, which calls back into RegisterModule
// to add a record; UnloadModule and the destructor take records out again. Statement, connection
// and message calls are passed to host_, which may be null. The remaining code handles GUIDs,
// timestamps, paths and date part names without the module list.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


// Short and long names of date parts 1-14.
const char *const kDatePartNames[][2] = {
    {"yy", "year"},           {"mm", "month"},         {"dd", "day"},         {"hh", "hour"},
    {"mi", "minute"},         {"ss", "second"},        {"dw", "weekday"},     {"qq", "quarter"},
    {"wk", "week"},           {"dy", "dayofyear"},     {"ms", "millisecond"}, {"cwk", "calweekofyear"},
    {"cyr", "calyearofweek"}, {"cdw", "caldayofweek"},
};

}  // namespace

// Works in a local buffer and copies it at the end, so a text that fails leaves out untouched. A
// second group of 3F0C is stored as 0C 3F, while the last two groups keep their text order.
bool guid_parse(const char *text, uint8_t out[16]) {
    // Groups of 8, 4, 4, 4 and 12 hex digits; the first three little-endian.
    static const int group_bytes[5] = {4, 2, 2, 2, 6};
    uint8_t bytes[16];
    int at = 0;
    const char *p = text;
    for (int g = 0; g < 5; ++g) {
        if (g > 0 && *p++ != '-') return false;
        for (int i = 0; i < group_bytes[g]; ++i) {
            int hi = hex_value(p[0]);
            // The second digit is read only after a valid first one, so a text that ends here is
            // not read past its NUL.
            int lo = hi < 0 ? -1 : hex_value(p[1]);
            if (lo < 0) return false;
            bytes[at + i] = uint8_t(hi << 4 | lo);
            p += 2;
        }
        if (g < 3)
            for (int i = 0; i < group_bytes[g] / 2; ++i) {
                uint8_t t = bytes[at + i];
                bytes[at + i] = bytes[at + group_bytes[g] - 1 - i];
                bytes[at + group_bytes[g] - 1 - i] = t;
            }
        at += group_bytes[g];
    }
    if (*p != 0) return false;
    memcpy(out, bytes, 16);
    return true;
}

// Both ids are filled by a function call at start-up, so static initialisers in other source files
// must not depend on them.
const a_interface_id kOVUnknownId = interface_id_make("00000000-0000-0000-C000-000000000049", 0);
const a_interface_id kIORVAEngineSupportId = interface_id_make("9B90C283-3F0C-11D0-BE57-0000C0BF4C92", 3);

a_interface_id interface_id_make(const char *text, uint32_t version) {
    a_interface_id id{};
    guid_parse(text, id.guid);
    id.version = version;
    return id;
}

// Compares raw bytes, so a needs no alignment, but 20 bytes must be readable there, with the
// version in the machine's own byte order.
bool interface_id_equal(const void *a, const a_interface_id &b) {
    if (a == nullptr) return false;
    uint8_t bytes[20];
    memcpy(bytes, b.guid, 16);
    memcpy(bytes + 16, &b.version, 4);
    return memcmp(a, bytes, 20) == 0;
}

ORVAEngineSupport::~ORVAEngineSupport() {
    while (modules_ != nullptr) UnloadModule(modules_);
    UnloadExtraModule();
}

// Counts no reference, and leaves *out as it was when the id is not known.
bool ORVAEngineSupport::QueryInterface(const void *interface_id, void **out) {
    if (interface_id_equal(interface_id, kOVUnknownId) || interface_id_equal(interface_id, kIORVAEngineSupportId)) {
        *out = static_cast<IORVAEngineSupport *>(this);
        return true;
    }
    return false;
}

// Takes over the caller's reference to object: none is added here, yet unloading calls Release.
bool ORVAEngineSupport::RegisterModule(OVUnknown *object, void *data, void *library, uint32_t number) {
    // Drops the upper half before the range check: 0x10001 registers as module 1.
    number &= 0xFFFF;
    if (number > ENGSUP_MAX_MODULE) return false;
    for (a_registered_module *m = modules_; m != nullptr; m = m->next)
        if (m->number == number) return false;
    auto *r = static_cast<a_registered_module *>(heap_alloc_current(sizeof(a_registered_module)));
    r->next = modules_;
    r->library = library;
    r->number = number;
    r->reserved[0] = r->reserved[1] = 0;
    r->object = object;
    r->data = data;
    modules_ = r;
    return true;
}

const char kStoreModuleEntryName[] = "ORVAInitializeStore";

// The pointer is borrowed and must not be used once the module is unloaded.
OVUnknown *ORVAEngineSupport::ModuleObject(uint32_t number) const {
    for (const a_registered_module *m = modules_; m != nullptr; m = m->next)
        if (m->number == number) return m->object;
    return nullptr;
}

bool ORVAEngineSupport::LoadStoreModule(const char *path, uint16_t number, uint32_t interface_version,
                                        uint32_t setting1, uint32_t setting2) {
    if (path == nullptr || number == 0 || number > ENGSUP_MAX_MODULE) return false;
    for (a_registered_module *m = modules_; m != nullptr; m = m->next)
        if (m->number == number) return false;
    void *library = os_dlopen(path);
    if (library == nullptr) return false;
    auto entry = reinterpret_cast<a_store_module_entry>(os_dlsym(library, kStoreModuleEntryName));
    // RegisterModule is called from inside this entry point. A missing entry point counts as
    // answer 0 and goes through the same clean-up as a refusal.
    int answer = entry != nullptr ? entry(interface_version, this, library, number, setting1, setting2) : 0;
    // Exactly one record, under the number asked, may name the library.
    int records = 0;
    bool asked = false;
    // A non-zero answer does not prove the registration: a library loaded as 1 that registers as 2
    // gives one record, but asked stays false.
    for (a_registered_module *m = modules_; m != nullptr; m = m->next)
        if (m->library == library) {
            ++records;
            asked = asked || m->number == number;
        }
    if (answer != 0 && records == 1 && asked) return true;
    // Refused: what it registered is released before its code goes.
    for (a_registered_module **p = &modules_; *p != nullptr;) {
        // p is the link that leads to m, so the head and later records are unlinked alike. After a
        // removal p stays, since its link already names the next record.
        a_registered_module *m = *p;
        if (m->library != library) {
            p = &m->next;
            continue;
        }
        *p = m->next;
        if (m->object != nullptr) m->object->Release();
        heap_free(m);
    }
    os_dlclose(library);
    return false;
}

// Release runs code inside the library, so it must come before os_dlclose. The record has to be in
// modules_ and is freed here, so the caller's pointer is dead afterwards.
void ORVAEngineSupport::UnloadModule(a_registered_module *record) {
    if (record->object != nullptr) record->object->Release();
    os_dlclose(record->library);
    for (a_registered_module **p = &modules_; *p != nullptr; p = &(*p)->next)
        if (*p == record) {
            *p = record->next;
            break;
        }
    heap_free(record);
}

// extra_ points at a slot outside this object; clearing that slot makes a second call do nothing.
// Shutdown runs code from the library and so precedes os_dlclose. A record without a library or an
// object stays as it is.
void ORVAEngineSupport::UnloadExtraModule() {
    if (extra_ == nullptr || *extra_ == nullptr) return;
    a_extra_module *m = *extra_;
    if (m->library != nullptr && m->object != nullptr) {
        m->object->Shutdown(0);
        os_dlclose(m->library);
        heap_free(m);
        *extra_ = nullptr;
    }
}

a_timestamp_pair timestamp_pair(const a_timestamp &ts) { return a_timestamp_pair{ts.minutes, ts.micros}; }

a_timestamp_pair now_timestamp_pair_whole() {
    a_timestamp ts;
    dt_now_timestamp_seconds(&ts);
    return timestamp_pair(ts);
}

a_timestamp ORVAEngineSupport::CurrentTimestamp() {
    a_timestamp ts;
    dt_now_timestamp(&ts);
    return ts;
}

int ORVAEngineSupport::FormatTimestamp(const a_timestamp &ts, char buffer[ENGSUP_TIMESTAMP_TEXT]) {
    a_datetime_parts p;
    dt_timestamp_to_parts(ts, &p);
    char text[64];
    // Months count from 0, hence the + 1. Microseconds are cut to milliseconds, not rounded:
    // 999999 gives 999 and cannot spill into the next second.
    int n =
        snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u", unsigned(p.year), unsigned(p.month) + 1,
                 unsigned(p.day), unsigned(p.hour), unsigned(p.minute), unsigned(p.second), unsigned(p.micros / 1000));
    // A five-digit year makes 24 characters: 23 are stored, while the answer stays 24.
    int keep = n < int(ENGSUP_TIMESTAMP_TEXT) - 1 ? n : int(ENGSUP_TIMESTAMP_TEXT) - 1;
    memcpy(buffer, text, size_t(keep));
    buffer[keep] = 0;
    return n;
}

// The handle is nulled first, so without a host the caller still gets a defined value, one that
// DropStatement ignores.
bool ORVAEngineSupport::PrepareStatement(const char *sql, int mode, void **statement) {
    *statement = nullptr;
    return host_ != nullptr && host_->PrepareStatement(sql, mode, statement);
}

void ORVAEngineSupport::DropStatement(void *statement) {
    if (host_ != nullptr && statement != nullptr) host_->DropStatement(statement);
}

bool ORVAEngineSupport::ExecuteStatement(int kind, const char *sql) {
    return host_ != nullptr && host_->ExecuteStatement(kind, sql);
}

void *ORVAEngineSupport::CurrentConnection() { return host_ ? host_->CurrentConnection() : nullptr; }

void ORVAEngineSupport::ReportError(const char *a, const char *b) {
    if (host_ != nullptr) host_->ReportError(a, b);
}

// Builds the whole path in buffer but returns a pointer to its file part. Base /data/main.db, name
// tool and extension sql give /data/tool.sql in buffer, with the answer pointing at tool.sql. On
// failure buffer is not written.
const char *ORVAEngineSupport::ResolvePath(const char *base_file, const char *name, const char *extension, char *buffer,
                                           size_t size) {
    if (buffer == nullptr || size == 0) return nullptr;
    const char *base = base_file ? base_file : "";
    const char *slash = strrchr(base, '/');
    size_t dir_length = slash ? size_t(slash - base) + 1 : 0;
    const char *ext = extension ? extension : "";
    char derived[512];
    const char *file = name;
    if (file == nullptr) {
        // The base file's own name with the extension in place of its own.
        const char *own = base + dir_length;
        const char *dot = strrchr(own, '.');
        size_t stem = dot ? size_t(dot - own) : strlen(own);
        if (stem + strlen(ext) + 2 > sizeof derived) return nullptr;
        snprintf(derived, sizeof derived, "%.*s%s%s", int(stem), own, *ext && *ext != '.' ? "." : "", ext);
        file = derived;
        ext = "";
    } else {
        const char *last = strrchr(file, '/');
        // The dot is looked for after the last slash, so v1.2/tool still gets the extension.
        if (strchr(last ? last : file, '.') != nullptr) ext = "";
    }
    if (file[0] == '/') dir_length = 0;  // an absolute name stands alone
    const char *dot = *ext && *ext != '.' ? "." : "";
    size_t total = dir_length + strlen(file) + strlen(dot) + strlen(ext);
    // An equal length fails too, as the NUL needs a byte: the 14 characters of /data/tool.sql need
    // a size of 15.
    if (total >= size) return nullptr;
    memcpy(buffer, base, dir_length);
    snprintf(buffer + dir_length, size - dir_length, "%s%s%s", file, dot, ext);
    return buffer + dir_length;
}

void ORVAEngineSupport::PrintMessage(uint32_t message, const char *argument) {
    char text[ENGSUP_MESSAGE_BUFFER];
    const char *args[1] = {argument};
    if (FormatMessage(message, text, sizeof text, args, argument ? 1 : 0) < 0) return;
    if (host_ != nullptr) host_->PrintText(text);
}

// The buffer is emptied before the host is asked, so without a host it reads as empty text.
int ORVAEngineSupport::FormatMessage(uint32_t message, char *buffer, size_t size, const char *const *args, int count) {
    if (buffer == nullptr || size == 0) return -1;
    buffer[0] = 0;
    return host_ ? host_->FormatMessage(message, buffer, size, args, count) : -1;
}

int64_t ORVAEngineSupport::FreeMemory() {
    int64_t f = os_free_memory();
    return f >= 0 ? f : -os_page_size();
}

int64_t ORVAEngineSupport::CacheAddressSpace() { return os_cache_address_space(); }

int ORVAEngineSupport::DomainOfTypeId(int type_id) { return val_domain_of_type_id(type_id); }

const char *ORVAEngineSupport::DatePartName(int code) {
    int row = code / 2;
    // code is tested as well as row because -1 / 2 is 0 and would pass for the first row. Valid
    // codes run from 0 (year) to 27 (cdw).
    if (code < 0 || row >= int(sizeof kDatePartNames / sizeof kDatePartNames[0])) return nullptr;
    return kDatePartNames[row][code % 2 == 1 ? 0 : 1];
}
