// The order-preserving hash and key built-ins: byte strings whose unsigned
// bytewise order is the order of the values they encode (the key encoding
// of engine/values, val_encode_key / key_copy_ordered), for composite keys,
// index key prefixes and the bounds of a LIKE pattern.
//
// Argument layout of the hashes: pairs (value, descending flag); the prefix
// form has the prefix length L first. Row 0 of each hash (reached only
// through the build operations) ends in a trailer byte: bit 0 every encoded
// value was NULL (or none was encoded), bit 1 some value was NULL; the big
// form also keeps its used key bytes in bits 2-4.
//
// Bounds: nothing is sized on the stack from an argument. The unbounded
// hash works in a heap scratch buffer doubled on demand; the prefix length
// is the caller's and is bounded to 0..OP_HASH_PREFIX_MAX (negative gives
// an empty value) in a heap buffer; the big form uses 8 local bytes; the
// index hash and the LIKE bounds at most 255 bytes.
#pragma once

#include <stdint.h>

#include <vector>

class dfm_CallFrame;
class dfe_Base;
class dfe_ExprBuilder;
class dfe_Factory;

enum : int32_t { OP_HASH_PREFIX_MAX = 65535 };

int fcn_op_hash(dfm_CallFrame *frame);
int fcn_op_hash_plain(dfm_CallFrame *frame);
int fcn_op_hash_big(dfm_CallFrame *frame);
int fcn_op_hash_big_plain(dfm_CallFrame *frame);
int fcn_op_hash_prefix(dfm_CallFrame *frame);
int fcn_op_hash_prefix_plain(dfm_CallFrame *frame);
int fcn_index_hash(dfm_CallFrame *frame);
int fcn_like_low(dfm_CallFrame *frame);
int fcn_like_high(dfm_CallFrame *frame);
// The LIKE bound of the pattern argument: low (high false) or high.
int fcn_like_bound(dfm_CallFrame *frame, bool high);

// The factory of the three hashes (op_hash_factories.cpp): every argument
// of the call, the (value, flag) pairs checked (an even count; odd for the
// prefix form, its length first; else SQLCODE -154 naming the built-in and
// no node), each flag and the prefix length cast to int, row 1 (no
// trailer). No build-time evaluation of its own.
dfe_Factory *blt_factory_op_hash();
// The build operations: a call over the arguments as laid out above with
// row 0 (the NULL-flag trailer) when trailer is set, else row 1; no casts
// added; the node finished.
dfe_Base *dfe_build_op_hash(dfe_ExprBuilder *builder, const std::vector<dfe_Base *> &args, bool trailer);
dfe_Base *dfe_build_op_hash_big(dfe_ExprBuilder *builder, const std::vector<dfe_Base *> &args, bool trailer);
dfe_Base *dfe_build_op_hash_prefix(dfe_ExprBuilder *builder, const std::vector<dfe_Base *> &args, bool trailer);
