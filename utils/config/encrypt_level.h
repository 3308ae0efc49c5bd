// The protection level of a connection's traffic (none, simple, ecc_tls,
// rsa_tls, rsa_tls_fips) with the parameter text handed to the provider, and
// the check and normal form of an Encryption connection parameter.
// Levels can be chained in a c_encrypt_level_list; an object unlinks itself
// when destroyed.
#pragma once

struct c_encrypt_level_list;

class c_encrypt_level {
public:
    enum : int { NONE = 0, SIMPLE = 1, ECC_TLS = 2, RSA_TLS = 3, RSA_TLS_FIPS = 4 };

    c_encrypt_level(int level = NONE, const char *params = nullptr);
    c_encrypt_level(const char *word, const char *params);
    c_encrypt_level(const c_encrypt_level &other);
    c_encrypt_level &operator=(const c_encrypt_level &other);
    ~c_encrypt_level();

    const char *name_of() const;
    bool set_param_text(const char *text);
    bool parse(const char *word, const char *params);
    bool parse_value(const char *text);

    int level = NONE;
    char *param_text = nullptr;  // heap copy or null
    char *error_text = nullptr;  // the word or tls_type that was not recognised

    // Chaining.
    c_encrypt_level *next = nullptr;
    c_encrypt_level_list *owner = nullptr;
};

struct c_encrypt_level_list {
    c_encrypt_level *first = nullptr;
    c_encrypt_level *last = nullptr;
    void append(c_encrypt_level *e);
    void unlink(c_encrypt_level *e);
    ~c_encrypt_level_list();  // deletes the members
};

struct c_encrypt_level_iter {
    explicit c_encrypt_level_iter(const c_encrypt_level_list &l) : cur(l.first) {}
    c_encrypt_level *next() {
        c_encrypt_level *e = cur;
        if (e) cur = e->next;
        return e;
    }
    c_encrypt_level *cur;
};

// Checks an Encryption value: 0, or 1 (memory), 4, 6 (comma list) or 7 (a word
// that names no level). normalised (optional) receives the rebuilt text
// name{arguments},... (free() it).
int enc_check_value(const char *text, char **normalised);
