// Host-variable values (see hostvar_values.h).
#include "engine/values/hostvar_values.h"

#include <string.h>

#include <new>

#include "engine/expr/dfe_hostvar.h"
#include "engine/protocol/pres.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/values/value_cast.h"

namespace {

// Holds a statement's host variables: values, domains and not-supplied bits of the current row,
// and in a batch a second row read ahead. receive takes items from the connection through
// store_item and read_item up to an end-of-row marker, and with batches allowed reads the
// following row too. next_batch_row moves that row into place, and on later calls reads further
// rows itself. bind_expressions fixes the types of the row present when it runs, and fetch casts
// to them once needs_cast_flag is set.
a_hostvar_bits *new_bits(const void *anchor, uint32_t n) {
    const uint32_t bytes = (n + 7) / 8;
    // The struct itself holds the first four bytes of bits, so only the rest is added: 40 bits
    // take five bytes, one of them extra.
    auto *b = static_cast<a_hostvar_bits *>(
        heap_new(anchor, HEAP_TAG_BIT_VECTOR, sizeof(a_hostvar_bits) + (bytes > 4 ? bytes - 4 : 0)));
    b->count = n;
    memset(b->bytes, 0, bytes > 4 ? bytes : 4);
    return b;
}

// A missing vector or a bit beyond its end reads as false, so callers need not size the vector
// before asking. Bit 10 is bit 2 of byte 1.
bool bit_of(const a_hostvar_bits *b, uint32_t i) {
    return b != nullptr && i < b->count && (b->bytes[i / 8] >> (i % 8) & 1) != 0;
}

// Makes no range check: i must lie below count.
void set_bit(a_hostvar_bits *b, uint32_t i, bool on) {
    if (on)
        b->bytes[i / 8] = uint8_t(b->bytes[i / 8] | 1u << (i % 8));
    else
        b->bytes[i / 8] = uint8_t(b->bytes[i / 8] & ~(1u << (i % 8)));
}

void grow_domains(a_dfe_domain_vector *d, uint32_t n) {
    if (d->get_count() < n) d->grow_to(n);
}

}  // namespace

a_hostvar_values *a_hostvar_values::create(const void *heap_anchor, dfe_HostvarBuilder *build_context) {
    void *piece = heap_new(heap_anchor, HEAP_TAG_HOSTVAR_VALUES, sizeof(a_hostvar_values));
    auto *list = static_cast<a_hostvar_values *>(piece);
    // The list is its own heap anchor: later allocations are requested against it, not against the
    // caller's anchor.
    list->heap_anchor = list;
    list->values = nullptr;
    list->domains = nullptr;
    list->init(build_context);
    return list;
}

// Needed because create works on raw memory with no constructor run. It frees nothing, so on a
// list in use it would lose the vectors.
void a_hostvar_values::init(dfe_HostvarBuilder *context) {
    build_context = context;
    heap_anchor = this;
    values = a_value_base_vector::create(this, 0);
    values->reserve(10);
    domains = a_dfe_domain_vector::create(this, 0);
    domains->set_capacity(10);
    batch_values = nullptr;
    batch_domains = nullptr;
    not_supplied = nullptr;
    bound = nullptr;
    bound_count = 0;
    needs_cast_flag = 0;
    more_rows_pending = 0;
}

// The pointers are nulled because next_batch_row takes a non-null batch_values for a waiting row.
void a_hostvar_values::destroy_read_ahead() {
    a_value_base_vector::destroy(batch_values);
    batch_values = nullptr;
    a_dfe_domain_vector::destroy(batch_domains);
    batch_domains = nullptr;
}

// Frees the bound array but not the expressions in it, nor the list's own memory.
void a_hostvar_values::destroy() {
    a_value_base_vector::destroy(values);
    values = nullptr;
    destroy_read_ahead();
    if (not_supplied) heap_free(not_supplied);
    not_supplied = nullptr;
    a_dfe_domain_vector::destroy(domains);
    domains = nullptr;
    if (bound) heap_free(bound);
    bound = nullptr;
    bound_count = 0;
}

bool a_hostvar_values::check_count(uint32_t n) const {
    if (count() == n) return true;
    err_raise(ERR_HOSTVAR_COUNT);
    return false;
}

bool a_hostvar_values::fetch(uint32_t i, a_value &out) const {
    if (i >= count()) return false;
    val_copy(out, values->get(i));
    // Later rows of a batch may bring other types than the first, so the value is cast from this
    // row's domain to that of its bound expression. False can therefore mean a failed cast as well
    // as an index out of range.
    if (needs_cast_flag && bound != nullptr && i < bound_count && bound[i] != nullptr)
        return val_convert(out, bound[i]->ResultDomain(), domain_at(i), heap_anchor, VAL_CONVERT_CHECKED, false);
    return true;
}

bool a_hostvar_values::is_not_supplied(uint32_t bit) const { return bit_of(not_supplied, bit); }

void a_hostvar_values::mark_not_supplied(uint32_t bit) {
    // Grows to exactly bit + 1. With 3 bits held, bit 11 asks for 12 bits in two bytes; one old
    // byte is copied and new_bits has zeroed the other.
    if (not_supplied == nullptr || not_supplied->count < bit + 1) {
        a_hostvar_bits *b = new_bits(heap_anchor, bit + 1);
        if (not_supplied) {
            memcpy(b->bytes, not_supplied->bytes, (not_supplied->count + 7) / 8);
            heap_free(not_supplied);
        }
        not_supplied = b;
    }
    set_bit(not_supplied, bit, true);
}

void a_hostvar_values::clear_bits() {
    if (not_supplied) memset(not_supplied->bytes, 0, (not_supplied->count + 7) / 8);
}

// Leaves domains alone, whereas set_value_typed also records the value's type. Clearing
// needs_cast_flag makes fetch return values uncast.
void a_hostvar_values::set_value(uint32_t i, const a_value &v) {
    if (values->get_count() < i + 1) values->grow_to(i + 1);
    val_copy(values->get(i), v);
    needs_cast_flag = 0;
}

void a_hostvar_values::set_value_typed(const a_value &v, uint32_t i) {
    if (values->get_count() < i + 1) values->grow_to(i + 1);
    val_copy_to_heap(values->get(i), v, heap_anchor, false);
    needs_cast_flag = 0;
    if (domains == nullptr) domains = a_dfe_domain_vector::create(heap_anchor, 0);
    grow_domains(domains, i + 1);
    dfe_domain_init_with_options(&domains->get(i), nullptr, v.domain, -1, 0, 0);
}

// Keeps the value, its recorded domain and the expression in step. Conversion comes first: it
// needs the old domain, and if it fails the domain and the expression stay as they were.
bool a_hostvar_values::retype(dfe_HostvarExpr *expr, const a_dfe_domain &target) {
    const unsigned n = expr->HostvarNumber();
    if (n >= count()) return false;
    if (!val_convert(values->get(n), target, domain_at(n), heap_anchor, VAL_CONVERT_CHECKED, false)) return false;
    if (domains != nullptr && n < domains->get_count() && domains->get(n).type != target.type) domains->get(n) = target;
    expr->SetResultDomain(target);
    return true;
}

// Binds once: later calls return at once, so the expressions are not rebuilt for later rows.
// Values added afterwards lie beyond bound_count, and fetch returns them uncast.
void a_hostvar_values::bind_expressions(dfe_HostvarBuilder *builder) {
    if (bound != nullptr) return;
    const uint32_t n = count();
    bound = static_cast<dfe_HostvarExpr **>(
        heap_new(heap_anchor, HEAP_TAG_HOSTVAR_VALUES, sizeof(dfe_HostvarExpr *) * (n ? n : 1)));
    bound_count = n;
    a_dfe_domain any;
    dfe_domain_init(&any, 0, 0, 0, 0);
    for (uint32_t i = 0; i < n; i++) {
        const a_dfe_domain *d = domain_at(i);
        bound[i] = builder->NewHostVariable(i, d && i < domains->get_count() ? *d : any);
    }
}

void a_hostvar_values::clear_values() {
    values->clear();
    clear_bits();
}

// Copies the current row only; the read-ahead row, the bound expressions and the batch flags start
// empty. The copy has no builder, so its client_data_mode comes from the current connection.
a_hostvar_values *a_hostvar_values::clone(const void *anchor) const {
    a_hostvar_values *copy = create(anchor, nullptr);
    const uint32_t n = count();
    copy->values->grow_to(n);
    for (uint32_t i = 0; i < n; i++) val_copy_to_heap(copy->values->get(i), values->get(i), copy->heap_anchor, false);
    if (domains != nullptr) {
        copy->domains->grow_to(domains->get_count());
        for (uint32_t i = 0; i < domains->get_count(); i++) copy->domains->get(i) = domains->get(i);
    }
    if (not_supplied != nullptr) {
        copy->not_supplied = new_bits(copy->heap_anchor, not_supplied->count);
        memcpy(copy->not_supplied->bytes, not_supplied->bytes, (not_supplied->count + 7) / 8);
    }
    return copy;
}

int a_hostvar_values::client_data_mode() const {
    if (build_context != nullptr) return build_context->BuildOption(DFE_OPTION_CLIENT_DATA_MODE);
    Connection *c = conn_current();
    return c ? c->client_data_mode : 0;
}

void a_hostvar_values::read_item(const a_hostvar_descriptor &d, a_value &out, a_dfe_domain *out_domain) {
    // A null and an unsupplied item give the same NULL of type 0; the bit set by store_item tells
    // them apart.
    if (d.flags & (PRES_ITEM_NULL | PRES_ITEM_NOT_SUPPLIED)) {
        dfe_domain_init(out_domain, 0, 0, 0, 0);
        val_set_data(out, 0, 0, 0, true);
        return;
    }
    if (d.client_type == PRES_CLIENT_TYPE_VARIABLE_NAME) {
        // Connection variables are kept by the procedure layer, which does
        // not offer them to this list yet: every name is unknown.
        char name[129];
        // Longer names are cut so that the NUL still fits in name[128].
        const uint32_t n = d.length < 128 ? d.length : 128;
        memcpy(name, d.data, n);
        name[n] = 0;
        dfe_domain_init(out_domain, 0, 0, 0, 0);
        val_set_data(out, 0, 0, 0, true);
        err_raise(ERR_HOSTVAR_COUNT, name);
        return;
    }
    val_set_from_client_data(out, d, heap_anchor, out_domain, client_data_mode());
}

// a is the slot in vals and bit the position in not_supplied. They differ for the read-ahead row,
// whose bits follow those of the current row, which is why bit may reach twice the limit.
void a_hostvar_values::store_item(a_value_base_vector *vals, a_dfe_domain_vector *doms, uint32_t a, uint32_t bit,
                                  const a_hostvar_descriptor &d, bool insert) {
    // The index comes from the client: one beyond any statement's host
    // variables is refused before anything grows to it.
    if (a >= HOSTVAR_MAX_COUNT || bit >= 2 * HOSTVAR_MAX_COUNT || (insert && vals->get_count() >= HOSTVAR_MAX_COUNT)) {
        err_raise(ERR_HOSTVAR_COUNT);
        return;
    }
    if (d.flags & PRES_ITEM_NOT_SUPPLIED) mark_not_supplied(bit);
    const uint32_t old = vals->get_count();
    uint32_t n = insert ? old + 1 : a + 1;
    if (n < a + 1) n = a + 1;  // an insert beyond the end still needs slot a
    if (old < n) vals->grow_to(n);
    grow_domains(doms, vals->get_count());
    a_value local;
    val_init(local);
    a_dfe_domain dom;
    read_item(d, local, &dom);
    if (insert && a < old) {
        // Runs from the end down so that a slot is copied on before it is overwritten: with 3
        // slots and a = 1, slot 2 goes to 3, then 1 to 2.
        for (uint32_t i = old; i > a; i--) {
            val_copy(vals->get(i), vals->get(i - 1));
            doms->get(i) = doms->get(i - 1);
        }
    }
    val_copy(vals->get(a), local);
    doms->get(a) = dom;
    val_release(local);
}

// Assumes failure until a row has ended with its marker and no error is pending. A second row with
// items in it is accepted only with allow_batch.
bool a_hostvar_values::receive(Connection *connection, bool allow_batch) {
    Pres *p = connection ? connection->presentation : nullptr;
    bool failed = true;
    if (p != nullptr) {
        p->BeginInput(1, 0);
        a_hostvar_descriptor d;
        uint32_t index = 0;
        bool marker = false;
        while (p->NextItem(&d, &index)) {
            if (!(d.flags & PRES_ITEM_END_OF_ROW)) {
                store_item(values, domains, index, index, d, connection->hostvar_insert);
                continue;
            }
            marker = true;
            break;
        }
        if (marker && !err_pending()) {
            failed = false;
            if (d.flags & PRES_ITEM_MORE_ROWS) {
                p->NextRow();
                // The flag alone does not prove another row, so the next item is read to tell a
                // real row from an empty last one.
                if (!p->NextItem(&d, &index) || err_pending()) {
                    failed = true;
                } else if ((d.flags & PRES_ITEM_END_OF_ROW) && !(d.flags & PRES_ITEM_MORE_ROWS)) {
                    more_rows_pending = 0;  // an empty last row
                } else if (allow_batch) {
                    needs_cast_flag = 1;
                    const uint32_t n = count();
                    destroy_read_ahead();
                    batch_values = a_value_base_vector::create(heap_anchor, n);
                    batch_domains = a_dfe_domain_vector::create(heap_anchor, n);
                    bool more = true;
                    bool row_marker = false;
                    // d already holds this row's first item from the look ahead, so the loop
                    // stores before it reads.
                    while (more) {
                        if (d.flags & PRES_ITEM_END_OF_ROW) {
                            row_marker = true;
                            break;
                        }
                        store_item(batch_values, batch_domains, index, index + n, d, false);
                        more = p->NextItem(&d, &index);
                    }
                    // A 1 sends next_batch_row back to the connection once the read-ahead row is
                    // used up.
                    more_rows_pending = row_marker && !(d.flags & PRES_ITEM_MORE_ROWS) ? 0 : 1;
                } else {
                    // The rest of the input is drained although the call is lost; the pending
                    // error turns into failure after EndInput.
                    err_raise(ERR_HOSTVAR_COUNT);
                    hostvar_discard_input(connection);
                    more_rows_pending = 1;
                }
            }
            if (!failed) {
                const int status = p->EndInput();
                if (err_pending() || status == 0) failed = true;
            }
        } else if (!marker) {
            p->EndInput();  // the input ended before the row did
        }
        // An error found at the marker leaves the input as it is.
    }
    if (!failed) return true;
    clear_values();
    // Raised only when no more exact error is pending.
    if (!err_pending()) err_raise(ERR_COMM_ERROR);
    return false;
}

// The vectors are emptied first because store_item only grows them: after a row of five variables,
// a row of three would still count five. The bound expressions stay.
bool a_hostvar_values::reset_and_receive(Connection *connection, bool allow_batch) {
    values->clear();
    if (domains) domains->resize(0);
    clear_bits();
    needs_cast_flag = 0;
    destroy_read_ahead();
    more_rows_pending = 0;
    return receive(connection, allow_batch);
}

// False can mean the end of the batch or an error, so callers need err_pending to tell them apart.
bool a_hostvar_values::next_batch_row() {
    const uint32_t n = count();
    if (batch_values != nullptr) {
        if (not_supplied != nullptr) {
            for (uint32_t i = 0; i < n; i++) set_bit(not_supplied, i, bit_of(not_supplied, i + n));
            for (uint32_t i = n; i < not_supplied->count; i++) set_bit(not_supplied, i, false);
        }
        // values and domains take over the read-ahead row. Nulling the batch pointers avoids a
        // double free and makes the next call look to the connection.
        a_value_base_vector::destroy(values);
        values = batch_values;
        batch_values = nullptr;
        a_dfe_domain_vector::destroy(domains);
        domains = batch_domains;
        batch_domains = nullptr;
        return true;
    }
    if (!more_rows_pending) return false;
    Connection *c = conn_current();
    Pres *p = c ? c->presentation : nullptr;
    if (p == nullptr) return false;
    clear_bits();
    // Values become NULL but keep their type, so a variable the client leaves out does not repeat
    // the previous row's value.
    for (uint32_t i = 0; i < n; i++) val_set_data(values->get(i), 0, 0, values->get(i).domain, true);
    p->NextRow();
    a_hostvar_descriptor d;
    uint32_t index = 0;
    uint32_t stored = 0;
    while (p->NextItem(&d, &index)) {
        if (!(d.flags & PRES_ITEM_END_OF_ROW)) {
            store_item(values, domains, index, index, d, false);
            stored++;
            continue;
        }
        if (err_pending()) return false;
        more_rows_pending = (d.flags & PRES_ITEM_MORE_ROWS) ? 1 : 0;
        // A row without items and with none to follow is the empty last row and does not count; an
        // empty row with more to come does.
        return stored > 0 || (d.flags & PRES_ITEM_MORE_ROWS);
    }
    more_rows_pending = 0;
    return false;
}

// Drops items up to the last row's marker, so that no rows stay unread in the input. The 0 for a
// missing presentation layer matches the status that receive takes for failure.
int hostvar_discard_input(Connection *connection) {
    Pres *p = connection ? connection->presentation : nullptr;
    if (p == nullptr) return 0;
    p->BeginInput(1, 0);
    a_hostvar_descriptor d;
    uint32_t index;
    while (p->NextItem(&d, &index))
        if ((d.flags & PRES_ITEM_END_OF_ROW) && !(d.flags & PRES_ITEM_MORE_ROWS)) break;
    return p->EndInput();
}
