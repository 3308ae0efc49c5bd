// The built-in descriptor as expression nodes use it: a name, the node
// factory that builds calls of it, the built-in id (0 to 251 registered,
// 253 for an internal descriptor that is never registered) and its
// overload rows. A row names the callback that computes the value, the
// result domain code, the operation code the node takes, the declared
// argument count, its flags and eight argument domain codes (four match
// and four coercion classes).
//
// Descriptors are static objects made by static initialisers and read-only
// afterwards. The property word of a registered id comes from the built-ins'
// registry (engine/builtins/builtin_properties.h).
#pragma once

#include <stdint.h>

class dfm_CallFrame;
class dfe_Factory;

enum : int {
    DFE_META_INTERNAL_ID = 253,
    DFE_BUILTIN_COUNT = 30,
    DFE_BUILTIN_ROW_NUMBER = 165,
    DFE_BUILTIN_NULLABLE_CONSTANT = 128
};
// Operation code 391: no byte-code operation.
enum : uint32_t { DFE_OPCODE_NONE = 391 };
// Overload row flags.
enum : uint8_t { DFE_OVERLOAD_NULL_ARGUMENTS = 0x01, DFE_OVERLOAD_VARIABLE_COUNT = 0x02 };

// The function an overload row computes its value with: the call frame in,
// its result value out; nonzero for success.
typedef int (*dfe_Callback)(dfm_CallFrame *frame);

class dfe_Overload {
public:
    dfe_Overload(dfe_Callback cb, int result, uint32_t op, uint32_t declared_count, uint8_t row_flags,
                 const uint8_t (&args)[8])
        : callback(cb), result_type(result), opcode(op), count(declared_count), flags(row_flags) {
        for (int i = 0; i < 8; i++) arg_types[i] = args[i];
    }
    virtual ~dfe_Overload() = default;
    // The domain code of argument i (0 outside the row).
    virtual int ArgType(int i) const { return i >= 0 && i < 8 ? arg_types[i] : 0; }

    dfe_Callback callback;
    int32_t result_type;
    uint32_t opcode;
    uint32_t count;
    uint8_t flags;
    uint8_t arg_types[8];
};

class a_dfe_meta {
public:
    a_dfe_meta(const char *meta_name, dfe_Factory *meta_factory, int meta_id)
        : name(meta_name), factory(meta_factory), id(meta_id) {}
    virtual ~a_dfe_meta() = default;
    // True only for the hours, minutes and seconds functions.
    virtual bool IsTimePartFunction() const = 0;
    virtual int OverloadCount() const = 0;
    virtual const dfe_Overload *Overload(int i) const = 0;
    // The property word of a registered id; 0 for others.
    uint32_t get_properties() const;
    // The registry of built-in descriptors by id (0 to 251): the built-ins
    // register theirs while the library starts, before any statement is
    // built; a later registration of an id replaces the earlier one. None
    // for an id nothing registered (callers then cannot build the call).
    static const a_dfe_meta *find_by_id(int id);
    static void register_by_id(const a_dfe_meta *meta);
    // Takes the id's descriptor out of the registry (tests put stand-ins in
    // and take them out again).
    static void unregister_id(int id);

    const char *name;
    dfe_Factory *factory;
    int32_t id;
};

// A descriptor with one overload row, answered for every i.
class dfe_SimpleMeta : public a_dfe_meta {
public:
    dfe_SimpleMeta(const char *meta_name, int result, const uint8_t (&args)[8], uint32_t declared_count, uint32_t op,
                   dfe_Callback cb, uint8_t row_flags, int meta_id)
        : a_dfe_meta(meta_name, nullptr, meta_id), row(cb, result, op, declared_count, row_flags, args) {}
    bool IsTimePartFunction() const override { return false; }
    int OverloadCount() const override { return 1; }
    const dfe_Overload *Overload(int) const override { return &row; }

    dfe_Overload row;
};

// A descriptor with an array of rows.
class dfe_OverloadedMeta : public a_dfe_meta {
public:
    dfe_OverloadedMeta(const char *meta_name, dfe_Factory *meta_factory, int meta_id, bool time_part,
                       const dfe_Overload *meta_rows, int meta_count)
        : a_dfe_meta(meta_name, meta_factory, meta_id), time_part_(time_part), rows(meta_rows), count(meta_count) {}
    bool IsTimePartFunction() const override { return time_part_; }
    int OverloadCount() const override { return count; }
    const dfe_Overload *Overload(int i) const override { return i >= 0 && i < count ? &rows[i] : nullptr; }

private:
    bool time_part_;
    const dfe_Overload *rows;
    int count;
};
