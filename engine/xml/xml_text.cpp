// Escaping, name encoding and the well-formedness test (see xml_text.h).
#include "engine/xml/xml_text.h"

#include <stdio.h>
#include <string.h>

#include <set>
#include <vector>

#include "engine/builtins/xml_builtins.h"
#include "engine/builtins/xml_service.h"
#include "engine/xml/for_xml.h"
#include "engine/request/request_error.h"
#include "engine/store/heap.h"
#include "utils/streams/ut_stream.h"

namespace {

// The code point of the UTF-8 character at p (its length into *len), or -1
// for bytes that are not UTF-8 (then *len is 1).
int32_t utf8_at(const uint8_t *p, size_t n, size_t *len) {
    *len = 1;
    // This test comes before p[0] is read, so a caller standing at the end of its input gets -1
    // and no byte is touched.
    if (n == 0) return -1;
    const uint8_t b = p[0];
    if (b < 0x80) return b;
    size_t k;
    int32_t c, min;
    if ((b & 0xE0) == 0xC0) {
        // min is the smallest code point that needs k bytes; a smaller result is an overlong form,
        // refused after the loop. C0 80 gives c = 0, which is under 0x80, so the answer is -1.
        k = 2, c = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        k = 3, c = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        k = 4, c = b & 0x07, min = 0x10000;
    } else {
        return -1;
    }
    if (n < k) return -1;
    // Each trail byte adds six bits: E2 82 AC starts with c = 2, becomes 0x82 and then 0x20AC.
    for (size_t i = 1; i < k; ++i) {
        if ((p[i] & 0xC0) != 0x80) return -1;
        c = c << 6 | (p[i] & 0x3F);
    }
    // *len is still 1 when the value is refused, so a caller that steps on moves by a single byte
    // and decodes again from there.
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return -1;
    *len = k;
    return c;
}

// These are the NameStartChar ranges of XML 1.0, ':' included.
bool name_start(int32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || (c >= 0xC0 && c <= 0xD6) ||
           (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
           (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
           (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
// Adds what may follow the first character but not be it: "a1" is a name, "1a" is not.
bool name_char(int32_t c) {
    return name_start(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
           (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}
// Leaves out control characters below 0x20 other than tab, line feed and carriage return, the
// surrogates, and FFFE and FFFF. The test serves literal characters and numeric references alike,
// so "&#0;" is refused just as a raw zero byte is.
bool xml_char(int32_t c) {
    return c == 9 || c == 10 || c == 13 || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// A recursive-descent reader of XML content over UTF-8 bytes.
class Checker {
public:
    // Only the pointers are kept, so the bytes must outlive the checker. Starts and Take leave p_
    // in place when they answer false; the larger readers may leave it inside a construct, which
    // is why their callers give up at once.
    Checker(const uint8_t *p, size_t n) : p_(p), end_(p + n) {}

    // Open elements are kept on a vector instead of in recursive calls, so deep nesting uses heap
    // and not call stack. No root element is asked for: empty input and plain text both pass.
    bool Content() {
        std::vector<std::string> open;
        while (p_ < end_) {
            if (*p_ == '<') {
                // The special openings are tried before the plain start tag. A "<!" that opens
                // neither a comment nor a CDATA section falls through to Tag, where Name refuses
                // the '!', so a DOCTYPE fails the check.
                if (Starts("<!--")) {
                    if (!Comment()) return false;
                } else if (Starts("<![CDATA[")) {
                    // 9 is the length of "<![CDATA[". Until looks only for the closing mark and
                    // for valid characters, so '<' and '&' are plain data here.
                    if (!Until("]]>", 9)) return false;
                } else if (Starts("<?")) {
                    if (!Pi()) return false;
                } else if (Starts("</")) {
                    p_ += 2;
                    std::string name;
                    if (!Name(&name)) return false;
                    Space();
                    // In "<a><b></a>" the vector holds a, b when "</a>" arrives; back() is "b", so
                    // the content is refused. The empty() test must come first because back() on
                    // an empty vector is undefined.
                    if (!Take('>') || open.empty() || open.back() != name) return false;
                    open.pop_back();
                } else {
                    ++p_;
                    std::string name;
                    bool empty = false;
                    if (!Tag(&name, &empty)) return false;
                    if (!empty) open.push_back(name);
                }
            } else if (*p_ == '&') {
                if (!Reference()) return false;
            } else {
                if (Starts("]]>")) return false;
                if (!Char()) return false;
            }
        }
        return open.empty();
    }

private:
    // The length is compared first so that memcmp does not read past end_.
    bool Starts(const char *s) const {
        size_t n = strlen(s);
        return size_t(end_ - p_) >= n && memcmp(p_, s, n) == 0;
    }
    bool Take(uint8_t c) {
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void Space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    // Takes one whole character or nothing; at the end of the input utf8_at answers -1 and the
    // result is false.
    bool Char() {
        size_t len;
        int32_t c = utf8_at(p_, size_t(end_ - p_), &len);
        if (c < 0 || !xml_char(c)) return false;
        p_ += len;
        return true;
    }
    // Stops in front of the first character that cannot continue a name and leaves it to the
    // caller. Names are kept as raw bytes, so tags and attributes compare with regard to letter
    // case.
    bool Name(std::string *name) {
        const uint8_t *start = p_;
        size_t len;
        int32_t c = utf8_at(p_, size_t(end_ - p_), &len);
        if (c < 0 || !name_start(c)) return false;
        p_ += len;
        while (p_ < end_) {
            c = utf8_at(p_, size_t(end_ - p_), &len);
            if (c < 0 || !name_char(c)) break;
            p_ += len;
        }
        name->assign(reinterpret_cast<const char *>(start), size_t(p_ - start));
        return true;
    }
    bool Reference() {
        ++p_;
        // Only a lower-case 'x' selects hexadecimal; in "&#X41;" the 'X' is read as a digit and
        // refused.
        if (Take('#')) {
            const bool hex = Take('x');
            int64_t v = 0;
            int digits = 0;
            while (p_ < end_ && *p_ != ';') {
                int d = *p_ >= '0' && *p_ <= '9'             ? *p_ - '0'
                        : hex && *p_ >= 'a' && *p_ <= 'f'    ? *p_ - 'a' + 10
                        : hex && *p_ >= 'A' && *p_ <= 'F'    ? *p_ - 'A' + 10
                                                             : -1;
                if (d < 0) return false;
                v = v * (hex ? 16 : 10) + d;
                // Testing after every digit keeps v small however long the reference is, so the
                // arithmetic cannot overflow. "&#x10FFFF;" passes this line, "&#x110000;" stops at
                // its last digit.
                if (v > 0x10FFFF) return false;
                ++digits, ++p_;
            }
            // The digit count refuses "&#;", which would otherwise arrive here with the value 0.
            return digits > 0 && Take(';') && xml_char(int32_t(v));
        }
        std::string name;
        if (!Name(&name) || !Take(';')) return false;
        return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
    }
    bool Comment() {
        p_ += 4;
        while (p_ < end_) {
            // A double hyphen may only be the start of the closing mark: "<!-- a -- b -->" is
            // refused, and so is a comment ending in "--->".
            if (Starts("--")) return Starts("-->") ? (p_ += 3, true) : false;
            if (!Char()) return false;
        }
        return false;
    }
    // skip is the length of the opening mark the caller has already matched. Input that ends
    // before close is found answers false.
    bool Until(const char *close, size_t skip) {
        p_ += skip;
        while (p_ < end_) {
            if (Starts(close)) {
                p_ += strlen(close);
                return true;
            }
            if (!Char()) return false;
        }
        return false;
    }
    bool Pi() {
        p_ += 2;
        std::string target;
        if (!Name(&target)) return false;
        // Setting bit 0x20 folds ASCII letter case, so "XML" is caught too. The length test lets
        // longer targets such as "xml-stylesheet" through.
        if (target.size() == 3 && (target[0] | 0x20) == 'x' && (target[1] | 0x20) == 'm' && (target[2] | 0x20) == 'l')
            return false;  // the XML declaration is no content
        // The closing mark may follow the target directly; anything else must be parted from it by
        // white space.
        if (Starts("?>")) return p_ += 2, true;
        if (p_ >= end_ || (*p_ != ' ' && *p_ != '\t' && *p_ != '\n' && *p_ != '\r')) return false;
        return Until("?>", 0);
    }
    // Entered with '<' already consumed. The loop reads one attribute per round and leaves through
    // '>' or "/>"; *empty is written only for the latter, so the caller sets it to false
    // beforehand.
    bool Tag(std::string *name, bool *empty) {
        if (!Name(name)) return false;
        std::set<std::string> seen;
        for (;;) {
            const uint8_t *before = p_;
            Space();
            if (Take('>')) return true;
            if (Starts("/>")) {
                p_ += 2;
                *empty = true;
                return true;
            }
            // p_ has not moved when no space was found: in <a b="1"c="2"> the second attribute is
            // refused here.
            if (p_ == before) return false;  // attributes are separated by white space
            std::string attr;
            // insert reports false in second when the name is already in the set, which is how a
            // repeated attribute is found.
            if (!Name(&attr) || !seen.insert(attr).second) return false;
            Space();
            if (!Take('=')) return false;
            Space();
            if (p_ >= end_ || (*p_ != '"' && *p_ != '\'')) return false;
            const uint8_t quote = *p_++;
            while (p_ < end_ && *p_ != quote) {
                // A literal '<' is refused in a value, while '>' and the other kind of quote go
                // through Char as ordinary characters.
                if (*p_ == '<') return false;
                if (*p_ == '&') {
                    if (!Reference()) return false;
                } else if (!Char()) {
                    return false;
                }
            }
            if (!Take(quote)) return false;
        }
    }

    const uint8_t *p_;
    const uint8_t *end_;
};

void append_escape(std::string *out, uint32_t c) {
    // The longest result for a code point, such as "_x0010FFFF_", has 11 characters and fits with
    // its ending zero.
    char buf[16];
    snprintf(buf, sizeof buf, c > 0xFFFF ? "_x%08X_" : "_x%04X_", c);
    *out += buf;
}

class XmlTextService final : public IXmlTextService {
public:
    bool EscapeText(UTBufferedIStream *in, UTBufferedOStream *out) override { return xml_escape_text(in, out); }
    std::string EncodeName(const uint8_t *p, size_t n, bool from_expression) override {
        return xml_encode_name(p, n, from_expression);
    }
    char *EncodeNameText(const void *heap_owner, const char *text, bool from_expression) override {
        return xml_encode_name_text(heap_owner, text, from_expression);
    }
    bool IsWellFormed(const uint8_t *p, size_t n) override { return xml_is_wellformed(p, n); }
    a_string *TakeForXmlText(uint64_t handle, const void *heap_anchor, void *connection) override {
        return forxml_take_text(handle, heap_anchor, connection);
    }
};

}  // namespace

// Works byte by byte: the bytes of a multibyte UTF-8 character are all 0x80 or above, so none can
// be taken for a character that needs escaping.
bool xml_escape_text(UTBufferedIStream *in, UTBufferedOStream *out) {
    uint8_t b;
    while (ut_read_inline(in, &b, 1) == 1) {
        const char *ref = nullptr;
        switch (b) {
        case '"': ref = "&quot;"; break;
        case '&': ref = "&amp;"; break;
        case '\'': ref = "&apos;"; break;
        case '<': ref = "&lt;"; break;
        case '>': ref = "&gt;"; break;
        default: break;
        }
        if (ref != nullptr) {
            ut_write_inline(out, ref, unsigned(strlen(ref)));
        } else if (b < 0x20 && b != '\t' && b != '\n' && b != '\r') {
            // What was written before the control character stays in out; the false result tells
            // the caller that the output is incomplete.
            err_raise(XML_ERR_CONTROL_CHARACTER);
            return false;
        } else {
            ut_write_inline(out, &b, 1);
        }
    }
    return !out->Failed();
}

namespace {

// column_mode: ':' allowed after the first character and a leading "xml"
// left as it is (the names FOR XML writes).
std::string encode_name(const uint8_t *p, size_t n, bool column_mode) {
    std::string out;
    // Only the first character is encoded on this account: "XMLdata" becomes "_x0058_MLdata".
    const bool xml_prefix =
        !column_mode && n >= 3 && (p[0] | 0x20) == 'x' && (p[1] | 0x20) == 'm' && (p[2] | 0x20) == 'l';
    size_t at = 0;
    while (at < n) {
        size_t len;
        const int32_t c = utf8_at(p + at, n - at, &len);
        // The allowed set depends on the place: "1a" becomes "_x0031_a", while "a1" is copied as
        // it is.
        const bool first = at == 0;
        if (c < 0) {
            // utf8_at has set len to 1, so a stray FF becomes "_x00FF_" and decoding resumes at
            // the very next byte.
            append_escape(&out, p[at]);
        } else if ((c == ':' && (first || !column_mode)) || (first && xml_prefix) ||
                   (c == '_' && at + 1 < n && p[at + 1] == 'x') || !(first ? name_start(c) : name_char(c))) {
            // Encoding '_' before 'x' applies in both modes: the literal text "_x0041_" becomes
            // "_x005F_x0041_" and cannot be confused with an encoded 'A'.
            append_escape(&out, uint32_t(c));
        } else {
            out.append(reinterpret_cast<const char *>(p + at), len);
        }
        at += len;
    }
    return out;
}

}  // namespace

std::string xml_encode_name(const uint8_t *p, size_t n, bool /*from_expression*/) { return encode_name(p, n, false); }

// The limit applies to the text before encoding, so the result may be much longer. A null text
// counts as empty and gives an empty copy.
char *xml_encode_name_text(const void *heap_owner, const char *text, bool from_expression) {
    const size_t n = text != nullptr ? strlen(text) : 0;
    // Counts the bytes that are not UTF-8 trail bytes (binary 10xxxxxx), so a two-byte letter
    // counts once.
    size_t characters = 0;
    for (size_t i = 0; i < n; ++i)
        if ((uint8_t(text[i]) & 0xC0) != 0x80) ++characters;
    if (characters > XML_NAME_MAX) {
        err_raise1(XML_ERR_NAME_TOO_LONG, text);
        return nullptr;
    }
    const std::string name = xml_encode_name(reinterpret_cast<const uint8_t *>(text), n, from_expression);
    auto *copy = static_cast<char *>(heap_new(heap_owner, HEAP_TAG_MISC, name.size() + 1));
    memcpy(copy, name.c_str(), name.size() + 1);
    return copy;
}

std::string xml_encode_column_name(const uint8_t *p, size_t n) { return encode_name(p, n, true); }

bool xml_is_wellformed(const uint8_t *p, size_t n) { return Checker(p, n).Content(); }

void xml_install_builtin_services() {
    // The address is handed on for later use, so the object is static and outlives this call.
    static XmlTextService service;
    blt_set_xml_service(&service);
    xml_install_for_xml();
}
