// TDS option commands: SET texts, inquiries, and the token handler.
#include "engine/protocol/tds/tds_options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/ddl/options.h"
#include "engine/protocol/tds/tds_pres.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"

namespace {

// These numbers go to two places: the trace lines and the refusals that the two functions below
// return, which ReadOptionCommand hands to ReportError. MSG_OPTION_COMMAND is also the base for
// the command names in the trace.
enum : uint32_t {
    MSG_OPTION_COMMAND = 6569,
    MSG_NOTHING = 6568,
    MSG_NO_ARGUMENT = 6580,
    MSG_UNSUPPORTED = 6549,
    MSG_COMMAND = 6550,
    MSG_EMPTY_SET = 6551,
    MSG_ISOLATION = 6552,
    MSG_VALUE = 6553,
};

const char *const kDateOrders[6] = {"MDY", "DMY", "YMD", "YDM", "MYD", "DYM"};

// A dotted name as quoted identifiers: the quotes of each part doubled.
std::string quoted_name(const uint8_t *bytes, uint32_t n) {
    // For example dbo.my"t becomes "dbo"."my""t", so a quote inside a part cannot end the
    // identifier early.
    std::string out = "\"";
    for (uint32_t i = 0; i < n; ++i) {
        char c = char(bytes[i]);
        if (c == '.') {
            out += "\".\"";
        } else if (c == '"') {
            out += "\"\"";
        } else if (c == '\0') {
            // A zero byte ends the name; the closing quote below is still added.
            break;
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// Takes a decimal number with optional trailing blanks. Any other character after the digits makes
// it fail, and *out is then left as it was.
bool parse_number(const char *text, long *out) {
    if (text == nullptr || *text == '\0') return false;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    while (end && (*end == ' ')) ++end;
    if (end == nullptr || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace

const TdsOptionRow *tds_option_row(uint32_t option) {
    return option < TDS_OPTION_ROWS ? &kTdsOptionRows[option] : nullptr;
}

uint32_t tds_option_set_text(uint32_t command, uint32_t option, const uint8_t *argument, uint32_t length,
                             bool int4_high_first, std::string *out) {
    const TdsOptionRow *row = tds_option_row(option);
    // The refusals come in a fixed order: unknown option, then wrong command, then missing
    // argument. *out is written on success alone.
    if (row == nullptr || row->kind == 0) return MSG_UNSUPPORTED;
    if (command != TDS_OPTION_SET && command != TDS_OPTION_DEFAULT) return MSG_COMMAND;
    // The cases below read argument[0] without a check of their own, so an empty set must be
    // refused here. Kind 7 is exempt because quoted_name takes any length, zero included.
    if (command == TDS_OPTION_SET && length == 0 && row->kind != 7) return MSG_EMPTY_SET;
    std::string s = "SET ";
    s += row->set_name;
    s += ' ';
    // For a table option the name stands between the option and its value, in a set and in a reset
    // alike.
    if (row->kind == 7) {
        s += quoted_name(argument, length);
        s += ' ';
    } else if (row->kind == 6 && command == TDS_OPTION_SET) {
        // The level is the whole value (a reset takes the default level).
        uint32_t a = argument[0];
        // Levels 1 and 3 pass through; any other byte becomes 0.
        s += a == 1 ? '1' : a == 3 ? '3' : '0';
        *out = s;
        return 0;
    }
    if (command == TDS_OPTION_DEFAULT) {
        // A reset takes its value from the row. The argument plays no part, except for the table
        // name already added for kind 7.
        s += row->default_text;
        *out = s;
        return 0;
    }
    switch (row->kind) {
    case 7:
        // The option number itself carries the value here: 29 turns the option on, any other kind
        // 7 row turns it off.
        s += option == 29 ? "ON" : "OFF";
        break;
    case 1:
        s.append(reinterpret_cast<const char *>(argument), length);
        break;
    case 2:
        s += argument[0] != 0 ? "ON" : "OFF";
        break;
    case 3: {
        uint32_t v = 0;
        // Exactly four bytes are used, even when more came. Low byte first, 0A 00 00 00 is read
        // from argument[3] down to argument[0] and gives 10.
        if (length >= 4) {
            for (int i = 0; i < 4; ++i) {
                uint32_t b = int4_high_first ? argument[i] : argument[3 - i];
                v = (v << 8) | b;
            }
        } else {
            // Shorter integers follow the same byte order: 01 02 is 258 high byte first and 513
            // low byte first.
            for (uint32_t i = 0; i < length; ++i) v = (v << 8) | argument[int4_high_first ? i : length - 1 - i];
        }
        char n[16];
        snprintf(n, sizeof n, "%u", unsigned(v));
        s += n;
        break;
    }
    case 4:
        // Moves the client's day number on by one, wrapping at the end: 1 becomes 2, 6 becomes 7
        // and 7 becomes 1. The inquiry below undoes this, so the two must change together.
        s += char('0' + (argument[0] % 7) + 1);
        break;
    case 5: {
        uint32_t a = argument[0];
        // The client's value counts from 1, the table from 0: 1 is MDY and 6 is DYM. The range
        // check keeps the index inside the table.
        s += a >= 1 && a <= 6 ? kDateOrders[a - 1] : "   ";
        break;
    }
    default:
        break;
    }
    *out = s;
    return 0;
}

uint32_t tds_option_inquiry(uint32_t option, const char *current, uint32_t *number, std::string *text) {
    const TdsOptionRow *row = tds_option_row(option);
    if (row == nullptr || row->kind == 0) return MSG_UNSUPPORTED;
    // A missing or empty current text falls back to the row's default, which then goes through the
    // same parsing as a live value.
    const char *value = current != nullptr && *current ? current : row->default_text;
    long n = 0;
    switch (row->kind) {
    case 1:
    case 7:
        *text = value;
        return 0;
    case 2:
        *number = strcasecmp(value, "ON") == 0 ? 1 : 0;
        return 0;
    case 3:
        // A count that is negative or not a number is refused with 6553 as well.
        if (!parse_number(value, &n) || n < 0) return MSG_VALUE;
        *number = uint32_t(n);
        return 0;
    case 4:
        // The reverse of the shift in tds_option_set_text: 1 becomes 7, 2 becomes 1 and 7 becomes
        // 6.
        if (!parse_number(value, &n) || n < 1 || n > 7) return MSG_VALUE;
        *number = n == 1 ? 7 : uint32_t(n - 1);
        return 0;
    case 5:
        // Compares without regard to case and answers the position counted from 1, the number a
        // set command would send.
        for (uint32_t i = 0; i < 6; ++i)
            if (strcasecmp(value, kDateOrders[i]) == 0) {
                *number = i + 1;
                return 0;
            }
        return MSG_VALUE;
    case 6:
        // Level 2 is reported as 1; 0, 1 and 3 go out unchanged.
        if (!parse_number(value, &n) || n < 0 || n > 3) return MSG_ISOLATION;
        *number = n == 2 ? 1 : uint32_t(n);
        return 0;
    default:
        return MSG_UNSUPPORTED;
    }
}

void TDSPres::ReadOptionCommand(uint32_t) {
    // While the bound is on, reads are held to this token. It is lifted before the overrun check,
    // so the early return does not leave it set.
    stream_.BoundToToken(true);
    uint32_t command = stream_.ReadInt(1);
    uint32_t option = stream_.ReadInt(1);
    uint32_t length = 0;
    const uint8_t *bytes = stream_.ReadShortString(length);
    std::string argument(reinterpret_cast<const char *>(bytes ? bytes : reinterpret_cast<const uint8_t *>("")), length);
    stream_.BoundToToken(false);
    // Nothing is reported here: TokenLoop returns on the same flag and Dispatch then calls
    // Overrun.
    if (stream_.overrun()) return;
    const TdsOptionRow *row = tds_option_row(option);
    // Traced before the option is checked, so refused commands show up too.
    if (trace_.on()) {
        trace_.LineStart();
        trace_.PutMessage(MSG_OPTION_COMMAND);
        trace_.PutChar(' ');
        // Commands 1 to 4 have their names in the messages right after the base: 1 is 6570 and 4
        // is 6573.
        trace_.PutMessage(command >= 1 && command <= 4 ? 6569 + command : MSG_NOTHING);
        trace_.PutChar(' ');
        if (row != nullptr && row->set_name != nullptr)
            trace_.PutText(row->set_name);
        else
            trace_.PutMessage(MSG_NOTHING);
        if (argument.empty()) {
            trace_.PutChar(' ');
            trace_.PutMessage(MSG_NO_ARGUMENT);
        } else {
            trace_.PutText(": ");
            trace_.PutEscaped(reinterpret_cast<const uint8_t *>(argument.data()), argument.size());
        }
        trace_.LineEnd();
    }
    char number[16];
    snprintf(number, sizeof number, "%u", unsigned(option));
    if (row == nullptr || row->kind == 0) {
        // No request is queued on a refusal. TokenLoop sees the empty queue and adds an internal
        // request, which ends the reply.
        ReportError(3, MSG_UNSUPPORTED, number);
        return;
    }
    if (command == TDS_OPTION_INQUIRE) {
        // The current value: the engine option the row names, the
        // connection's text-size or row-count limit, else the row's default.
        char current[64] = "";
        Connection *c = conn_current();
        if (c != nullptr && (option == TDS_OPTION_TEXTSIZE || option == TDS_OPTION_ROWCOUNT)) {
            uint32_t limit = option == TDS_OPTION_ROWCOUNT ? c->row_count_limit : c->text_size_limit;
            // A text limit of zero is reported as the longest value length, not as 0.
            if (option == TDS_OPTION_TEXTSIZE && limit == 0) limit = uint32_t(MaxValueLength(0));
            snprintf(current, sizeof current, "%u", unsigned(limit));
        } else if (row->engine_option != nullptr && c != nullptr) {
            // The row names its engine option by text while OptionTextByRow takes an index, so the
            // index is searched for. Without a match current stays empty and the default is
            // answered.
            for (uint32_t r = 0; r < OPT_BUILTIN_ROWS; ++r) {
                const a_option_row *o = opt_row(r);
                if (o != nullptr && o->name != nullptr && strcasecmp(o->name, row->engine_option) == 0) {
                    const char *name = nullptr;
                    c->OptionTextByRow(r, current, sizeof current, &name);
                    break;
                }
            }
        }
        uint32_t value = 0;
        std::string text;
        uint32_t refused = tds_option_inquiry(option, current, &value, &text);
        if (refused != 0) {
            ReportError(3, refused, number);
            return;
        }
        // The argument length travels in one byte, so a text is cut to 255 bytes. Numbers use the
        // width given in the row.
        uint32_t n =
            row->kind == 1 || row->kind == 7 ? uint32_t(text.size() < 255 ? text.size() : 255) : row->argument_length;
        // The three extra bytes are the command, the option and the length: a text of 10 bytes
        // makes a token of 13.
        stream_.PutToken(TDS_TOKEN_OPTIONCMD, n + 3);
        uint8_t head[3] = {TDS_OPTION_INFO, uint8_t(option), uint8_t(n)};
        stream_.PutBytes(head, 3);
        if (row->kind == 1 || row->kind == 7)
            stream_.PutBytes(reinterpret_cast<const uint8_t *>(text.data()), n);
        else if (n == 1)
            stream_.PutBytes(reinterpret_cast<const uint8_t *>(&value), 1);
        else if (n > 0)
            stream_.PutInt(value, n);
        // The answer is already in the stream. This request without a payload stops TokenLoop and
        // gives the engine something to finish, which brings the DONE.
        Queue(TDS_KIND_OPTION, PRES_REQUEST_NOTHING);
        return;
    }
    std::string text;
    uint32_t refused =
        tds_option_set_text(command, option, reinterpret_cast<const uint8_t *>(argument.data()),
                            uint32_t(argument.size()), (format_flags_ & TDS_FMT_INT4_HIGH_FIRST) != 0, &text);
    if (refused != 0) {
        ReportError(3, refused, refused == 6550 ? (command == 4 ? "4" : number) : number);
        return;
    }
    if (trace_.on()) {
        trace_.LineStart();
        trace_.PutMessage(MSG_OPTION_COMMAND);
        trace_.PutText(": '");
        trace_.PutEscaped(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        trace_.PutChar('\'');
        trace_.LineEnd();
    }
    // Queued with the same code, 31, as a language text, so the engine fetches the SET statement
    // through ReadTextInto.
    Queue(TDS_KIND_OPTION, 31, text.data(), text.size(), true);
}
