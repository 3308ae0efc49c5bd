// Option lists: a "name=value;name#value;..." text parsed into an ordered
// list of nodes with typed lookups, plus the plain CryptoOption chain that
// provider modules see. Every node starts "unconsumed" (flag 1) unless its
// name begins with "_"; lookups asked to do so clear the mark, so the caller
// can report options that nobody used. The list owns its parsed text and its
// nodes; a chain built from it points into those texts and lives no longer.
#pragma once
#include <cstdint>

#include "engine/crypto/ovci.h"

// Results of list operations.
enum OptionResult {
    OPT_OK = 0,
    OPT_NO_MEMORY = 1,
    OPT_BAD_VALUE = 2,
    OPT_NOT_FOUND = 3,
    OPT_SYNTAX = 4,
    OPT_OPEN_QUOTE = 5
};
// Node flag bits.
enum : uint32_t { OPT_UNCONSUMED = 1, OPT_SHADOWED = 2, OPT_QUOTED = 4 };
// Lookup flags.
enum : uint32_t { OPT_CONSUME = 1, OPT_MARK_EARLIER = 2 };

class OptionListNode {
public:
    virtual OptionListNode *next() const = 0;
    virtual void name(const char **out) const = 0;
    virtual bool name_matches(const char *n) const = 0;
    virtual int value_text(const char **out) const = 0;
    virtual int number(uint32_t *out, bool units_allowed) const = 0;
    virtual int boolean(bool *out) const = 0;
    virtual int range(uint32_t *low, uint32_t *high) const = 0;
    virtual uint32_t flags() const = 0;
    virtual uint32_t set_flags(uint32_t bits) = 0;
    virtual uint32_t clear_flags(uint32_t bits) = 0;
    virtual void clear_all_flags() = 0;
    virtual ~OptionListNode() = default;
};

class OptionListNodeImpl final : public OptionListNode {
public:
    OptionListNodeImpl(const char *name, const char *value, char *own_buffer, uint32_t flags);
    OptionListNode *next() const override { return next_; }
    void name(const char **out) const override { *out = name_; }
    bool name_matches(const char *n) const override;
    int value_text(const char **out) const override {
        *out = value_;
        return OPT_OK;
    }
    int number(uint32_t *out, bool units_allowed) const override;
    int boolean(bool *out) const override;
    int range(uint32_t *low, uint32_t *high) const override;
    uint32_t flags() const override { return flags_; }
    uint32_t set_flags(uint32_t bits) override { return flags_ |= bits; }
    uint32_t clear_flags(uint32_t bits) override { return flags_ &= ~bits; }
    void clear_all_flags() override { flags_ = 0; }
    ~OptionListNodeImpl() override;

    const char *name_;
    const char *value_;
    char *own_buffer_;  // null when name and value point into the list's text
    uint32_t flags_;
    OptionListNodeImpl *next_ = nullptr;
};

// Number conversion of one text (the node's rule), shared with callers that
// hold a bare value.
int option_text_number(const char *text, uint32_t *out, bool units_allowed);
int option_text_boolean(const char *text, bool *out);

class OptionList {
public:
    virtual int parse(const char *text) = 0;
    virtual const char *error_position() const = 0;
    virtual void destroy() = 0;
    virtual OptionListNode *first() const = 0;
    virtual bool exists(const char *name) = 0;
    virtual bool exists_any(const char *const *names, int count) = 0;
    virtual int value_text(const char **out, const char *name, uint32_t flags) = 0;
    virtual int number(uint32_t *out, const char *name, bool units, uint32_t flags) = 0;
    virtual int boolean(bool *out, const char *name, uint32_t flags) = 0;
    virtual int range(uint32_t *low, uint32_t *high, const char *name, uint32_t flags) = 0;
    virtual OptionListNode *find_first(const char *name, uint32_t flags) = 0;
    virtual OptionListNode *find_last(const char *name, uint32_t flags) = 0;
    virtual OptionListNode *find_next(const char *name, OptionListNode *after, uint32_t flags) = 0;
    virtual int value_text_any(const char **out, const char *const *names, int count, uint32_t flags) = 0;
    virtual int number_any(uint32_t *out, const char *const *names, int count, bool units, uint32_t flags) = 0;
    virtual int boolean_any(bool *out, const char *const *names, int count, uint32_t flags) = 0;
    virtual int range_any(uint32_t *low, uint32_t *high, const char *const *names, int count, uint32_t flags) = 0;
    virtual OptionListNode *find_first_any(const char *const *names, int count, uint32_t flags) = 0;
    virtual OptionListNode *find_last_any(const char *const *names, int count, uint32_t flags) = 0;
    virtual OptionListNode *find_next_any(const char *const *names, int count, OptionListNode *after,
                                          uint32_t flags) = 0;
    virtual OptionListNode *find_flagged(uint32_t mask) = 0;
    virtual OptionListNode *find_next_flagged(OptionListNode *after, uint32_t mask) = 0;
    virtual int set_flags(const char *name, uint32_t bits) = 0;
    virtual int set_flags_any(const char *const *names, int count, uint32_t bits) = 0;
    virtual int clear_flags(const char *name, uint32_t bits) = 0;
    virtual int clear_flags_any(const char *const *names, int count, uint32_t bits) = 0;
    virtual int append(const char *name, const char *value) = 0;
    virtual int insert_before(const char *name, const char *value, OptionListNode *node) = 0;
    virtual int remove(const char *name) = 0;
    virtual int remove_any(const char *const *names, int count) = 0;
    virtual int remove_node(OptionListNode *node) = 0;
    virtual ~OptionList() = default;
};

class OptionListImpl final : public OptionList {
public:
    OptionListImpl() = default;
    OptionListImpl(const OptionListImpl &) = delete;
    OptionListImpl &operator=(const OptionListImpl &) = delete;
    int parse(const char *text) override;
    const char *error_position() const override { return error_pos_; }
    void destroy() override { delete this; }
    OptionListNode *first() const override { return first_; }
    bool exists(const char *name) override { return find_first(name, 0) != nullptr; }
    bool exists_any(const char *const *names, int count) override { return find_first_any(names, count, 0) != nullptr; }
    int value_text(const char **out, const char *name, uint32_t flags) override;
    int number(uint32_t *out, const char *name, bool units, uint32_t flags) override;
    int boolean(bool *out, const char *name, uint32_t flags) override;
    int range(uint32_t *low, uint32_t *high, const char *name, uint32_t flags) override;
    OptionListNode *find_first(const char *name, uint32_t flags) override;
    OptionListNode *find_last(const char *name, uint32_t flags) override;
    OptionListNode *find_next(const char *name, OptionListNode *after, uint32_t flags) override;
    int value_text_any(const char **out, const char *const *names, int count, uint32_t flags) override;
    int number_any(uint32_t *out, const char *const *names, int count, bool units, uint32_t flags) override;
    int boolean_any(bool *out, const char *const *names, int count, uint32_t flags) override;
    int range_any(uint32_t *low, uint32_t *high, const char *const *names, int count, uint32_t flags) override;
    OptionListNode *find_first_any(const char *const *names, int count, uint32_t flags) override;
    OptionListNode *find_last_any(const char *const *names, int count, uint32_t flags) override;
    OptionListNode *find_next_any(const char *const *names, int count, OptionListNode *after, uint32_t flags) override;
    OptionListNode *find_flagged(uint32_t mask) override;
    OptionListNode *find_next_flagged(OptionListNode *after, uint32_t mask) override;
    int set_flags(const char *name, uint32_t bits) override;
    int set_flags_any(const char *const *names, int count, uint32_t bits) override;
    int clear_flags(const char *name, uint32_t bits) override;
    int clear_flags_any(const char *const *names, int count, uint32_t bits) override;
    int append(const char *name, const char *value) override;
    int insert_before(const char *name, const char *value, OptionListNode *node) override;
    int remove(const char *name) override;
    int remove_any(const char *const *names, int count) override;
    int remove_node(OptionListNode *node) override;
    ~OptionListImpl() override;

private:
    struct Names;  // one name or a set of alternatives
    OptionListNodeImpl *search(const Names &n, OptionListNodeImpl *from, uint32_t flags);
    OptionListNodeImpl *last_of(const Names &n, uint32_t flags);
    int set_or_clear(const Names &n, uint32_t bits, bool set);
    int remove_matching(const Names &n);
    void link_after_last(OptionListNodeImpl *node);
    int parse_entry(char *&cur, char *end);

    OptionListNodeImpl *first_ = nullptr;
    OptionListNodeImpl *last_ = nullptr;
    char *text_ = nullptr;  // newest parsed-text block (linked to older ones)
    const char *error_pos_ = nullptr;
};

// The plain chain for modules: zeroed 16-byte entries in list order,
// allocated through host slot 0 (freed through slot 2). Returns 0, or 1 when
// an allocation failed (what was built is freed and *head stays null).
int crypto_option_chain_build(const OptionList *list, const OVCIHostCallbacks *host, void *host_user,
                              CryptoOption **head);
void crypto_option_chain_free(CryptoOption **head, const OVCIHostCallbacks *host, void *host_user);
// For each used entry, clears the unconsumed mark of every list node of that name.
void crypto_option_chain_return_marks(const CryptoOption *head, OptionList *list);
// First entry of a name (ASCII case-insensitive): marks it used, returns its value.
const char *crypto_option_find(CryptoOption *head, const char *name);
const char *crypto_option_find_any(CryptoOption *head, const char *const *names, int count);
