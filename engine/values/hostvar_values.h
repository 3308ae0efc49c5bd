// Host-variable values: the parameter values a client sends with a request,
// kept as value records with the typed domain each was declared with, read
// by the expression builder and the operators. A request may carry several
// rows of values (a batch): the list keeps the current row, at most one row
// read ahead, and whether the client has more rows to send; it records
// which variables the client marked as not supplied.
//
// Invariants: the current row's values and domains have one slot per host
// variable (index = variable number); the not-supplied bits hold the
// current row's variables from bit 0 and, from bit count on, the read-ahead
// row's; strings and buffers of the values live on the heap that holds the
// list. Needs-cast is set only by a batch read ahead, since later rows may
// differ in type from the row the statement was built for; fetch then
// converts each value to its bound expression's result domain. A list
// belongs to one request; nothing locks.
//
// Errors: row 635 (SQLCODE -155) for a batch where none is allowed, an
// unknown connection variable, or a count mismatch; row 702 (SQLCODE -85)
// when the input ends or fails before an end-of-row marker and no other
// error is pending (the current row is then cleared).
#pragma once

#include <stdint.h>

#include "engine/expr/dfe_domain.h"
#include "engine/values/row.h"

class Connection;
class dfe_HostvarExpr;
class dfe_HostvarBuilder;
struct a_hostvar_descriptor;

enum : uint16_t { HEAP_TAG_HOSTVAR_VALUES = 458, HEAP_TAG_BIT_VECTOR = 13 };
enum : int { ERR_HOSTVAR_COUNT = 635 };  // SQLCODE -155
// The most host variables one row can carry; an item whose index lies at or
// beyond it raises row 635 and is not stored.
enum : uint32_t { HOSTVAR_MAX_COUNT = 32767 };

// Bits on a heap piece of their own (tag 13).
struct a_hostvar_bits {
    uint32_t count;
    uint8_t bytes[4];
};

class a_hostvar_values {
public:
    static a_hostvar_values *create(const void *heap_anchor, dfe_HostvarBuilder *build_context);
    void init(dfe_HostvarBuilder *build_context);
    // Frees everything the list holds; the list's own piece is the caller's.
    void destroy();

    uint32_t count() const { return values ? values->get_count() : 0; }
    bool is_empty() const { return count() == 0; }
    bool check_count(uint32_t n) const;
    a_value *value_at(uint32_t i) const { return &values->get(i); }
    a_dfe_domain *domain_at(uint32_t i) const { return domains ? &domains->get(i) : nullptr; }
    bool fetch(uint32_t i, a_value &out) const;
    bool is_supplied(uint32_t i) const { return i < count() && !is_not_supplied(i); }
    bool is_not_supplied(uint32_t bit) const;
    void mark_not_supplied(uint32_t bit);
    bool needs_cast() const { return needs_cast_flag != 0; }
    bool more_rows() const { return more_rows_pending != 0; }
    bool has_read_ahead() const { return batch_values != nullptr; }

    void set_value(uint32_t i, const a_value &v);
    void set_value_typed(const a_value &v, uint32_t i);
    bool retype(dfe_HostvarExpr *expr, const a_dfe_domain &target);
    void bind_expressions(dfe_HostvarBuilder *builder);
    void clear_values();
    a_hostvar_values *clone(const void *heap_anchor) const;

    bool receive(Connection *connection, bool allow_batch);
    bool reset_and_receive(Connection *connection, bool allow_batch);
    bool next_batch_row();

    dfe_HostvarBuilder *build_context;
    a_value_base_vector *values;
    a_value_base_vector *batch_values;
    a_hostvar_bits *not_supplied;
    a_dfe_domain_vector *domains;
    a_dfe_domain_vector *batch_domains;
    const void *heap_anchor;
    dfe_HostvarExpr **bound;  // one expression per value, or none
    uint32_t bound_count;
    uint8_t needs_cast_flag;
    uint8_t more_rows_pending;

private:
    void read_item(const a_hostvar_descriptor &d, a_value &out, a_dfe_domain *out_domain);
    void store_item(a_value_base_vector *vals, a_dfe_domain_vector *doms, uint32_t a, uint32_t bit,
                    const a_hostvar_descriptor &d, bool insert);
    void clear_bits();
    void destroy_read_ahead();
    int client_data_mode() const;
};

// Drains the rest of the request's input; answers what ending the input
// answers.
int hostvar_discard_input(Connection *connection);
