// The CAST initializers of the conversion family: what a cast node built
// from a CAST row gets besides its row's result class. Each class marks the
// statement options its conversion reads (always) and, when the builder
// says the result is not fixed by the cast's target (`final`), gives the
// node its result domain:
//
//   conv_CastStringInitializer        the varying type of the class, `length` long
//   conv_CastTimeToStringInitializer  as long as the format option's text
//   conv_CastStrTsInitializer         marks date_order, nearest_century,
//                                     truncate_timestamp_values, default_timestamp_increment
//   conv_CastOptionInitializer        marks its listed options
//   conv_CastNumStringInitializer     room for the argument's digits, sign and point
//   conv_CastStrToNCharInitializer    nvarchar of the node's length (long nvarchar from 32767 on)
//   conv_CastNCharToStrInitializer    the node's type and length under the statement's options
//   conv_CastNumInitializer           numeric of a constant integer's digits, else `digits`
//   conv_CastUUIDStrInitializer       36 characters with uuid_has_hyphens, else 32
//   conv_CastBinBitStrInitializer     8 bits per argument byte (long varbit past 4095 bytes)
//   conv_CastBitStrBinInitializer     (bits + 7) / 8 bytes (long binary from 32767 bits on)
//   conv_CastBitStrStrInitializer     the argument's bit count
//   conv_CastIntBitInitializer        1 bit for bit, else 8 per byte of the integer
//
// The objects are made once, on first use, and never change; CAST rows
// point to them (conv_cast_initializer) and nothing locks.
#pragma once

#include <stdint.h>

#include "engine/builtins/cast_table.h"

class conv_CastStringInitializer final : public fcn_CastInitializer {
public:
    explicit conv_CastStringInitializer(uint16_t length) : length(length) {}
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
    uint16_t length;
};

class conv_CastTimeToStringInitializer final : public fcn_CastInitializer {
public:
    explicit conv_CastTimeToStringInitializer(int option) : option(option) {}
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
    int option;  // snapshot entry: 15 date_format, 16 timestamp_format, 17 time_format
};

class conv_CastStrTsInitializer final : public fcn_CastInitializer {
public:
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
};

class conv_CastOptionInitializer final : public fcn_CastInitializer {
public:
    conv_CastOptionInitializer(uint8_t first, int second);  // second < 0: one option
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
    uint8_t count;
    uint8_t options[2];
};

class conv_CastNumStringInitializer final : public fcn_CastInitializer {
public:
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
};

class conv_CastStrToNCharInitializer final : public fcn_CastInitializer {
public:
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
};

class conv_CastNCharToStrInitializer final : public fcn_CastInitializer {
public:
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
};

class conv_CastNumInitializer final : public fcn_CastInitializer {
public:
    explicit conv_CastNumInitializer(uint8_t digits) : digits(digits) {}
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
    // A constant argument expression is folded first, so its digits count.
    void PrepareArgument(dfe_ExprBuilder *builder, dfe_BuildArgs *args) const override;
    uint8_t digits;
};

class conv_CastUUIDStrInitializer final : public fcn_CastInitializer {
public:
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
};

class conv_CastBinBitStrInitializer final : public fcn_CastInitializer {
public:
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
};

class conv_CastBitStrBinInitializer final : public fcn_CastInitializer {
public:
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
};

class conv_CastBitStrStrInitializer final : public fcn_CastInitializer {
public:
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
};

class conv_CastIntBitInitializer final : public fcn_CastInitializer {
public:
    void InitCastNode(dfe_Base *node, const a_option_snapshot *options, bool final) const override;
};

// The initializer object a row of the generated type rules names
// (`kind` a BLT_CAST_INIT_ code with its length or digits and option
// names); the shared default for a plain row.
const fcn_CastInitializer *conv_cast_initializer(int kind, int32_t n, const char *option1, const char *option2);
