// The TCP/IP link's parameter tables, their parse and checks.
#include "engine/net/strm_sock_params.h"

#include <strings.h>

#include <new>

#include "engine/net/ip_address.h"
#include "engine/net/strm_hooks.h"

namespace {

// Builds the link's two parameter tables and turns a parameter text into a checked record. The
// parse copies one constant table into a new record, lets the option-list parser fill in that
// copy, and then applies the checks of the listening or the connecting side. The functions at the
// end read a finished record and map its text values to small mode numbers, a time-out or a file
// name; they accept a null record and then answer as if nothing had been given.
constexpr option_row row(const char *name, const char *alias, uint8_t type) {
    return option_row{name, alias, {0}, 0, type};
}

// The order is the STRM_SP_ numbering, since rows are reached by index; moving a row here without
// its constant makes readers take another parameter's value. The nameless last row marks the end.
const option_row kServerTable[STRM_SP_COUNT + 1] = {
    row("Host", "IP", OPT_TEXT_LIST),
    row("Broadcast", "BCAST", OPT_TEXT_LIST),
    row("Timeout", "TO", OPT_I32),
    row("DoBroadcast", "DoBroad", OPT_BOOL),
    row("ServerPort", "Port", OPT_U16_LIST),
    row("MyIP", "Me", OPT_TEXT_LIST),
    row("ReceiveBufferSize", "RcvBufSz", OPT_SIZE),
    row("SendBufferSize", "SndBufSz", OPT_SIZE),
    row("TDS", "TDS", OPT_BOOL),
    row("BroadcastListener", "BListener", OPT_BOOL),
    row("LocalOnly", "LO", OPT_BOOL),
    row("LDAP", "LDAP", OPT_TEXT),
    row("ipv6", "v6", OPT_TEXT),
    row(nullptr, nullptr, 0),
};

// Rows 8 to 10 differ from the server table: index 8 is TDS there and LocalOnly here. A record
// must therefore be read with the constants of the table it was copied from.
const option_row kClientTable[STRM_CP_COUNT + 1] = {
    row("Host", "IP", OPT_TEXT_LIST),
    row("Broadcast", "BCAST", OPT_TEXT_LIST),
    row("Timeout", "TO", OPT_I32),
    row("DoBroadcast", "DoBroad", OPT_TEXT),
    row("ServerPort", "Port", OPT_U16_LIST),
    row("MyIP", "Me", OPT_TEXT_LIST),
    row("ReceiveBufferSize", "RcvBufSz", OPT_SIZE),
    row("SendBufferSize", "SndBufSz", OPT_SIZE),
    row("LocalOnly", "LO", OPT_BOOL),
    row("ClientPort", "CPort", OPT_U16_LIST),
    row("VerifyServerName", "Verify", OPT_BOOL),
    row("LDAP", "LDAP", OPT_TEXT),
    row("ipv6", "v6", OPT_TEXT),
    row(nullptr, nullptr, 0),
};

void say(c_strm_msg_sink *sink, int32_t level, const char *text) {
    if (sink) sink->text(level, text);
}

// Parses a copy of a table; after an error reports it (the link's message,
// then the option-list error) and frees the record.
int parse_table(const char *text, bool client, c_strm_msg_sink *sink, int32_t level, strm_sock_params **out) {
    *out = nullptr;
    auto *p = new (std::nothrow) strm_sock_params;
    if (!p) {
        if (sink) sink->message(level, 6408u);
        return 4;
    }
    const option_row *table = client ? kClientTable : kServerTable;
    // Both tables have 13 rows and an end row, so one bound serves either; the <= copies index 13,
    // the end row, as well.
    for (int i = 0; i <= STRM_SP_COUNT; ++i) p->rows[i] = table[i];
    p->client = client;
    int code = option_list_parse(text, p->rows);
    if (code) {
        if (sink) sink->message(level, STRM_MSG_LINK_PARAMS, client ? "TCPIP" : "TCP/IP");
        char buffer[256];
        // The message is built from the record's own rows, so it has to come before the free.
        option_list_message(code, buffer, sizeof buffer, nullptr, p->rows);
        say(sink, level, buffer);
        strm_sock_params_free(p);
        return 4;
    }
    *out = p;
    return 0;
}

// Shared by both sides, as MyIP is row 5 in each table. An absent MyIP has a count of 0 and
// passes; in a list, the first bad value is reported and ends the check.
bool my_ip_values_valid(const strm_sock_params *p, c_strm_msg_sink *sink, int32_t level) {
    for (uint32_t i = 0; i < p->rows[STRM_SP_MY_IP].count; ++i) {
        const char *v = p->texts(STRM_SP_MY_IP)[i];
        if (!strcasecmp(v, "none") || ip_text_is_numeric(v, 1)) continue;
        if (sink) sink->message(level, STRM_MSG_BAD_OPTION, "MyIP");
        return false;
    }
    return true;
}

// Both tables keep LDAP and ipv6 in the same rows.
static_assert(int(STRM_SP_LDAP) == int(STRM_CP_LDAP) && int(STRM_SP_IPV6) == int(STRM_CP_IPV6));

}  // namespace

void strm_sock_params_free(strm_sock_params *params) {
    if (!params) return;
    // The values hang off the rows inside the record, so they are released before the record
    // itself.
    option_values_free(params->rows);
    delete params;
}

int strm_parse_server_params(const char *text, c_strm_msg_sink *sink, int32_t level, strm_sock_params **out) {
    if (parse_table(text, false, sink, level, out)) return 4;
    strm_sock_params *p = *out;
    if (!my_ip_values_valid(p, sink, level)) return 4;
    // Every port in the list is looked at: 2638 alone passes, 2638 followed by 0 fails on the
    // second.
    for (uint32_t i = 0; i < p->rows[STRM_SP_SERVER_PORT].count; ++i)
        if (p->ports(STRM_SP_SERVER_PORT)[i] == 0) {
            if (sink) sink->message(level, STRM_MSG_BAD_OPTION, "ServerPort");
            return 4;
        }
    return 0;
}

int strm_parse_client_params(const char *text, c_strm_msg_sink *sink, int32_t verbose_id, strm_sock_params **out) {
    if (parse_table(text, true, sink, verbose_id, out)) return 4;
    if (!my_ip_values_valid(*out, sink, verbose_id)) {
        strm_sock_params_free(*out);
        *out = nullptr;
        return 4;
    }
    return 0;
}

int strm_parse_client_params_checked(const char *text, c_strm_msg_sink *sink, int32_t verbose_id,
                                     strm_sock_params **out) {
    if (strm_parse_client_params(text, sink, verbose_id, out)) return 4;
    const char *mode = (*out)->text(STRM_CP_DO_BROADCAST);
    if (!mode) return 0;
    static const char *const kWords[] = {"ALL", "YES", "NONE", "NO", "DIRECT"};
    for (const char *w : kWords)
        if (!strcasecmp(mode, w)) return 0;
    // Reported directly and again as the option-list error of the row, as
    // every parameter error of the link reads.
    if (sink) sink->message(verbose_id, STRM_MSG_BAD_OPTION, "DoBroadcast");
    char buffer[256];
    // The code joins the kind of error with the row index, here 3, from which the text finds the
    // parameter's name in the rows.
    option_list_message(int(OPT_ERR_VALUE) | int(STRM_CP_DO_BROADCAST), buffer, sizeof buffer, nullptr, (*out)->rows);
    say(sink, verbose_id, buffer);
    strm_sock_params_free(*out);
    *out = nullptr;
    return 4;
}

int strm_ipv6_mode(const strm_sock_params *params) {
    if (!params) return 0;
    const option_row &r = params->rows[STRM_SP_IPV6];
    // The off words are tried before "only"; the count test below keeps an absent row's pointer
    // from being read as text.
    if (cfg_option_is_off(&r)) return 1;
    if (r.count && !strcasecmp(static_cast<const char *>(r.value.pointer), "only")) return 2;
    return 0;
}

// The 5 stands in only for an absent row or record; a given 0 is returned as 0.
uint32_t strm_client_timeout(const strm_sock_params *params, c_strm_msg_sink *sink, int32_t verbose_id) {
    if (!params || !params->given(STRM_CP_TIMEOUT)) return 5;
    uint32_t seconds = params->number(STRM_CP_TIMEOUT);
    if (sink) sink->message_debug(verbose_id, STRM_MSG_CLIENT_TIMEOUT, int(seconds));
    return seconds;
}

// "NO" gives 1 like "DIRECT", and only "NONE" gives 2; "ALL" and "YES" fall through to 0, the same
// as no value.
int strm_client_broadcast_mode(const strm_sock_params *params) {
    const char *mode = params ? params->text(STRM_CP_DO_BROADCAST) : nullptr;
    if (!mode) return 0;
    if (!strcasecmp(mode, "NONE")) return 2;
    if (!strcasecmp(mode, "DIRECT") || !strcasecmp(mode, "NO")) return 1;
    return 0;
}

// LDAP=on yields null, while LDAP=ldap.cfg yields "ldap.cfg". The text belongs to the record and
// is gone after strm_sock_params_free.
const char *strm_ldap_config_text(const strm_sock_params *params) {
    if (!params) return nullptr;
    const option_row &r = params->rows[STRM_SP_LDAP];
    if (!r.count || cfg_option_is_on(&r) || cfg_option_is_off(&r)) return nullptr;
    return static_cast<const char *>(r.value.pointer);
}
