// Fixed byte tables of stored formats, generated from fixed_tables.txt, and the
// built-in message texts generated from the message catalog. The tables only
// keep stored texts from being read by eye; they protect no secret.
#pragma once

extern const unsigned char cfg_hidden_file_state[256];    // scrambler start state
extern const unsigned char cfg_hidden_file_integrity[4];  // first word after unscrambling
extern const unsigned char cfg_hidden_file_signature[4];  // first word of a hidden file
extern const unsigned char cfg_password_mixing[14];       // EncryptedPassword unmixing

struct cfg_builtin_message {
    unsigned id;  // 0 ends the table
    const char *text;
};
extern const cfg_builtin_message cfg_builtin_messages[];
