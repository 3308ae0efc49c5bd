// Values across the client boundary: host buffers (typed by a catalog
// domain id) made into values, and result values written column by column
// to the connection's presentation. The catalog-domain table (39 rows,
// type_rules.txt) maps the catalog's domain ids to data types, storage
// classes and output operations.
//
// Host buffers come from clients: every layout is checked against the
// buffer's byte length before a byte is read, and a refused buffer is never
// read past. Host layouts (little-endian): bit and tinyint 1 byte,
// smallint and unsigned smallint 2, int, unsigned int and float 4, bigint,
// unsigned bigint, double and record id 8; numeric a precision byte
// (1-127), a scale byte (at most the precision) and the packed BCD digits
// (precision / 2 + 1 bytes, sign in the last low nibble); time, date and
// timestamp the engine's date/time parts record (a_datetime_parts: year,
// month counted from 0, day, hour, minute, second, microsecond; its weekday
// and day of the year are not read); strings and binaries their bytes.
//
// Result output goes to the current connection's presentation object
// (engine/protocol's Pres): a column's description is asked of it
// (NextColumnDescription), NULLs and streamed strings are written through
// it directly, every other value through a one-expression presentation
// program built, compiled and run for that one value (the slow path for
// single values; the rows of a query are written by their compiled output
// programs).
#pragma once

#include <stdint.h>

struct a_dfe_domain;
struct a_value;
struct PresColumn;

enum : uint32_t { CATALOG_DOMAIN_COUNT = 39, CATALOG_DOMAIN_NO_TYPE = 34, CATALOG_DOMAIN_TIMESTAMP2 = 17 };

struct a_catalog_domain_info {
    uint32_t storage_class;  // 22 for none
    uint32_t output_op;      // 1: nothing written
    uint32_t id;
    uint32_t data_type;  // 34 for none
};
// The row of a catalog domain id; none above 38.
const a_catalog_domain_info *catalog_domain_info(uint32_t id);

enum : uint8_t { HOST_ZERO_LENGTH_IS_NULL = 0x01 };
struct a_host_buffer {
    const uint8_t *data;
    uint32_t length;
    uint8_t flags;
    uint32_t catalog_domain;
};

// The value of a host buffer; true on success. A catalog domain id above
// 38 or without a data type, and class any, answer false with the value
// unchanged. A layout that the length does not hold, an inconsistent
// numeric and failed date/time checks leave the value NULL of the data type
// and answer false, raising 633 (SQLCODE -157) first when `errors` is set:
// with "SQLDATETIME" and the type's name for dates and times. The out
// domain, when given, receives the value's typed domain (strings their
// length when at most 32766, in characters for nstring).
bool host_value_to_value(a_value &v, const a_host_buffer &buffer, const void *heap_anchor, a_dfe_domain *out_domain,
                         bool errors);

// One value for a column of the current connection's presentation: NULL
// as NULL of the column's wire type; a value brought to the column's class
// and, when it is then a string, streamed (at most the column's byte
// count); any other value through a presentation program of one write
// expression, compiled and run once. False, writing nothing, when an error
// is pending, the column's wire type has no class or there is no
// presentation.
bool dfe_present_value(const a_value &v, const PresColumn &column);
// Asks the presentation for the next column's description; false for a
// skipped column or none. NULL as NULL; a string of the wire type's class
// streamed straight (at most the column's byte count); anything else
// through dfe_present_value.
bool value_send_column(const a_value &v);
// One value as a column of the given description: NULL as NULL; the
// string-like classes (string, nstring, binary, uniqueidentifier, varbit,
// xml) streamed, at most `byte_limit` bytes, after being brought to the
// column's class when `convert` is set; int as a 4-byte write; any other
// class through dfe_present_value.
bool value_write_column(const a_value &v, const PresColumn &column, uint32_t byte_limit, bool convert);
// The value brought to the class of a catalog domain in place (a source of
// that class is assigned instead); false when it does not convert or an
// error is pending. The out domain receives the class's default domain.
bool value_convert_for_output(uint32_t catalog_domain, a_value &v, const a_value *source, const void *heap_anchor,
                              a_dfe_domain *out_domain);
// The presentation write for a value of class `value_class` to a column of
// `target_class` under the column's operation: a string written as
// pres_w_str to bit through int becomes pres_w_int32_s (class int); to a
// string kind other than varbit and uniqueidentifier pres_w_str_cs when the
// connection converts character sets, else pres_w_str; otherwise the
// column's own operation and class.
uint32_t output_operation(uint32_t column_class, uint32_t column_op, uint32_t value_class, uint32_t target_class,
                          bool converts, uint32_t *out_class);
// Four words: the description's first two (zero without one), n, and the
// key word (type code << 16) | (n << 8) | the description's size word,
// which is answered.
struct a_sizeinfo_description {
    uint32_t words[2];
    uint16_t type_code;
    uint16_t size;
};
uint32_t sizeinfo_pack(const a_sizeinfo_description *d, uint32_t n, uint32_t out[4]);
