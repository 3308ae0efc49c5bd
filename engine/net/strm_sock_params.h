// The parameter texts of the TCP/IP link: the listening side's table (the
// server's link arguments, e.g. "Port=2638;MyIP=127.0.0.1;LocalOnly=on") and
// the connecting side's table (an outgoing connection's link arguments).
// A parse fills a record that is a copy of one table; the record owns its
// values and is freed with `strm_sock_params_free`. Messages go to the
// port's message sink: a parse error is reported as the link's "invalid
// parameters" message followed by the option-list error, which names the
// parameter (or the start of the item) and never shows a value.
#pragma once
#include <stdint.h>

#include "utils/config/cs_list.h"

class c_strm_msg_sink;

// Rows of the listening side's table.
enum : int {
    STRM_SP_HOST = 0,
    STRM_SP_BROADCAST = 1,
    STRM_SP_TIMEOUT = 2,
    STRM_SP_DO_BROADCAST = 3,
    STRM_SP_SERVER_PORT = 4,
    STRM_SP_MY_IP = 5,
    STRM_SP_RECEIVE_BUFFER = 6,
    STRM_SP_SEND_BUFFER = 7,
    STRM_SP_TDS = 8,
    STRM_SP_BROADCAST_LISTENER = 9,
    STRM_SP_LOCAL_ONLY = 10,
    STRM_SP_LDAP = 11,
    STRM_SP_IPV6 = 12,
    STRM_SP_COUNT = 13,
};
// Rows of the connecting side's table (0-7 as above, except that
// DoBroadcast is a text there).
enum : int {
    STRM_CP_HOST = 0,
    STRM_CP_BROADCAST = 1,
    STRM_CP_TIMEOUT = 2,
    STRM_CP_DO_BROADCAST = 3,
    STRM_CP_SERVER_PORT = 4,
    STRM_CP_MY_IP = 5,
    STRM_CP_RECEIVE_BUFFER = 6,
    STRM_CP_SEND_BUFFER = 7,
    STRM_CP_LOCAL_ONLY = 8,
    STRM_CP_CLIENT_PORT = 9,
    STRM_CP_VERIFY_SERVER_NAME = 10,
    STRM_CP_LDAP = 11,
    STRM_CP_IPV6 = 12,
    STRM_CP_COUNT = 13,
};

// A parsed parameter text: the table's rows and the end row.
struct strm_sock_params {
    option_row rows[14];
    bool client;  // a copy of the connecting side's table
    const option_row &operator[](int i) const { return rows[i]; }
    bool given(int i) const { return rows[i].count != 0; }
    // Values of list rows (ServerPort, ClientPort; Host, Broadcast, MyIP).
    const uint16_t *ports(int i) const { return static_cast<const uint16_t *>(rows[i].value.pointer); }
    const char *const *texts(int i) const { return static_cast<const char *const *>(rows[i].value.pointer); }
    const char *text(int i) const { return given(i) ? static_cast<const char *>(rows[i].value.pointer) : nullptr; }
    uint32_t number(int i) const { return uint32_t(rows[i].value.word); }
};

// The default port of the link and the range searched when it is taken.
constexpr uint16_t STRM_TCPIP_DEFAULT_PORT = 2638;
constexpr uint16_t STRM_TCPIP_SEARCH_FIRST = 49152;
constexpr uint16_t STRM_TCPIP_SEARCH_LAST = 65534;

// Message ids of the parameter checks.
enum : uint32_t { STRM_MSG_LINK_PARAMS = 6385, STRM_MSG_CLIENT_TIMEOUT = 6323, STRM_MSG_BAD_OPTION = 8537 };

// The listening side: 0 with the record in *out; 4 after reporting. A parse
// error frees the record (*out none); a MyIP value that is neither a numeric
// address (with an optional port) nor "none", or a ServerPort of 0, leaves
// the record in *out for the caller to free. Messages go to `sink` at level
// `level` without the verbose test.
int strm_parse_server_params(const char *text, c_strm_msg_sink *sink, int32_t level, strm_sock_params **out);
// The connecting side: 0 with the record; 4 after reporting, the record
// freed and *out none. Only the MyIP check applies.
int strm_parse_client_params(const char *text, c_strm_msg_sink *sink, int32_t verbose_id, strm_sock_params **out);
// The connecting side as the port checks it: the above, then a DoBroadcast
// value other than ALL, YES, NONE, NO or DIRECT (any letter case) is
// reported with 8537 naming DoBroadcast, the record freed, 4.
int strm_parse_client_params_checked(const char *text, c_strm_msg_sink *sink, int32_t verbose_id,
                                     strm_sock_params **out);
void strm_sock_params_free(strm_sock_params *params);

// 0 both families (not given, or on), 1 IPv4 only (off), 2 IPv6 only
// ("only", any letter case), 0 for any other text.
int strm_ipv6_mode(const strm_sock_params *params);
// The connecting side's time-out in seconds: the given number or 5; when
// given, reported with 6323 to the sink if debug output is on for the
// verbose id.
uint32_t strm_client_timeout(const strm_sock_params *params, c_strm_msg_sink *sink, int32_t verbose_id);
// The connecting side's search: 2 "NONE", 1 "DIRECT" or "NO", 0 otherwise.
int strm_client_broadcast_mode(const strm_sock_params *params);
// The LDAP configuration file named by the LDAP row: its value when given
// and neither a true nor a false word, else none.
const char *strm_ldap_config_text(const strm_sock_params *params);
