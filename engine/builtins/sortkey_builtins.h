// The sort-key family: sortkey(s [, collation]) answers the binary sort key
// of a character string under a collation, compare(s1, s2 [, collation])
// compares two strings through their keys. A collation is named by a word
// for one of the database's own collations ("db_collation",
// "char_collation", "nchar_collation", "catalog_collation"), by the name or
// number of a row of the sort-key collation table (sortkey_collations.txt,
// 35 rows), or by a collation text with tailoring options ("UCA(Locale=de)").
//
// Each connection keeps one SortKeyContext (made on first use, freed with
// the connection): the collation last prepared and the converter from the
// argument's character set to the collation's, reused while the same
// collation and character set are asked for, so a query builds its
// collation once.
//
// Keys are made into 1024-byte buffers: sortkey() answers a key cut at 1024
// bytes. compare() decides on the keys; when both keys fill the 1024 bytes
// and agree there, the strings are compared again, whole, by the collation
// itself (bytewise after conversion for a binary row), so long strings that
// differ past the cut never compare equal.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "engine/request/connection.h"
#include "utils/etc/collation.h"
#include "utils/locale/converters.h"

class a_string;
class dfm_CallFrame;
class UTIStream;
struct a_value;
struct CharsetDef;
struct CollationDef;

enum : uint32_t { SORTKEY_BUFFER = 1024 };

// A row of the sort-key collation table: an ICU tailoring text ("UCA"
// stands for an empty text) or, without one, a binary row whose keys are
// the bytes converted to the labelled character set (no label: the
// argument's own set); the case and accent option letters of the tailoring.
struct SortKeyCollation {
    const char *name;
    int32_t number;
    const char *tailoring;
    const char *label;
    char case_option;
    char accent_option;
};
int sortkey_collation_count();
const SortKeyCollation &sortkey_collation(int index);

class SortKeyContext final : public ConnectionExtension {
public:
    SortKeyContext();
    ~SortKeyContext() override;
    SortKeyContext(const SortKeyContext &) = delete;
    SortKeyContext &operator=(const SortKeyContext &) = delete;

    void Init();
    void Reset();
    bool SelectConverter(const CharsetDef *target, const CharsetDef *source);
    bool UseCollation(const CharsetDef *source, const UTCollationImplementationBase *collation);
    bool UseNumber(const CharsetDef *source, int64_t number);
    bool UseTableEntry(int index, const CharsetDef *source);
    bool UseSpec(const CharsetDef *source, const char *text);
    bool BuildCollation(const CollationDef *definition, const CharsetDef *source, const CollationTailoring *tailoring);
    // The key of the stream's input_length bytes, at most room bytes; false
    // (length 0) when nothing is prepared.
    bool MakeKey(uint8_t *buffer, size_t room, size_t *length, UTIStream *in, uint32_t input_length);
    // The order of two whole strings under what is prepared (-1, 0, 1).
    int CompareWhole(a_string *a, a_string *b);

    // -1 nothing prepared, -2 a database collation, -3 a collation built
    // from a text, 0..34 the table row in use.
    int state = -1;
    const UTCollationImplementationBase *collation = nullptr;
    const CharsetDef *source = nullptr;
    const CharsetDef *target = nullptr;
    CSConverter converter;
    char *spec_text = nullptr;
    size_t spec_length = 0;
    size_t spec_capacity = 0;
    CollationStorage own;
    bool own_built = false;
    const CollationDef *uca = nullptr;
    bool binary = true;
    bool fallback = false;

private:
    void CloseOwn();
};

// Makes the connection's context ready for text of the character set
// `source` under the collation argument (none: the row "default"); false
// when it cannot be (an error may be pending).
bool PrepareSortKey(Connection *connection, const CharsetDef *source, const a_value *collation);
// The key of the string value under the connection's prepared context.
bool sortkey_of_value(Connection *connection, uint8_t *buffer, size_t room, size_t *length, a_string *value);

int fcn_sortkey(dfm_CallFrame *frame);
int fcn_compare(dfm_CallFrame *frame);
