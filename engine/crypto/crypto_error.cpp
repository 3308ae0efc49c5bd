// The crypto error record (see crypto_error.h). Engine-owned message arrays
// and their strings come from malloc; module-owned ones go back to the
// module that made them.
#include "engine/crypto/crypto_error.h"

#include <cstdlib>
#include <cstring>

#include "engine/crypto/crypto_codes_gen.h"
#include "engine/crypto/provider_set.h"

namespace {

// Keeps an error record's code, detail and message array consistent although the array can come
// from two allocators. The owns flag decides who frees: when set, strings and array go to free();
// when clear, the record's module frees them through its Error table. Adding a message first turns
// a module's array into an engine copy, while the module side builds its array through host
// callbacks and leaves owns clear. Formatting has two paths: codes with bit 31 pick a row of the
// generated table, other codes print code and detail followed by the numbered messages.
struct CodeMessage {
    int msg;
    char param;
};  // param: 'n' none, 't' text, 'd' detail

// The number is the row index, and a number past the table uses the last row: with 31 rows, 31 and
// 500 both give row 30.
CodeMessage message_for(uint32_t number) {
    const CryptoCodeRow &row = kCryptoCodeRows[number < kCryptoCodeCount ? number : kCryptoCodeCount - 1];
    return {row.msg, row.param};
}

char *dup_text(const char *s) {
    size_t n = std::strlen(s);
    char *p = static_cast<char *>(std::malloc(n + 1));
    if (p) std::memcpy(p, s, n + 1);
    return p;
}

// A null array counts as zero messages, so callers need no check of their own.
int count_messages(char *const *m) {
    int n = 0;
    while (m && m[n]) ++n;
    return n;
}

// Deep copy into engine memory; null on failure or when src has none.
char **copy_messages(char *const *src) {
    int n = count_messages(src);
    if (n == 0) return nullptr;
    // The extra zeroed slot is the terminator, and zeroing keeps the array terminated while it is
    // being filled.
    char **dst = static_cast<char **>(std::calloc(size_t(n) + 1, sizeof(char *)));
    if (!dst) return nullptr;
    for (int i = 0; i < n; ++i) {
        dst[i] = dup_text(src[i]);
        if (!dst[i]) {
            // Only the strings before i exist here, so the caller gets either a full copy or
            // nothing.
            for (int j = 0; j < i; ++j) std::free(dst[j]);
            std::free(dst);
            return nullptr;
        }
    }
    return dst;
}

void free_owned(char **m) {
    for (int i = 0; m && m[i]; ++i) std::free(m[i]);
    std::free(m);
}

}  // namespace

void crypto_error_init(CryptoError *e) { std::memset(e, 0, sizeof *e); }

void crypto_error_free_messages(CryptoError *e) {
    if (e->messages) {
        if (e->owns) {
            free_owned(e->messages);
        } else if (e->module) {
            auto *m = static_cast<CryptoModule *>(e->module);
            if (m->error.free_messages) m->error.free_messages(m->env, e);
        }
    }
    // Clearing the pointer makes a second call do nothing; code and detail stay as they were.
    e->messages = nullptr;
    e->owns = 0;
}

void crypto_error_reset(CryptoError *e) {
    crypto_error_free_messages(e);
    e->code = 0;
    e->detail = 0;
}

// The old messages of e go before src is read, so src must be a different record.
void crypto_error_assign(CryptoError *e, const CryptoError *src) {
    crypto_error_free_messages(e);
    if (!src) {
        e->code = OVCI_FLAG | CRYPTO_FAILED;
        e->detail = 0;
        return;
    }
    e->code = src->code;
    e->detail = src->detail;
    e->messages = copy_messages(src->messages);
    // If copying fails, code and detail still arrive, with no messages and owns clear.
    e->owns = e->messages ? 1 : 0;
}

void crypto_error_take_ownership(CryptoError *e) {
    if (!e->messages || e->owns) return;
    // The copy has to be made before the originals go back to their module.
    char **copy = copy_messages(e->messages);
    crypto_error_free_messages(e);
    e->messages = copy;
    e->owns = copy ? 1 : 0;
}

bool crypto_error_add_message(CryptoError *e, const char *text) {
    if (!text) return false;
    // realloc below works only on engine memory, so a module's array must be replaced first.
    crypto_error_take_ownership(e);
    int n = count_messages(e->messages);
    char *t = dup_text(text);
    if (!t) return false;
    // With two messages this asks for four slots: two old, the new one and the terminator. A
    // failed realloc leaves the old array valid and still attached to e.
    char **grown = static_cast<char **>(std::realloc(e->messages, (size_t(n) + 2) * sizeof(char *)));
    if (!grown) {
        std::free(t);
        return false;
    }
    grown[n] = t;
    grown[n + 1] = nullptr;
    e->messages = grown;
    e->owns = 1;
    return true;
}

// The index is checked against the counted messages, so a negative or too large i, or a record
// without messages, gives null.
const char *crypto_error_message(const CryptoError *e, int i) {
    if (i < 0 || i >= count_messages(e->messages)) return nullptr;
    return e->messages[i];
}

void crypto_error_format(const CryptoError *e, const CryptoMessageSource *src, char *buf, size_t size,
                         const char *text_arg) {
    if (!buf || size == 0 || !src) return;
    buf[0] = '\0';
    if (e->code & OVCI_FLAG) {
        CodeMessage cm = message_for(crypto_code_number(e->code));
        // A row with message 0 has no text, and buf stays empty.
        if (cm.msg == 0) return;
        CryptoMessageArg arg{nullptr, 0};
        if (cm.param == 't') {
            const char *first = crypto_error_message(e, 0);
            // The caller's text wins over the record's first message; with neither, the
            // placeholder becomes empty.
            arg.text = text_arg ? text_arg : (first ? first : "");
        } else if (cm.param == 'd') {
            arg.number = e->detail;
        }
        crypto_format_message(src, cm.msg, &arg, 1, buf, size);
        return;
    }
    // Code 0 with detail 0 means no error, which also yields an empty string.
    if (e->code == 0 && e->detail == 0) return;
    CryptoMessageArg args[2] = {{nullptr, long(e->code)}, {nullptr, long(e->detail)}};
    crypto_format_message(src, e->detail ? 17588 : 17587, args, 2, buf, size);
    for (int i = 0; e->messages && e->messages[i]; ++i) {
        // Each message is formatted on its own first, so one line is cut at 255 characters.
        char line[256];
        CryptoMessageArg margs[2] = {{nullptr, long(i + 1)}, {e->messages[i], 0}};
        crypto_format_message(src, 17721, margs, 2, line, sizeof line);
        size_t len = std::strlen(buf);
        // Room is needed for the newline and the NUL. With size 10 and 7 characters written, the
        // newline takes index 7, one character of the line fits at 8 and the NUL goes to 9.
        if (len + 1 >= size) break;
        buf[len++] = '\n';
        buf[len] = '\0';
        std::strncat(buf, line, size - 1 - len);
    }
}

void crypto_error_set(CryptoError *e, const OVCIHostCallbacks *host, void *host_user, uint32_t code, int32_t detail,
                      const char *text) {
    e->code = code | OVCI_FLAG;
    e->detail = detail;
    if (!text) return;
    crypto_error_free_host_messages(e, host, host_user);
    size_t n = std::strlen(text);
    auto **arr = static_cast<char **>(host->allocate(host_user, 2 * sizeof(char *)));
    char *t = static_cast<char *>(host->allocate(host_user, n + 1));
    if (!arr || !t) {
        // Either allocation can fail alone, so whichever succeeded is returned; code and detail
        // remain set without messages.
        if (arr) host->free(host_user, arr);
        if (t) host->free(host_user, t);
        return;
    }
    std::memcpy(t, text, n + 1);
    arr[0] = t;
    arr[1] = nullptr;
    e->messages = arr;
    // With owns clear, crypto_error_free_messages goes through the record's module, which this
    // function does not fill in.
    e->owns = 0;
}

// Must get the same host and host_user that allocated the array; messages with owns set go to
// free() instead.
void crypto_error_free_host_messages(CryptoError *e, const OVCIHostCallbacks *host, void *host_user) {
    if (!e->messages) return;
    if (e->owns) {
        free_owned(e->messages);
    } else {
        for (int i = 0; e->messages[i]; ++i) host->free(host_user, e->messages[i]);
        host->free(host_user, e->messages);
    }
    e->messages = nullptr;
    e->owns = 0;
}
