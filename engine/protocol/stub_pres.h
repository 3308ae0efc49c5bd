// The shared base of the real presentations: the client's CHAR and NCHAR
// character sets, its language, the eight converters between the client's
// and the database's sets, and two message catalogs (client texts, database
// texts). Converter index = 4 x (to the client) + 2 x (database side NCHAR)
// + (client side NCHAR): 0 database CHAR from client CHAR (text received),
// 4 client CHAR from database CHAR (names, messages, text sent), 3 database
// NCHAR from client NCHAR, 7 client NCHAR from database NCHAR.
// Used by one task at a time; the catalogs lock themselves.
#pragma once

#include "engine/protocol/pres.h"

class CSConverter;

enum : int { PRES_CONV_TO_DB_CHAR = 0, PRES_CONV_TO_CLIENT_CHAR = 4, PRES_CONV_NCHAR_TO_DB = 3,
             PRES_CONV_NCHAR_TO_CLIENT = 7 };

class StubPres : public IStubPres {
public:
    StubPres();
    ~StubPres() override;
    StubPres(const StubPres &) = delete;
    StubPres &operator=(const StubPres &) = delete;

    int ReadTwoTexts(PresItem &first, PresItem &second) override;
    const CharsetDef *CharSet() override { return client_char_; }
    const CharsetDef *NcharCharSet() override { return client_nchar_; }
    int32_t Language() override { return language_; }
    msg_catalog *Messages() override { return client_messages_; }
    msg_catalog *DatabaseMessages() override { return database_messages_; }
    void SetCharSet(const CharsetDef *charset) override;
    void SetNcharCharSet(const CharsetDef *charset) override;
    void AttachDatabase(Database *database) override;
    void SetLanguage(int32_t language) override;
    ConnectionConverterSet *Converters() override { return converters_; }

    bool NcharChosen() const { return nchar_explicit_ != 0; }
    // The holder i of the converter set, or null before one exists.
    CSConverter *Converter(int index);
    // Whether holder i exists, is valid, and is not an identity.
    bool Converts(int index);

protected:
    // Converts with holder index into out (room bytes); the length written,
    // -1 when the holder is an identity or missing, -2 when the conversion
    // failed (status above 4).
    int32_t ConvertWith(int index, const uint8_t *in, uint32_t n, uint8_t *out, uint32_t room);

private:
    void RefreshCatalogs(Database *database);
    void ApplySets(Database *database);

    const CharsetDef *client_char_;
    const CharsetDef *client_nchar_;
    int32_t language_;
    msg_catalog *client_messages_;
    msg_catalog *database_messages_;
    uint8_t nchar_explicit_;
    ConnectionConverterSet *converters_;
};
