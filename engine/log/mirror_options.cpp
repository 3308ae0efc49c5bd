// Parsing the mirroring and arbiter switches.
#include "engine/log/mirror_options.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "utils/config/cfg_params.h"
#include "utils/config/conn_resolve.h"

namespace {

// Turns the switch text of a mirrored database or an arbiter into an options record, and also
// compares authentication texts and prints the options. Both parsers send their text through
// read_pairs, which cuts it at semicolons outside brackets and then at the first equals sign; they
// then match each name without regard to case and hand the value to the reader for its kind.
// Parsing stops at the first refusal, with the reason in *error. Nothing is kept between calls,
// but a refused parse can leave the record partly filled, so it is meant for use only after true.
std::string trim(const std::string &s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// Splits at `separator` outside brackets; false when a bracket is not
// closed or closes nothing.
bool split_top(const std::string &text, char separator, std::vector<std::string> *out) {
    // The text "a=(b;c);d=e" split at ';' gives "a=(b;c)" and "d=e". Brackets stay in the item,
    // which is why callers pass values through unbracket afterwards.
    std::string cur;
    int depth = 0;
    for (char ch : text) {
        if (ch == '(' || ch == '{') ++depth;
        if (ch == ')' || ch == '}') {
            if (--depth < 0) return false;
        }
        if (ch == separator && depth == 0) {
            out->push_back(cur);
            cur.clear();
        } else {
            cur += ch;
        }
    }
    if (depth != 0) return false;
    // The last item has no separator behind it, so it is added here. An empty text therefore gives
    // one empty item, not none.
    out->push_back(cur);
    return true;
}

// Removes one pair of enclosing parentheses or braces.
std::string unbracket(const std::string &v) {
    // The size test comes first because front() and back() are undefined on an empty string. Only
    // one pair goes, so "((a))" becomes "(a)".
    if (v.size() >= 2 && ((v.front() == '(' && v.back() == ')') || (v.front() == '{' && v.back() == '}')))
        return trim(v.substr(1, v.size() - 2));
    return v;
}

bool starts_with_ci(const std::string &s, const char *prefix) {
    return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

// The connection parameters of a peer: they must name a server, and a link
// protocol, when given, is TCP/IP.
bool read_peer(const char *name, const std::string &value, MirrorPeerParams *out, std::string *error) {
    // Stored before parsing, since given() and the display work from this text.
    out->text = unbracket(value);
    cfg_params p;
    if (cfg_params_parse_connect(out->text.c_str(), &p) != 0) {
        *error = std::string(name) + ": the connection parameters cannot be read";
        // The parameters are freed on the failure path too, so each way out of this function
        // releases them once.
        cfg_params_free(&p);
        return false;
    }
    const char *eng = cfg_params_value(&p, CFG_ENG);
    const char *links = cfg_params_value(&p, CFG_LINKS);
    const char *enc = cfg_params_value(&p, CFG_ENC);
    const char *lto = cfg_params_value(&p, CFG_LTO);
    // Text that is no number reads as 0 in atoi, so it leaves the default of 120 seconds, as zero
    // and negative values do.
    if (lto && atoi(lto) > 0) out->reply_timeout_s = uint32_t(atoi(lto));
    // The values are copied into strings here, before the parameters are freed; the raw pointers
    // are not used after that.
    out->server = eng ? eng : "";
    out->links = links ? links : "";
    out->encryption = enc ? enc : "";
    cfg_params_free(&p);
    if (out->server.empty()) {
        *error = std::string(name) + ": the connection parameters name no server";
        return false;
    }
    if (!out->links.empty()) {
        // Only the start of the text is compared, so a protocol followed by its own options, such
        // as "tcpip{...}", passes. An empty text skips the check.
        std::string first = trim(out->links);
        const bool tcp = starts_with_ci(first, "TCPIP") || starts_with_ci(first, "TCP");
        if (!tcp) {
            *error = std::string(name) + ": the link protocol must be TCP/IP";
            return false;
        }
    }
    const std::string e = trim(out->encryption);
    // Encryption is turned off by these four words alone, in any case. An absent, empty or unknown
    // value leaves it on.
    out->encrypted = !(strcasecmp(e.c_str(), "none") == 0 || strcasecmp(e.c_str(), "no") == 0 ||
                       strcasecmp(e.c_str(), "off") == 0 || strcasecmp(e.c_str(), "n") == 0);
    return true;
}

bool read_unsigned(const std::string &v, uint32_t *out) {
    // An unsigned decimal number; trailing spaces allowed, nothing else.
    size_t i = 0;
    uint64_t n = 0;
    // The first character must be a digit, which refuses an empty value, a sign and a leading
    // space.
    if (v.empty() || !isdigit(static_cast<unsigned char>(v[0]))) return false;
    while (i < v.size() && isdigit(static_cast<unsigned char>(v[i]))) {
        // The sum is 64 bits wide and checked after each digit, so it cannot wrap: "4294967295" is
        // accepted, while "4294967296" fails at its last digit. *out is written only on success.
        n = n * 10 + uint64_t(v[i] - '0');
        if (n > UINT32_MAX) return false;
        ++i;
    }
    while (i < v.size() && v[i] == ' ') ++i;
    if (i != v.size()) return false;
    *out = uint32_t(n);
    return true;
}

// name=value pairs; names checked against a table of long and short names.
struct Pair {
    std::string name, value;
};

bool read_pairs(const char *text, std::vector<Pair> *out, std::string *error) {
    std::vector<std::string> items;
    // A null text counts as an empty one and gives no pairs; the parsers then refuse it for
    // lacking their required parameters.
    if (!split_top(text ? text : "", ';', &items)) {
        *error = "a bracket is not closed or closes nothing";
        return false;
    }
    for (const std::string &raw : items) {
        const std::string item = trim(raw);
        // Empty items are skipped, so doubled or trailing semicolons do no harm: "a=1;;b=2;" gives
        // two pairs.
        if (item.empty()) continue;
        // The first equals sign divides name from value, so "Partner=(ENG=x)" keeps "(ENG=x)"
        // whole as the value.
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            *error = "\"" + item.substr(0, 40) + "\" has no value";
            return false;
        }
        out->push_back({trim(item.substr(0, eq)), trim(item.substr(eq + 1))});
    }
    return true;
}

// A null alias means that the parameter has no short name.
bool is_name(const std::string &n, const char *full, const char *alias) {
    return strcasecmp(n.c_str(), full) == 0 || (alias && strcasecmp(n.c_str(), alias) == 0);
}

}  // namespace

// Leaves *out untouched when the word is in neither list. The text must not be null, as it goes
// straight to strcasecmp.
bool mirror_read_yes_no(const char *text, bool *out) {
    static const char *const yes[] = {"yes", "on", "1", "true"};
    static const char *const no[] = {"no", "off", "0", "false"};
    for (const char *y : yes)
        if (strcasecmp(text, y) == 0) return *out = true, true;
    for (const char *n : no)
        if (strcasecmp(text, n) == 0) return *out = false, true;
    return false;
}

bool mirror_auth_equal(const std::string &a, const std::string &b) {
    // The loop runs over the longer text, reading zero past the end of the shorter one.
    const size_t n = a.size() > b.size() ? a.size() : b.size();
    // Differing lengths are recorded up front, because the zero padding would otherwise make a
    // text equal to the same text with a zero byte appended.
    unsigned diff = a.size() == b.size() ? 0u : 1u;
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        // Differences are gathered instead of returned at once, so the running time does not show
        // where the first one lies.
        diff |= unsigned(x ^ y);
    }
    return diff == 0;
}

bool mirror_options_parse(const char *text, MirrorOptions *out, std::string *error) {
    *out = MirrorOptions();
    std::vector<Pair> pairs;
    if (!read_pairs(text, &pairs, error)) return false;
    std::vector<std::string> seen;
    bool have_auth = false;
    for (const Pair &p : pairs) {
        for (const std::string &s : seen)
            if (strcasecmp(s.c_str(), p.name.c_str()) == 0) {
                *error = p.name + " is given twice";
                return false;
            }
        // Recorded before the value is read; a later pair whose name differs only in case, such as
        // "mode" after "Mode", is refused as a repeat.
        seen.push_back(p.name);
        bool flag = false;
        if (is_name(p.name, "Authentication", "AUTH")) {
            out->authentication = unbracket(p.value);
            have_auth = true;
        } else if (is_name(p.name, "Partner", nullptr)) {
            if (!read_peer("Partner", p.value, &out->partner, error)) return false;
        } else if (is_name(p.name, "Arbiter", nullptr)) {
            if (!read_peer("Arbiter", p.value, &out->arbiter, error)) return false;
        } else if (is_name(p.name, "Mode", nullptr)) {
            // The accepted spellings are reduced to three fixed lower-case words, because
            // synchronous() and full_page() compare the stored mode exactly.
            const char *v = p.value.c_str();
            if (!strcasecmp(v, "sync") || !strcasecmp(v, "synchronous")) {
                out->mode = "sync";
            } else if (!strcasecmp(v, "async") || !strcasecmp(v, "asynchronous")) {
                out->mode = "async";
            } else if (!strcasecmp(v, "page") || !strcasecmp(v, "asyncfullpage")) {
                out->mode = "page";
            } else {
                *error = "Mode: \"" + p.value + "\" is not sync, async or page";
                return false;
            }
        } else if (is_name(p.name, "Force", nullptr) || is_name(p.name, "AutoFailOver", "AFO") ||
                   is_name(p.name, "Preferred", nullptr)) {
            // The three switches share one check, and the name is matched again below to choose
            // the field.
            if (!mirror_read_yes_no(p.value.c_str(), &flag)) {
                *error = p.name + ": \"" + p.value + "\" is not yes or no";
                return false;
            }
            if (is_name(p.name, "Force", nullptr)) out->force = flag;
            else if (is_name(p.name, "Preferred", nullptr)) out->preferred = flag;
            else out->auto_failover = flag;
        } else if (is_name(p.name, "LogFile", "Log")) {
            out->log_file = unbracket(p.value);
        } else if (is_name(p.name, "PageTimeout", nullptr)) {
            if (!read_unsigned(p.value, &out->page_timeout)) {
                *error = "PageTimeout: \"" + p.value + "\" is not an unsigned number of seconds";
                return false;
            }
        } else {
            *error = "\"" + p.name + "\" is no mirroring parameter";
            return false;
        }
    }
    // Tested after the loop since parameters may come in any order. "Authentication=()" is refused
    // as well, being empty once its brackets are gone.
    if (!have_auth || out->authentication.empty()) {
        *error = "mirroring needs an Authentication text";
        return false;
    }
    return true;
}

bool arbiter_options_parse(const char *text, ArbiterOptions *out, std::string *error) {
    *out = ArbiterOptions();
    std::vector<Pair> pairs;
    if (!read_pairs(text, &pairs, error)) return false;
    std::vector<std::string> auths, names;
    bool have_auth = false, have_names = false;
    for (const Pair &p : pairs) {
        if (is_name(p.name, "Authentication", "AUTH")) {
            // A second list is refused because split_top appends to the vector it is given, which
            // would mix both lists.
            if (have_auth || !split_top(unbracket(p.value), ',', &auths)) return *error = "Authentication", false;
            have_auth = true;
        } else if (is_name(p.name, "DatabaseName", "DBN")) {
            if (have_names || !split_top(unbracket(p.value), ',', &names)) return *error = "DatabaseName", false;
            have_names = true;
        } else if (is_name(p.name, "LogFile", "LOG")) {
            out->log_file = unbracket(p.value);
        } else {
            *error = "\"" + p.name + "\" is no arbiter parameter";
            return false;
        }
    }
    // The lists are paired by position, so their lengths must agree: "DBN=(a,b);AUTH=(x,y)" pairs
    // a with x and b with y.
    if (!have_auth || !have_names || auths.size() != names.size()) {
        *error = "the arbiter needs as many Authentication texts as DatabaseName entries";
        return false;
    }
    std::vector<ArbiterDatabase> databases;
    for (size_t i = 0; i < names.size(); ++i) {
        ArbiterDatabase d{trim(names[i]), trim(auths[i])};
        // Catches gaps in a list, such as "a,,b", whose middle entry is empty after trimming.
        if (d.database.empty() || d.authentication.empty()) {
            *error = "an arbitrated database needs a name and an Authentication text";
            return false;
        }
        databases.push_back(d);
    }
    // Swapped in only when every entry has passed, so the database list stays empty after a
    // refusal.
    out->databases.swap(databases);
    return true;
}

std::string mirror_options_display(const MirrorOptions &o) {
    std::string s = "Authentication=****";
    // The parentheses removed by unbracket are put back, keeping the semicolons within the peer's
    // parameters apart from those between switches.
    if (o.partner.given()) s += ";Partner=(" + o.partner.text + ")";
    if (o.arbiter.given()) s += ";Arbiter=(" + o.arbiter.text + ")";
    s += ";Mode=" + o.mode;
    s += std::string(";Force=") + (o.force ? "yes" : "no");
    if (!o.log_file.empty()) s += ";LogFile=" + o.log_file;
    s += ";PageTimeout=" + std::to_string(o.page_timeout);
    s += std::string(";AutoFailOver=") + (o.auto_failover ? "yes" : "no");
    s += std::string(";Preferred=") + (o.preferred ? "yes" : "no");
    return s;
}
