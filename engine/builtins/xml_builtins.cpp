// The XML built-ins' callbacks (see xml_builtins.h) over the XML layer's
// service (xml_service.h).
#include "engine/builtins/xml_builtins.h"

#include <stdint.h>

#include <atomic>
#include <string>

#include "engine/builtins/builtin_value_io.h"
#include "engine/builtins/xml_service.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/request/request_error.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/streams/ut_stream.h"

namespace {

// Callbacks that read their arguments from a call frame, leave the result there and return a
// status. Escaping, name encoding and well-formedness tests are done by a service held in one
// atomic pointer, which a callback loads once and then keeps for the whole call. Until a service
// is set, the callbacks that need it answer NULL, or the empty text for the FOR XML one; xmlgen
// works without it. Long output is written to a BltTempOutput, and it becomes the result only
// through Finish, so an early return discards what was written.
std::atomic<IXmlTextService *> g_xml{nullptr};

enum : uint32_t { PLACEHOLDER_NAME_MAX = 128, ESCAPE_GROWTH = 6, OUTPUT_ROOM_MAX = 32767 };

// The first allocation's size for an output of about n bytes times growth;
// a longer output continues on pages.
uint32_t output_room(uint64_t n, uint32_t growth) {
    const uint64_t room = n * growth;
    // The room stays within 1 to 32767: empty input asks for 1 byte, 100 bytes at growth 6 ask for
    // 600, and 10000 bytes would need 60000 and are cut to 32767.
    return room == 0 ? 1 : room > OUTPUT_ROOM_MAX ? uint32_t(OUTPUT_ROOM_MAX) : uint32_t(room);
}

}  // namespace

// Just the pointer is stored and nothing here deletes the service, so it must outlive the calls
// that may have loaded it.
void blt_set_xml_service(IXmlTextService *service) { g_xml.store(service); }
IXmlTextService *blt_xml_service() { return g_xml.load(); }

int fcn_xml_encode(dfm_CallFrame *frame) {
    a_string *s = blt_arg_string(frame, 0);
    IXmlTextService *xml = blt_xml_service();
    if (s == nullptr || xml == nullptr) return blt_result_null(frame);
    // Room for the text escaped throughout (a byte becomes at most six),
    // so a value that fits one allocation escaped never spills to pages.
    BltTempOutput out(frame, output_room(s->length, ESCAPE_GROWTH));
    if (!out.ok()) return blt_result_null(frame);
    DbStringReader in(s);
    if (!xml->EscapeText(in.get(), out.get())) return blt_result_null(frame);
    return out.Finish(frame);
}

int fcn_xml_quotename(dfm_CallFrame *frame) {
    std::string text;
    IXmlTextService *xml = blt_xml_service();
    if (!blt_arg_text(frame, 0, &text) || xml == nullptr) return blt_result_null(frame);
    const std::string name = xml->EncodeName(reinterpret_cast<const uint8_t *>(text.data()), text.size(), false);
    if (name.empty()) {
        err_raise1(XML_ERR_EMPTY_NAME, "The empty string is not a valid XML element name");
        return blt_result_null(frame);
    }
    return blt_result_bytes(frame, reinterpret_cast<const uint8_t *>(name.data()), uint32_t(name.size()));
}

int fcn_xml_wellformed(dfm_CallFrame *frame) {
    a_string *s = blt_arg_string(frame, 0);
    IXmlTextService *xml = blt_xml_service();
    if (s == nullptr || xml == nullptr) return blt_result_null(frame);
    std::string text(s->length, '\0');
    // A read may deliver fewer bytes than asked. Cutting the text to what arrived lets the length
    // test below answer 0 instead of judging a truncated text.
    text.resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&text[0]), s->length));
    const bool ok = text.size() == s->length &&
                    xml->IsWellFormed(reinterpret_cast<const uint8_t *>(text.data()), text.size());
    val_release(frame->result);
    val_set_data(frame->result, ok ? 1 : 0, 0, frame->result_domain.domain(), false);
    return 0;
}

// Argument 0 is the well-formedness bit, argument 1 the template, then names at 2, 4, ... each
// followed by its value. The template is copied byte by byte and values go straight to the output,
// so braces inside a value are not taken for placeholders. With the pair n and 5, "x={$n}" gives
// "x=5".
int fcn_xmlgen(dfm_CallFrame *frame) {
    const a_value &wellformed = *frame->GetArg(0);
    if (wellformed.null) return blt_result_null(frame);
    if (uint32_t(wellformed.word0) == 0) {
        err_clear();
        err_raise(XML_ERR_BAD_TEMPLATE);
        return blt_result_null(frame);
    }
    a_string *templ = blt_arg_string(frame, 1);
    if (templ == nullptr) return blt_result_null(frame);
    // Room for the template and each value once.
    uint64_t room = templ->length;
    // Values sit at 3, 5, 7 and so on. The sum is just an estimate: a NULL adds nothing, and a
    // value used twice is counted once.
    for (uint32_t i = 3; i < frame->ArgCount(); i += 2)
        if (a_string *v = blt_arg_string(frame, i)) room += v->length;
    BltTempOutput out(frame, output_room(room, 1));
    if (!out.ok()) return blt_result_null(frame);
    DbStringReader in(templ);
    uint8_t b;
    while (ut_read_inline(in.get(), &b, 1) == 1) {
        if (b != '{') {
            ut_write_inline(out.get(), &b, 1);
            continue;
        }
        // A template that ends right after a brace is as bad as one with another character there.
        if (ut_read_inline(in.get(), &b, 1) != 1 || (b != '{' && b != '$')) {
            err_raise(XML_ERR_BAD_TEMPLATE);
            return blt_result_null(frame);
        }
        if (b == '{') {
            ut_write_inline(out.get(), &b, 1);
            continue;
        }
        std::string name;
        bool closed = false;
        while (ut_read_inline(in.get(), &b, 1) == 1) {
            if (b == '}') {
                closed = true;
                break;
            }
            // The closing brace is tested first, so a name of exactly 128 bytes passes; a 129th
            // byte leaves closed false and the template is refused.
            if (name.size() == PLACEHOLDER_NAME_MAX) break;
            name += char(b);
        }
        if (!closed) {
            err_raise(XML_ERR_BAD_TEMPLATE);
            return blt_result_null(frame);
        }
        bool found = false;
        for (uint32_t i = 2; i < frame->ArgCount(); i += 2) {
            a_string *n = blt_arg_string(frame, i);
            if (n == nullptr || !n->equals_bytes(reinterpret_cast<const uint8_t *>(name.data()), uint32_t(name.size())))
                continue;
            found = true;
            // A known name whose value is NULL writes nothing, while an unknown name is an error.
            // The first matching name wins.
            a_string *v = i + 1 < frame->ArgCount() ? blt_arg_string(frame, i + 1) : nullptr;
            if (v != nullptr) dbstr_copy_to_ostream(out.get(), v, v->length);
            break;
        }
        if (!found) {
            err_raise1(XML_ERR_NO_SUCH_NAME, name.c_str());
            return blt_result_null(frame);
        }
    }
    return out.Finish(frame);
}

int fcn_forxml_sep(dfm_CallFrame *frame) { return blt_result_null(frame); }

// The FOR XML aggregate's handle traded for its builder's text; no builder
// (no row was added, or the handle names none) gives the empty text.
int fcn_forxml2xml(dfm_CallFrame *frame) {
    const a_value &h = *frame->GetArg(0);
    IXmlTextService *xml = blt_xml_service();
    // word1 holds the high half: word1 = 1 with word0 = 2 gives 4294967298. A NULL handle is read
    // as 0, which is not looked up.
    const uint64_t handle = h.null ? 0 : uint64_t(h.word1) << 32 | uint32_t(h.word0);
    a_string *text = xml != nullptr && handle != 0 ? xml->TakeForXmlText(handle, blt_heap(frame), blt_connection(frame))
                                                   : nullptr;
    if (text == nullptr) return blt_result_bytes(frame, nullptr, 0);
    val_set_string(frame->result, text, frame->result_domain.domain());
    frame->result.null = 0;
    return 0;
}
