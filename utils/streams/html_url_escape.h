// HTML and URL escaping over byte streams, shared by the HTTP server, the
// plan printer, the web-service procedures and the HTML/URL string
// functions. Every routine works byte by byte and knows nothing of character
// sets (the entity decoder, CharsetContext::DecodeEntities, does). None
// reports an error: what cannot be decoded passes through unchanged, and a
// broken output stream shows in its failed flag.
//
// url_decode_stream decodes only a percent sign followed by two hexadecimal
// digits that give a byte other than 0; any other percent sequence is copied
// as it is, so a decoded text never holds a NUL that would cut it short for a
// caller that keeps C strings.
#pragma once

#include <stddef.h>
#include <stdint.h>

class UTBufferedIStream;
class UTBufferedOStream;

// Writes the escaped form of one byte into out (room for 6 bytes); returns
// its length.
size_t html_escape_byte(uint8_t byte, char *out);
// Escapes all of in into out; returns the bytes written.
size_t html_escape_stream(UTBufferedIStream *in, UTBufferedOStream *out);

// Writes the URL-encoded form of one byte into out (room for 3 bytes).
size_t url_encode_byte(uint8_t byte, char *out);
size_t url_encode_stream(UTBufferedIStream *in, UTBufferedOStream *out);

// '+' becomes a space, "%hh" (either letter case) the byte it gives; an
// input that ends less than two bytes after a percent sign stops there.
size_t url_decode_stream(UTBufferedIStream *in, UTBufferedOStream *out);

// The value of one hexadecimal digit, or -1.
int hex_digit_value(uint8_t c);
