// The optimizer's dictionaries over the chained hash dictionary of the
// containers: keys whose equality is their own operation (false in the
// base), and qog_DictExpr, the key of expression dictionaries: an
// expression and a bucket number; its hash is the bucket, two keys are
// equal when they hold the same expression. Keys live in an engine heap
// (tag 383) and are destroyed by the dictionary that holds them; the
// dictionary's own buckets and entries are process memory.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/store/heap.h"
#include "utils/containers/c_utils_dict.h"

class dfe_Base;

class volcano_key : public c_utils_key {
public:
    virtual bool equals(const volcano_key *) const { return false; }
};

class volcano_dict_base : public c_utils_dict_base {
public:
    using c_utils_dict_base::c_utils_dict_base;

protected:
    int keys_equal(const c_utils_key *stored, const c_utils_key *probe) const override {
        return static_cast<const volcano_key *>(stored)->equals(static_cast<const volcano_key *>(probe));
    }
};

class volcano_dict_base_iter : public c_utils_dict_iter_base {
public:
    using c_utils_dict_iter_base::c_utils_dict_iter_base;
};

class volcano_dict : public volcano_dict_base {
public:
    explicit volcano_dict(uint16_t buckets) : volcano_dict_base(buckets) {}
};

enum : uint16_t { HEAP_TAG_QOG_DICT_EXPR = 383 };

class qog_DictExpr : public volcano_key {
public:
    qog_DictExpr(dfe_Base *e, uint16_t b) : expr(e), bucket(b) {}
    uint16_t hash() const override { return bucket; }
    bool equals(const volcano_key *other) const override {
        return static_cast<const qog_DictExpr *>(other)->expr == expr;
    }

    static void *operator new(size_t size, const void *owner) { return heap_new(owner, HEAP_TAG_QOG_DICT_EXPR, size); }
    static void operator delete(void *p, const void *) { heap_delete(p); }
    static void operator delete(void *p) { heap_delete(p); }

    dfe_Base *expr;
    uint16_t bucket;
};
