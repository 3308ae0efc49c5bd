// Where crypto error texts come from: any source that maps message ids to
// texts. CatalogMessageSource reads them from an engine message catalog;
// crypto code only formats.
// Placeholders are numbered: %1!d! (signed number), %2!s! (text), %1!u!,
// %1!x!; "%%" is a percent sign. Output is cut to the buffer and always
// ends with a NUL.
#pragma once
#include <cstddef>
#include <cstdint>

class CryptoMessageSource {
public:
    // The text of message id, or null when the id is unknown.
    virtual const char *message_text(int id) const = 0;
    virtual ~CryptoMessageSource() = default;
};

struct msg_catalog;

// Texts from a message catalog (not owned). A text is valid until the same
// thread asks for the next one.
class CatalogMessageSource : public CryptoMessageSource {
public:
    explicit CatalogMessageSource(msg_catalog *catalog) : catalog_(catalog) {}
    const char *message_text(int id) const override;

private:
    msg_catalog *catalog_;
};

struct CryptoMessageArg {
    const char *text;  // used by !s!
    long number;       // used by !d!, !u!, !x!
};

// Formats message id with args (1-based in the text) into buf. An unknown
// id gives "message <id>" so that nothing is silently lost.
void crypto_format_message(const CryptoMessageSource *src, int id, const CryptoMessageArg *args, int nargs, char *buf,
                           size_t size);
