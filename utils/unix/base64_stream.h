// Base64 between byte streams: encoding an input stream into text lines and
// decoding text (CR and LF ignored) back into bytes. Groups are coded by the
// group operations of utils/config/base64.h.
// Contract: false reports bad input, a bad line length or an output stream
// that failed; groups decoded before a bad one have been written.
#pragma once
#include <stdint.h>

class UTIStream;
class UTOStream;

// line_length must be a multiple of 4 (else false, nothing written); 0 or
// above 76 is taken as 76. With break_lines a "\n" follows every full line.
bool b64_encode_stream(UTOStream *out, UTIStream *in, int line_length, bool break_lines);
// Decodes until end of input or a padded group; *count accumulates the bytes
// written. False for an invalid group or a partial group at the end.
bool b64_decode_stream(UTOStream *out, UTIStream *in, uint32_t *count);
