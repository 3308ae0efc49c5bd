// Message text conversion through the converter holder. Selecting with a
// missing set leaves an identity converter, so texts are never lost when a
// file carries no label.
#include "utils/messages/msg_charset_converter.h"

#include "utils/locale/charset_context.h"
#include "utils/locale/charset_tables.h"
#include "utils/locale/converters.h"

MsgCharsetConverter::MsgCharsetConverter(CharsetContext *context) : holder_(new CSConverter) {
    holder_->Init(context ? context : &cs_context(), nullptr, nullptr);
}

MsgCharsetConverter::~MsgCharsetConverter() {
    holder_->Close();
    delete holder_;
}

void MsgCharsetConverter::select(const CharsetDef *from, const CharsetDef *to) {
    identity_ = !from || !to || from == to;
    if (holder_->Select(to, from) != 1)
        identity_ = true;  // no converter for the pair: deliver as stored
    else if (CharsetConverterBase *c = holder_->converter())
        identity_ = identity_ || c->IsIdentity();
}

bool MsgCharsetConverter::is_identity() const { return identity_; }

size_t MsgCharsetConverter::convert(const char *in, size_t n, char *out, size_t out_size) {
    size_t len = 0;
    holder_->ConvertBuffer(reinterpret_cast<uint8_t *>(out), out_size, &len, reinterpret_cast<const uint8_t *>(in), n);
    return len;
}

const CharsetDef *msg_label_charset(const char *name) {
    return name && *name ? cs_find_charset(name, kSchemeAny) : nullptr;
}
