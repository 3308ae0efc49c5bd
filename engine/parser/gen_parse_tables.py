#!/usr/bin/env python3
"""The parse-table generator: a grammar source in bison's notation becomes the
driver's nine packed tables and the reduction-action dispatch.

Two steps, both run from CMake at build time:

  gen_parse_tables.py bison-input GRAMMAR KEYWORDS OUT.y [--trace]
      Writes bison's input: the token declarations (every token with the
      driver's number: start tokens, operators, identifier and literal classes
      and the 518 keywords of KEYWORDS), the grammar's own declarations, the
      rules without their actions, and the generated rules of
      `nonreserved_keyword` (one per non-reserved keyword). With --trace each
      rule's action reports the rule's number instead (pa_trace_reduction),
      so that bison's own C parser of the same grammar can be compared with
      the driver.

  gen_parse_tables.py tables GRAMMAR KEYWORDS BISON.xml PREFIX OUT_DIR
      Reads the LALR(1) automaton bison wrote (--xml) and writes
      OUT_DIR/PREFIX_tables_gen.h (the nine tables and their counts),
      OUT_DIR/PREFIX_actions_gen.inc (one `case` per rule with an action)
      and OUT_DIR/PREFIX_rules_gen.h (the rules' right-hand sides, for tools
      and tests).

The grammar source is bison's notation with these conventions:
  - no token declarations (they are generated); %left, %right, %nonassoc,
    %start and %expect lines in the head are passed on;
  - an action is one block at the end of an alternative, C++ code in which
    $$ is the rule's value and $N the N-th right-hand value (pa_Value
    slots); `context` is the parser context;
  - FLAG(word); as the first statement of an action sets the rule's SQL
    flagger word (default 0xff: allowed at every level);
  - a rule without an action passes up the value of its first right-hand
    symbol (0 for an empty rule); one of length 1 with the default flagger
    word becomes a unit reduction that calls no action.

What the tables hold (the driver's decoding, engine/parser/lalr_drive.cpp):
terminals are the token numbers 0..773, nonterminals 774 on (in the order of
the grammar, bison's $accept excluded), rules are bison's numbers (rule 0 is
bison's start rule, never reduced, left side 0). Action entries: 0 error,
257 accept, other values below the state count shift, 0x8000|r reduce,
0xC000|r unit reduction. A state's default action is the reduction with the
most look-aheads, or, in a state that shifts non-reserved keywords as names,
a shift to the one state that reduces a keyword into `nonreserved_keyword`
(the driver takes it only for a non-reserved keyword). State 257 is never the
target of a shift (the number means accept)."""
import re
import sys
import xml.etree.ElementTree as ET

TERMINALS = 774
NONTERMINAL_FIRST = 774
NONRESERVED_FIRST, NONRESERVED_LAST = 256, 548
ACCEPT = 257
FLAG_DEFAULT = 0xFF

# Tokens below the keywords: (name, number, alias string or None).
FIXED_TOKENS = [
    ("END_OF_TEXT", 0, None),
    ("START_STATEMENT", 1, None),
    ("START_CHECK_CONSTRAINT", 2, None),
    ("START_SEARCH_CONDITION", 3, None),
    ("START_EXPRESSION", 4, None),
    ("START_PROCEDURE_STATEMENT", 5, None),
    ("START_DIALECT2_STATEMENT", 6, None),
    ("START_QUALIFIED_NAME", 7, None),
    ("EQ", 127, '"="'),
    ("NE", 128, '"<>"'),
    ("GT", 129, '">"'),
    ("LT", 130, '"<"'),
    ("LE", 131, '"<="'),
    ("GE", 132, '">="'),
    ("STAR_EQ", 133, '"*="'),
    ("EQ_STAR", 134, '"=*"'),
    ("EQ_EQ", 135, '"=="'),
    ("MEMBER", 136, '">>"'),
    ("IDENTIFIER", 139, None),
    ("EMPTY_QUOTED_IDENTIFIER", 140, None),
    ("AT_IDENTIFIER", 141, None),
    ("LABEL", 142, None),
    ("HASH_IDENTIFIER", 143, None),
    ("DECIMAL_LITERAL", 144, None),
    ("FLOAT_LITERAL", 145, None),
    ("STRING_LITERAL", 146, None),
    ("BRACE_STRING_LITERAL", 147, None),
    ("PARAMETER_MARKER", 148, None),
    ("HOST_VARIABLE", 149, None),
    ("INTEGER_LITERAL", 150, None),
    ("HEX_INTEGER_LITERAL", 151, None),
    ("BINARY_LITERAL", 152, None),
    ("TOKEN_153", 153, None),
    ("IGNORE_NULLS", 154, None),
    ("CONCAT", 155, '"||"'),
    ("TOKEN_156", 156, None),
]


def fail(message):
    sys.stderr.write("gen_parse_tables: %s\n" % message)
    sys.exit(1)


# ---- the token set --------------------------------------------------------

def read_keywords(path):
    """[(NAME, number)] of the 518 keywords (tokens 256..773)."""
    out = []
    for line in open(path, encoding="utf-8"):
        words = line.split()
        if len(words) == 2 and words[0].isdigit():
            out.append((words[1].upper(), int(words[0])))
    numbers = sorted(n for _, n in out)
    if numbers != list(range(256, 774)):
        fail("%s: the keywords must be tokens 256..773, one each" % path)
    return out


def token_declarations(keywords):
    lines = []
    for name, number, alias in FIXED_TOKENS:
        lines.append("%%token %s %d%s" % (name, number, " " + alias if alias else ""))
    for name, number in keywords:
        lines.append("%%token %s %d" % (name, number))
    return "\n".join(lines) + "\n"


# ---- reading the grammar source -------------------------------------------

class Alternative:
    def __init__(self, lhs, symbols, prec, action, action_line, flag, line):
        self.lhs = lhs
        self.symbols = symbols
        self.prec = prec
        self.action = action
        self.action_line = action_line
        self.flag = flag
        self.line = line


class Grammar:
    def __init__(self):
        self.head = []          # declaration lines passed on to bison
        self.rules = []         # Alternatives in the order written
        self.nonterminals = []  # in the order first defined


def skip_space_and_comments(text, i, line):
    n = len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif c in " \t\r\f":
            i += 1
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            if j < 0:
                fail("unterminated comment at line %d" % line)
            line += text.count("\n", i, j)
            i = j + 2
        elif text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        else:
            break
    return i, line


def read_block(text, i, line):
    """A balanced {...} block of C++ starting at text[i] == '{'."""
    depth, j, n = 0, i, len(text)
    while j < n:
        c = text[j]
        if c in "\"'":
            k = j + 1
            while k < n and text[k] != c:
                k += 2 if text[k] == "\\" else 1
            j = k + 1
            continue
        if text.startswith("//", j):
            k = text.find("\n", j)
            j = n if k < 0 else k
            continue
        if text.startswith("/*", j):
            k = text.find("*/", j + 2)
            j = n if k < 0 else k + 2
            continue
        if c == "{":
            depth += 1
        elif c == "}":
            depth -= 1
            if depth == 0:
                return text[i + 1:j], j + 1, line + text.count("\n", i, j + 1)
        j += 1
    fail("unterminated action at line %d" % line)


SYMBOL = re.compile(r"[A-Za-z_][A-Za-z0-9_]*|'(?:\\.|[^'\\])'|\"[^\"]*\"")
FLAG_CALL = re.compile(r"^\s*FLAG\(\s*(0[xX][0-9A-Fa-f]+|\d+)\s*\)\s*;")


def read_grammar(path):
    text = open(path, encoding="utf-8").read()
    parts = re.split(r"^%%[ \t]*$\n?", text, maxsplit=2, flags=re.M)
    if len(parts) < 2:
        fail("%s: no %%%% line" % path)
    g = Grammar()
    head, body = parts[0], parts[1]
    for raw in head.splitlines():
        s = raw.strip()
        if s.startswith("%"):
            if s.startswith("%token"):
                fail("%s: tokens are generated, not declared" % path)
            g.head.append(s)
    line = head.count("\n") + 2  # the body begins on the line after %%
    i, n = 0, len(body)
    while True:
        i, line = skip_space_and_comments(body, i, line)
        if i >= n:
            break
        m = SYMBOL.match(body, i)
        if not m or not m.group(0)[0].isalpha() and m.group(0)[0] != "_":
            fail("%s:%d: a rule's left side expected" % (path, line))
        lhs = m.group(0)
        i, line = skip_space_and_comments(body, m.end(), line)
        if i >= n or body[i] != ":":
            fail("%s:%d: ':' expected after %s" % (path, line, lhs))
        i += 1
        # A second definition of a name would be merged into the first by
        # bison without a word, joining rules whose values differ in kind.
        if lhs in g.nonterminals:
            fail("%s:%d: %s is defined a second time" % (path, line, lhs))
        g.nonterminals.append(lhs)
        symbols, prec, action, action_line, start = [], None, None, 0, line
        while True:
            i, line = skip_space_and_comments(body, i, line)
            if i >= n:
                fail("%s:%d: rule of %s not ended with ';'" % (path, line, lhs))
            c = body[i]
            if c in "|;":
                flag = FLAG_DEFAULT
                if action is not None:
                    fm = FLAG_CALL.match(action)
                    if fm:
                        flag = int(fm.group(1), 0)
                        action = action[fm.end():]
                    if action.strip() == "":
                        action = None
                g.rules.append(Alternative(lhs, symbols, prec, action, action_line, flag, start))
                i += 1
                if c == ";":
                    break
                symbols, prec, action, action_line, start = [], None, None, 0, line
                continue
            if action is not None:
                fail("%s:%d: an action must end its alternative (use a marker rule)" % (path, line))
            if c == "{":
                action_line = line
                action, i, line = read_block(body, i, line)
                continue
            if body.startswith("%empty", i):
                i += len("%empty")
                continue
            if body.startswith("%prec", i):
                i, line = skip_space_and_comments(body, i + len("%prec"), line)
                m = SYMBOL.match(body, i)
                if not m:
                    fail("%s:%d: symbol expected after %%prec" % (path, line))
                prec = m.group(0)
                i = m.end()
                continue
            m = SYMBOL.match(body, i)
            if not m:
                fail("%s:%d: unexpected %r" % (path, line, body[i:i + 10]))
            symbols.append(m.group(0))
            i = m.end()
    if any(r.lhs == "nonreserved_keyword" for r in g.rules):
        fail("%s: the rules of nonreserved_keyword are generated" % path)
    return g


def with_keyword_rules(g, keywords):
    """The grammar's rules followed by nonreserved_keyword: K for each
    non-reserved keyword, when the grammar uses the nonterminal."""
    rules = list(g.rules)
    used = any("nonreserved_keyword" in r.symbols for r in rules)
    if used:
        for name, number in keywords:
            if NONRESERVED_FIRST <= number <= NONRESERVED_LAST:
                rules.append(Alternative("nonreserved_keyword", [name], None, None, 0, FLAG_DEFAULT, 0))
    return rules, used


# ---- bison's input --------------------------------------------------------

def write_bison_input(grammar_path, keywords_path, out_path, trace):
    g = read_grammar(grammar_path)
    keywords = read_keywords(keywords_path)
    rules, _ = with_keyword_rules(g, keywords)
    out = ["/* Generated by gen_parse_tables.py from %s; do not edit. */" % grammar_path.split("/")[-1]]
    if trace:
        out += ["%code {", "void pa_trace_reduction(int rule);", "int yylex(void);",
                "void yyerror(const char *message);", "}", "%define api.token.prefix {TOK_}"]
    out.append("%define lr.default-reduction accepting" if not trace else "")
    out.append(token_declarations(keywords))
    out += g.head
    if not any(h.startswith("%expect ") for h in g.head):
        out.append("%expect 0")
    out.append("%%")
    by_lhs = {}
    order = []
    for r in rules:
        if r.lhs not in by_lhs:
            by_lhs[r.lhs] = []
            order.append(r.lhs)
        by_lhs[r.lhs].append(r)
    number = 1  # bison numbers the rules in the order written, after its start rule
    for lhs in order:
        alts = []
        for r in by_lhs[lhs]:
            body = " ".join(r.symbols) if r.symbols else "%empty"
            if r.prec:
                body += " %prec " + r.prec
            if trace:
                body += " { pa_trace_reduction(%d); }" % number
            alts.append(body)
            number += 1
        out.append("%s\n    : %s\n    ;" % (lhs, "\n    | ".join(alts)))
    # Bison numbers the rules grouped by left side only when written so: the
    # rules above are grouped, and the tables step numbers them the same way.
    out.append("%%")
    open(out_path, "w", encoding="utf-8").write("\n".join(out) + "\n")


def grouped_rules(rules):
    by_lhs, order = {}, []
    for r in rules:
        if r.lhs not in by_lhs:
            by_lhs[r.lhs] = []
            order.append(r.lhs)
        by_lhs[r.lhs].append(r)
    return [r for lhs in order for r in by_lhs[lhs]]


# ---- the tables -----------------------------------------------------------

def first_fit(cells, entries, low_bound, start_hint):
    """The smallest base >= low_bound at which every (key, value) of entries
    lands on a free cell or on one that holds the same value."""
    if not entries:
        return max(low_bound, 0)
    lowest_key = min(k for k, _ in entries)
    base = max(low_bound, start_hint - lowest_key)
    while True:
        ok = True
        for k, v in entries:
            got = cells.get(base + k)
            if got is not None and got != v:
                ok = False
                break
        if ok:
            return base
        base += 1


def place_bits(pool, row):
    """Offset of the row in the byte pool, overlapping what is there."""
    at = pool.find(row)
    if at >= 0:
        return at
    for k in range(min(len(row), len(pool)) - 1, 0, -1):
        if pool[len(pool) - k:] == row[:k]:
            at = len(pool) - k
            pool.extend(row[k:])
            return at
    at = len(pool)
    pool.extend(row)
    return at


def c_array(ctype, name, values, per_line=16):
    lines = ["static const %s %s[%d] = {" % (ctype, name, len(values))]
    for i in range(0, len(values), per_line):
        lines.append("    " + ", ".join(str(v) for v in values[i:i + per_line]) + ",")
    lines.append("};")
    return "\n".join(lines)


def write_tables(grammar_path, keywords_path, xml_path, prefix, out_dir):
    g = read_grammar(grammar_path)
    keywords = read_keywords(keywords_path)
    rules, uses_keywords = with_keyword_rules(g, keywords)
    rules = grouped_rules(rules)
    root = ET.parse(xml_path).getroot()
    gram = root.find("grammar")

    term_number = {}
    for t in gram.find("terminals"):
        term_number[t.get("name")] = int(t.get("token-number"))
    nt_names = [nt.get("name") for nt in gram.find("nonterminals")]
    nt_names = [n for n in nt_names if n != "$accept"]
    nt_number = {name: NONTERMINAL_FIRST + i for i, name in enumerate(nt_names)}

    xml_rules = gram.find("rules")
    rule_count = len(xml_rules)
    if rule_count != len(rules) + 1:
        fail("bison made %d rules of %d" % (rule_count, len(rules) + 1))
    if rule_count >= 0x4000:
        fail("too many rules for the 14-bit rule field")
    rule_lhs = [0] * rule_count
    rule_length = [0] * rule_count
    rule_flags = [FLAG_DEFAULT] * rule_count
    unit = [False] * rule_count
    for xr in xml_rules:
        number = int(xr.get("number"))
        lhs = xr.find("lhs").text
        rhs = [s.text for s in xr.find("rhs") if s.tag == "symbol"]
        if number == 0:
            continue
        src = rules[number - 1]
        if src.lhs != lhs or len(src.symbols) != len(rhs):
            fail("rule %d of bison (%s) is not the source's (%s)" % (number, lhs, src.lhs))
        rule_lhs[number] = nt_number[lhs]
        rule_length[number] = len(rhs)
        rule_flags[number] = src.flag
        unit[number] = len(rhs) == 1 and src.action is None and src.flag == FLAG_DEFAULT

    # The automaton.
    states = root.find("automaton").findall("state")
    state_count = len(states)
    shifts, gotos, reduces, errors = [], [], [], []
    for st in states:
        acts = st.find("actions")
        sh, go, re_, er = {}, {}, {}, set()
        for tr in acts.find("transitions"):
            sym, target = tr.get("symbol"), int(tr.get("state"))
            if tr.get("type") == "shift":
                sh[term_number[sym]] = target
            else:
                go[nt_number[sym]] = target
        for e in acts.find("errors"):
            er.add(term_number[e.get("symbol")])
        for rd in acts.find("reductions"):
            if rd.get("enabled") != "true":
                continue
            sym, rule = rd.get("symbol"), rd.get("rule")
            if rule == "accept":
                continue
            if sym == "$default":
                fail("state %s reduces by default: bison's input must ask for explicit look-aheads"
                     % st.get("number"))
            re_[term_number[sym]] = int(rule)
        shifts.append(sh)
        gotos.append(go)
        reduces.append(re_)
        errors.append(er)

    # The states that only turn one keyword into nonreserved_keyword.
    keyword_state = {}
    canonical_keyword_state = None
    if uses_keywords:
        for s, st in enumerate(states):
            items = st.find("itemset").findall("item")
            if len(items) != 1 or shifts[s] or gotos[s]:
                continue
            rule = int(items[0].get("rule-number"))
            if rule > 0 and rules[rule - 1].lhs == "nonreserved_keyword" and int(items[0].get("dot")) == 1:
                keyword_state[s] = rule
        if keyword_state:
            canonical_keyword_state = min(keyword_state)

    # State numbers: 257 means accept, so no shift may lead there.
    shift_targets = set()
    for s in range(state_count):
        for t, target in shifts[s].items():
            if t == 0:
                continue
            if uses_keywords and target in keyword_state and NONRESERVED_FIRST <= t <= NONRESERVED_LAST:
                shift_targets.add(canonical_keyword_state)
            else:
                shift_targets.add(target)
    perm = list(range(state_count))
    if state_count > ACCEPT and ACCEPT in shift_targets:
        free = next((s for s in range(1, state_count) if s not in shift_targets), None)
        if free is None:
            fail("every state is the target of a shift")
        perm[ACCEPT], perm[free] = free, ACCEPT
    new = {old: i for i, old in enumerate(perm)}  # old state -> new number
    if state_count >= 0x8000:
        fail("too many states")

    def reduce_value(rule):
        return (0xC000 if unit[rule] else 0x8000) | rule

    rows, defaults, goto_rows = [], [], []
    for s_new in range(state_count):
        s = perm[s_new]
        row = {}
        default = 0
        keyword_shifts = uses_keywords and any(
            target in keyword_state and NONRESERVED_FIRST <= t <= NONRESERVED_LAST for t, target in shifts[s].items())
        for t, target in shifts[s].items():
            if t == 0:
                row[t] = ACCEPT
            elif keyword_shifts and target in keyword_state and NONRESERVED_FIRST <= t <= NONRESERVED_LAST:
                continue  # taken by the keyword default below
            else:
                row[t] = new[target]
        for t in errors[s]:
            row[t] = 0
        red = reduces[s]
        if s in keyword_state:
            default = reduce_value(keyword_state[canonical_keyword_state]) if s == canonical_keyword_state \
                else reduce_value(keyword_state[s])
            red = {}
        if keyword_shifts:
            default = new[canonical_keyword_state]
            for t, rule in red.items():
                row[t] = reduce_value(rule)
            # A keyword the state reduces on must not reach the default shift.
        elif red:
            counts = {}
            for rule in red.values():
                counts[rule] = counts.get(rule, 0) + 1
            best = max(sorted(counts), key=lambda r: counts[r])
            default = reduce_value(best)
            for t, rule in red.items():
                if rule != best:
                    row[t] = reduce_value(rule)
        else:
            for t, rule in red.items():
                row[t] = reduce_value(rule)
        rows.append(row)
        defaults.append(default)
        goto_rows.append({nt: new[target] for nt, target in gotos[s].items()})

    # Pack the action rows and the goto rows into one array.
    cells = {}
    action_base = [0] * state_count
    goto_offset = [0] * state_count
    pieces = [("a", s, sorted(rows[s].items())) for s in range(state_count)]
    pieces += [("g", s, sorted(goto_rows[s].items())) for s in range(state_count)]
    pieces.sort(key=lambda p: (-len(p[2]), p[0], p[1]))
    frontier = 0
    for kind, s, entries in pieces:
        if not entries:
            continue
        base = first_fit(cells, entries, 0, frontier)
        for k, v in entries:
            cells[base + k] = v
        while frontier in cells:
            frontier += 1
        if kind == "a":
            action_base[s] = base
        else:
            goto_offset[s] = base
    size = max(cells) + 1 if cells else 1
    if size > 0x10000 or max(action_base + goto_offset) > 0xFFFF:
        fail("the packed table does not fit 16-bit indexes")
    packed = [cells.get(i, 0) for i in range(size)]

    pool = bytearray()
    state_row = [0] * state_count
    for s in range(state_count):
        bits = bytearray(97)
        for t in rows[s]:
            bits[t >> 3] |= 1 << (t & 7)
        state_row[s] = place_bits(pool, bytes(bits))
    if len(pool) > 0xFFFF:
        fail("the token rows do not fit 16-bit offsets")

    up = prefix.upper()
    h = ["// Generated by gen_parse_tables.py from %s; do not edit." % grammar_path.split("/")[-1],
         "#pragma once", "", "#include <stdint.h>", "",
         "enum : int {",
         "    PA_%s_STATE_COUNT = %d," % (up, state_count),
         "    PA_%s_RULE_COUNT = %d," % (up, rule_count),
         "    PA_%s_PACKED_SIZE = %d," % (up, size),
         "    PA_%s_TOKEN_ROWS_SIZE = %d," % (up, len(pool)),
         "    PA_%s_NONTERMINAL_COUNT = %d," % (up, len(nt_names)),
         "};", "",
         "// The grammar's nonterminals by name.",
         "enum : int {"]
    for name in nt_names:
        h.append("    PA_%s_NT_%s = %d," % (up, name.upper(), nt_number[name]))
    h += ["};", "",
          c_array("uint16_t", "pa_%s_packed" % prefix, packed),
          c_array("uint16_t", "pa_%s_action_base" % prefix, action_base),
          c_array("uint16_t", "pa_%s_state_row" % prefix, state_row),
          c_array("uint8_t", "pa_%s_token_rows" % prefix, list(pool), 24),
          c_array("uint16_t", "pa_%s_default_action" % prefix, defaults),
          c_array("uint16_t", "pa_%s_goto_offset" % prefix, goto_offset),
          c_array("uint16_t", "pa_%s_rule_lhs" % prefix, rule_lhs),
          c_array("uint16_t", "pa_%s_rule_length" % prefix, rule_length),
          c_array("uint32_t", "pa_%s_rule_flags" % prefix, ["0x%x" % f for f in rule_flags], 12),
          ""]
    open("%s/%s_tables_gen.h" % (out_dir, prefix), "w", encoding="utf-8").write("\n".join(h) + "\n")

    # The rules' right-hand sides, for tools and tests (the driver needs
    # only the lengths).
    symbol_number = dict(term_number)
    symbol_number.update(nt_number)
    rhs_start, rhs = [0] * (rule_count + 1), []
    for xr in xml_rules:
        number = int(xr.get("number"))
        rhs_start[number] = len(rhs)
        if number > 0:
            rhs += [symbol_number[sym.text] for sym in xr.find("rhs") if sym.tag == "symbol"]
    rhs_start[rule_count] = len(rhs)
    rh = ["// Generated by gen_parse_tables.py from %s; do not edit." % grammar_path.split("/")[-1],
          "// The right-hand side of rule r: pa_%s_rule_rhs[pa_%s_rule_rhs_start[r] ..." % (prefix, prefix),
          "// pa_%s_rule_rhs_start[r + 1] - 1], terminals as token numbers, nonterminals 774 on." % prefix,
          "#pragma once", "", "#include <stdint.h>", "",
          c_array("uint16_t", "pa_%s_rule_rhs_start" % prefix, rhs_start),
          c_array("uint16_t", "pa_%s_rule_rhs" % prefix, rhs or [0]), ""]
    open("%s/%s_rules_gen.h" % (out_dir, prefix), "w", encoding="utf-8").write("\n".join(rh) + "\n")

    # The actions.
    a = ["// Generated by gen_parse_tables.py from %s; do not edit." % grammar_path.split("/")[-1],
         "// Included inside the switch on the rule number, with `context`, the",
         "// right-hand values `v` and the result `r` in scope."]
    src_path = grammar_path
    inc_path = "%s/%s_actions_gen.inc" % (out_dir, prefix)
    for number in range(1, rule_count):
        r = rules[number - 1]
        if r.action is None:
            continue
        code = r.action

        def dollar(m):
            if m.group(1) == "$":
                return "r"
            k = int(m.group(1))
            if k < 1 or k > len(r.symbols):
                fail("%s:%d: $%d is outside the rule" % (src_path, r.action_line, k))
            return "v[%d]" % (k - 1)

        code = re.sub(r"\$(\$|\d+)", dollar, code)
        if "@" in re.sub(r'"[^"]*"', "", code):
            fail("%s:%d: locations (@N) are not kept" % (src_path, r.action_line))
        a.append("case %d: {  // %s: %s" % (number, r.lhs, " ".join(r.symbols) or "%empty"))
        a.append('#line %d "%s"' % (r.action_line, src_path))
        a.append(code.strip("\n"))
        # Back to this file's own lines for what follows.
        written = sum(x.count("\n") + 1 for x in a)
        a.append('#line %d "%s"' % (written + 2, inc_path))
        a.append("} break;")
    open(inc_path, "w", encoding="utf-8").write("\n".join(a) + "\n")


def main(argv):
    if len(argv) >= 5 and argv[1] == "bison-input":
        write_bison_input(argv[2], argv[3], argv[4], "--trace" in argv[5:])
    elif len(argv) == 7 and argv[1] == "tables":
        write_tables(argv[2], argv[3], argv[4], argv[5], argv[6])
    else:
        fail("usage: bison-input GRAMMAR KEYWORDS OUT.y [--trace] | tables GRAMMAR KEYWORDS XML PREFIX OUT_DIR")


if __name__ == "__main__":
    main(sys.argv)
