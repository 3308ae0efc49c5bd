// Header pages and header texts of a database file.
//
// Reads and writes of single pages straight through the OS file (no cache):
// hdr_read_page decodes what it reads (checksum, decryption) and answers an
// error for a read that fails, comes back short or does not decode, never a
// damaged image as data; hdr_write_page encodes a copy-free image in place,
// writes it and leaves the caller's image plain again. A header page (index
// 0) must pass the definition page check first, so a wrong image never
// overwrites a file's header. The two header texts live either in the
// 40-byte field at byte 46 (first text only) or, with state flag 0x40, on
// the header text page (page 4 of dbspace 0) as two consecutive
// NUL-terminated texts from byte 20. Status answers are 0 or a negative
// file status code (-29994, -29965, -29964, -30000 and the key codes).
#pragma once

#include <stdint.h>

#include "engine/store/header_settings.h"
#include "utils/unix/os_file.h"

enum : int {
    HDR_ERR_TEXTS_FIXED = -29994,  // the header texts cannot be changed
    HDR_ERR_TEXTS_DAMAGED = -29965,
    HDR_ERR_TEXT_TOO_LONG = -29964,
};

enum : uint32_t {
    HDR_TEXT_PAGE = 4,  // the header text page of dbspace 0
    HDR_TEXT_AREA_START = 20,
    HDR_STATE_STAMP_CHANGING = 0x1000,  // transient: the stamp is being changed
    HDR_ERR_INVALID_DEFINITION_PAGE = 201120,
};

// Rows of the SQL error table raised here.
enum : int {
    HDR_ENTRY_TEXT_FAILED = 476,  // SQLCODE -645
    HDR_ENTRY_FILE_IN_USE = 456,  // SQLCODE -665
    HDR_ENTRY_PERMISSION = 668,   // SQLCODE -121
};
enum : uint32_t { HDR_MSG_TEXT_NOT_EMPTY = 11120 };

// The two texts on the text page: first at byte 20, second after its NUL,
// end just past the second NUL, all within the page size - 24 bytes of the
// area. -29965 when a terminator is missing.
int hdr_find_texts(uint8_t *page, uint32_t page_size, char **first, char **second, uint8_t **end);
// Replaces the text at start (inside [.., area_end)) by text, moving what
// follows up to texts_end and clearing the bytes freed at the end. -29964
// when start is outside the area or the result does not fit.
int hdr_replace_text(char *start, const char *text, uint8_t *texts_end, uint8_t *area_end);
// Replaces the first (first set) or the second text of the text page; no
// text counts as empty. hdr_set_text limits a text to
// min(4095, (page size - 24) / 2 - 1) characters and raises row 476 on a
// failure; hdr_edit_text only needs the text to fit the area.
int hdr_set_text(uint8_t *page, const char *text, bool first, const HeaderSettings *s);
int hdr_edit_text(uint8_t *text_page, const char *text, const HeaderSettings *s, bool second);
// Sets the given texts (null: left alone): on the text page with state flag
// 0x40, else the first text in the header's 40-byte field (at most 39
// characters).
int hdr_set_texts(DbFileHeader *h, const HeaderSettings *s, const char *first, const char *second, uint8_t *text_page);
// The largest text hdr_set_text accepts for a page size.
uint32_t hdr_text_limit(uint32_t page_size);

// The check before a header page is written: index 0, usage 3, the running
// database's page-size exponent, flag 0x04 clear and 0x08 set, and the
// database's stamp unless a stamp change is under way. A failing image is
// dumped beside the file (when a name is given) and reported as internal
// error 201120, and the caller does not write it.
bool hdr_check_definition_page(const HeaderSettings *s, const void *image, const char *file_name);

// One page of page size bytes at index x page size. Answers (0, 0), the OS
// error, or (1, -30000) for a short read or a page that does not decode; a
// failed read or short read also raises row 476.
OSStatus hdr_read_page(OSFile *file, void *buffer, uint32_t page_index, const HeaderSettings *s, bool check_table,
                       bool force_decryption);
// Encodes (header path for index 0) and writes one page; an image that is
// not page aligned goes through an aligned copy. The caller's image is
// plain afterwards. A failed write raises row 476; an invalid definition
// page or a page that cannot be encoded answers (1, -30000) unwritten.
OSStatus hdr_write_page(OSFile *file, void *image, uint32_t page_index, const HeaderSettings *s, bool check_table,
                        bool force_encryption);

// Changes the header texts of a database file that is not running (file
// open for reading and writing, key for an encrypted database; no text
// counts as empty). Answers 0 or a status code.
OSStatus hdr_set_file_texts(OSFile *file, const char *key, const char *first, const char *second);
