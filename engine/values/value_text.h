// The text form of a value: what the client protocols, messages and plans
// show. NULL is "NULL"; numbers in decimal; character values as quoted
// literals ('it''s'), binary values as 0x and two hexadecimal digits per
// byte, bit strings as B'0101', each cut at the limit (hexadecimal and bit
// strings end with "..." when cut); times, dates and timestamps by the
// pictures of the print options, month, weekday and AM/PM names from the
// options' name table (English without one). Record ids and bookmarks
// write nothing.
#pragma once

#include <stddef.h>

struct a_value;
struct a_date_name_table;
class UTBufferedOStream;

struct a_value_print_options {
    const char *time_picture;
    const char *date_picture;
    const char *timestamp_picture;
    // The names the pictures' name runs write; none: English.
    const a_date_name_table *names = nullptr;
};
// "hh:nn:ss.ssssss", "yyyy-mm-dd", "yyyy-mm-dd hh:nn:ss.ssssss".
const a_value_print_options *val_default_print_options();

// limit: the most bytes of a string's content shown (0: no limit).
void val_write_text(const a_value &v, UTBufferedOStream *out, size_t limit, const a_value_print_options *options);
// Into buffer[0..n - 1] and a NUL; the text is cut to fit. Answers its length.
size_t val_format_text(const a_value &v, char *buffer, size_t n, const a_value_print_options *options);
