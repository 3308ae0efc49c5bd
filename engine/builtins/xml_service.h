// What the XML built-ins use of XML processing, behind an interface the
// XML layer installs at engine start (xml_install_builtin_services): the
// escaping of character data, XML name encoding and the well-formedness
// test. Without one installed the built-ins that need it answer NULL.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

class a_string;
class UTBufferedIStream;
class UTBufferedOStream;

class IXmlTextService {
public:
    virtual ~IXmlTextService() = default;
    // Character data: false (with SQLCODE -911 raised) at a control byte,
    // the output ending there.
    virtual bool EscapeText(UTBufferedIStream *in, UTBufferedOStream *out) = 0;
    // The text as an XML name; from_expression when the name was taken
    // from an expression rather than written as an alias.
    virtual std::string EncodeName(const uint8_t *p, size_t n, bool from_expression) = 0;
    // The same for a name of at most XML_NAME_MAX characters, as a new copy
    // in the heap of heap_owner; a longer one raises SQLCODE -250 with the
    // name and answers none.
    virtual char *EncodeNameText(const void *heap_owner, const char *text, bool from_expression) = 0;
    // True when the text parses as well-formed XML content.
    virtual bool IsWellFormed(const uint8_t *p, size_t n) = 0;
    // The text of the FOR XML builder the handle names (a new temporary
    // string on the heap of heap_anchor), the builder released; none when
    // the handle names no builder of this connection.
    virtual a_string *TakeForXmlText(uint64_t handle, const void *heap_anchor, void *connection) { return nullptr; }
};

void blt_set_xml_service(IXmlTextService *service);
IXmlTextService *blt_xml_service();
