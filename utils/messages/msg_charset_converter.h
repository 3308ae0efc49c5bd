// The catalog's converter over the character-set converter holder: message
// texts go from the files' character set to the catalog's output set. No
// set on either side, or the same set, copies texts unchanged.
#pragma once
#include "utils/messages/msg_catalog.h"

class CSConverter;

class MsgCharsetConverter : public MsgConverter {
public:
    explicit MsgCharsetConverter(CharsetContext *context);
    ~MsgCharsetConverter() override;
    void select(const CharsetDef *from, const CharsetDef *to) override;
    bool is_identity() const override;
    size_t convert(const char *in, size_t n, char *out, size_t out_size) override;

private:
    CSConverter *holder_;
    bool identity_ = true;
};

// The character set a message file's label names, or none.
const CharsetDef *msg_label_charset(const char *name);
