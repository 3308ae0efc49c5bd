// The callbacks of the XML built-ins: xml_encode (character data escaped),
// xml_quotename (the text as an XML name; empty raises SQLCODE -888),
// xml_wellformed (bit), xmlgen (a template's {$name} placeholders filled
// from name/value pairs, "{{" for a brace), forxml_sep (always NULL) and
// forxml2xml (the FOR XML aggregate's handle traded for its builder's text,
// through the XML layer's service; empty when the handle names no builder
// of the call's connection). The factories are in xml_factories.h.
#pragma once

class dfm_CallFrame;

enum : int {
    XML_ERR_EMPTY_NAME = 246,       // SQLCODE -888
    XML_ERR_BAD_TEMPLATE = 229,     // SQLCODE -905
    XML_ERR_NO_SUCH_NAME = 228,     // SQLCODE -906
    XML_ERR_NAME_NEEDED = 227,      // SQLCODE -907
    XML_ERR_NAME_TOO_LONG = 567,    // SQLCODE -250
};
// The longest name, in characters, an XML name may be encoded from.
enum : unsigned { XML_NAME_MAX = 128 };

int fcn_xml_encode(dfm_CallFrame *frame);
int fcn_xml_quotename(dfm_CallFrame *frame);
int fcn_xml_wellformed(dfm_CallFrame *frame);
int fcn_xmlgen(dfm_CallFrame *frame);
int fcn_forxml_sep(dfm_CallFrame *frame);
int fcn_forxml2xml(dfm_CallFrame *frame);
