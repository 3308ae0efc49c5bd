#!/usr/bin/env python3
"""Turns dfe_kinds.txt (the expression node kinds with their parent kinds)
into the per-kind code, chosen by the name of the output file:

  dfe_kinds_gen.h       engine/expr: the kind numbers DFE_KIND_<name>, the
                        class declarations, the parent, class-name, heap-tag
                        and is-a tables
  dfe_visitors_gen.h    engine/build: the visitor families dfe_Visitor,
                        dfe_VisitorBase and dfe_VisitorNR, one group of
                        operations per kind
  dfe_policies_gen.h    engine/build: dfe_VisitorPolicy and the adapters
                        dfe_FullVisitor, dfe_ChainedVisitorPolicy and
                        dfe_RegionVisitor
  dfe_visitors_gen.cpp  engine/build: the bodies of both; every default
                        operation forwards to the same operation of the
                        parent kind

Usage: gen_dfe_kinds.py dfe_kinds.txt OUTPUT"""
import os
import sys


def read_kinds(src):
    kinds = []
    for number, raw in enumerate(open(src, encoding="utf-8"), 1):
        words = raw.split()
        if not words or words[0].startswith("#"):
            continue
        where = "%s:%d" % (src, number)
        if len(words) != 4 or not words[0].isdigit() or not words[2].isdigit():
            sys.exit("%s: kind NAME PARENT TAG" % where)
        tag = 0 if words[3] == "-" else int(words[3])
        kinds.append((int(words[0]), words[1], int(words[2]), tag))
    if [k[0] for k in kinds] != list(range(1, len(kinds) + 1)):
        sys.exit("%s: kinds must run 1, 2, 3, ... in order" % src)
    names = [k[1] for k in kinds]
    if len(set(names)) != len(names):
        sys.exit("%s: a name twice" % src)
    count = len(kinds)
    if kinds[0][2] != 0:
        sys.exit("%s: kind 1 is the root (parent 0)" % src)
    for kind, name, parent, tag in kinds[1:]:
        if parent < 1 or parent > count or parent == kind:
            sys.exit("%s: kind %d has no valid parent" % (src, kind))
        seen, k = set(), kind
        while k != 1:  # every chain ends at the root, without a cycle
            if k in seen:
                sys.exit("%s: the parents of kind %d form a cycle" % (src, kind))
            seen.add(k)
            k = kinds[k - 1][2]
        if tag > 65535:
            sys.exit("%s: tag of kind %d out of range" % (src, kind))
    return kinds


def ancestors(kinds, kind):
    out = []
    while kind:
        out.append(kind)
        kind = kinds[kind - 1][2]
    return out


def kinds_header(kinds):
    count = len(kinds)
    words = (count + 1 + 31) // 32
    o = ["// Generated from engine/expr/dfe_kinds.txt by gen_dfe_kinds.py: do not edit.", "#pragma once", "",
         "#include <stdint.h>", "", "enum : int {"]
    o += ["    DFE_KIND_%s = %d," % (name, kind) for kind, name, _, _ in kinds]
    o += ["    DFE_KIND_COUNT = %d," % count, "};", "", "enum : int { DFE_KIND_SET_WORDS = %d };" % words, ""]
    o += ["class dfe_%s;" % name for _, name, _, _ in kinds]
    o += ["", "// Indexed by kind (entry 0 stands for no kind).",
          "inline constexpr uint8_t dfe_kind_parents[DFE_KIND_COUNT + 1] = {"]
    row = [0] + [k[2] for k in kinds]
    for i in range(0, len(row), 16):
        o.append("    " + " ".join("%d," % v for v in row[i:i + 16]))
    o += ["};", "inline constexpr uint16_t dfe_kind_heap_tags[DFE_KIND_COUNT + 1] = {"]
    row = [0] + [k[3] for k in kinds]
    for i in range(0, len(row), 12):
        o.append("    " + " ".join("%d," % v for v in row[i:i + 12]))
    o += ["};", "inline constexpr const char *dfe_kind_class_names[DFE_KIND_COUNT + 1] = {", "    \"\","]
    o += ["    \"dfe_%s\"," % name for _, name, _, _ in kinds]
    o += ["};", "// Bit j of kind k's set: kind j is k or one of its parent kinds.",
          "inline constexpr uint32_t dfe_kind_is_a_sets[DFE_KIND_COUNT + 1][DFE_KIND_SET_WORDS] = {",
          "    {%s}," % ", ".join(["0"] * words)]
    for kind, _, _, _ in kinds:
        bits = [0] * words
        for a in ancestors(kinds, kind):
            bits[a >> 5] |= 1 << (a & 31)
        o.append("    {%s}," % ", ".join("0x%08Xu" % b for b in bits))
    o += ["};", ""]
    return o


def name_of(kinds, kind):
    return kinds[kind - 1][1]


def visitors_header(kinds):
    root = kinds[0][1]
    o = ["// Generated from engine/expr/dfe_kinds.txt by gen_dfe_kinds.py: do not edit.",
         "// Included by engine/build/dfe_visitor.h only.", "#pragma once", "",
         "#include \"engine/expr/dfe_kinds_gen.h\"", "",
         "// One visit per kind, in kind order, all pure. No virtual destructor:",
         "// visitors of this family are plain objects on the stack of their pass.",
         "class dfe_Visitor {", "public:"]
    o += ["    virtual int Visit%s(dfe_Base *node) = 0;" % name for _, name, _, _ in kinds]
    o += ["", "protected:", "    ~dfe_Visitor() = default;", "};", "",
          "// Every visit forwards to the visit of its parent kind; the visit of",
          "// dfe_Base answers 0 (do not descend).",
          "class dfe_VisitorBase : public dfe_Visitor {", "public:"]
    o += ["    int Visit%s(dfe_Base *node) override;" % name for _, name, _, _ in kinds]
    o += ["", "protected:", "    ~dfe_VisitorBase() = default;", "};", ""]

    def three(overriding):
        # The Enter, Between and Leave declarations of every kind: virtual
        # (those of the root pure), or overriding.
        lines = []
        for kind, name, _, _ in kinds:
            if overriding:
                head, tail = "    int ", " override;"
            else:
                head, tail = "    virtual int ", " = 0;" if kind == 1 else ";"
            lines.append("%sEnter%s(dfe_Base *node, dfe_Base *parent)%s" % (head, name, tail))
            lines.append("%sBetween%s(dfe_Base *node, dfe_Base *same, int index)%s" % (head, name, tail))
            lines.append("%sLeave%s(dfe_Base *node, dfe_Base *parent)%s" % (head, name, tail))
        return lines

    o += ["// Enter, Between and Leave per kind, driven by dfe_walk_full; those of",
          "// dfe_Base are pure, every other forwards to its parent kind.",
          "class dfe_VisitorNR {", "public:", "    virtual ~dfe_VisitorNR() = default;"]
    o += three(False)
    o += ["};", ""]
    return o, three


def policies_header(kinds):
    _, three = visitors_header(kinds)
    o = ["// Generated from engine/expr/dfe_kinds.txt by gen_dfe_kinds.py: do not edit.",
         "// Included by engine/build/dfe_policy.h only.", "#pragma once", "",
         "#include \"engine/build/dfe_visitors_gen.h\"", "",
         "class dfm_Region;", "",
         "// The callbacks of dfe_VisitorNR as a strategy with a start hook;",
         "// reached only through dfe_FullVisitor.", "class dfe_VisitorPolicy {", "public:",
          "    virtual ~dfe_VisitorPolicy() = default;", "    virtual void Start() {}"]
    o += three(False)
    o += ["};", "",
          "// Hands every callback to its policy; Walk starts the policy and walks",
          "// the tree.", "class dfe_FullVisitor : public dfe_VisitorNR {", "public:",
          "    explicit dfe_FullVisitor(dfe_VisitorPolicy *p) : policy(p) {}"]
    o += three(True)
    o += ["    virtual void Walk(dfe_Base *root);", "", "    dfe_VisitorPolicy *policy;", "};", "",
          "// Runs two policies as one: Enter goes to the second only after the",
          "// first accepted, and accepts when both did.",
          "class dfe_ChainedVisitorPolicy : public dfe_VisitorPolicy {", "public:",
          "    dfe_ChainedVisitorPolicy(dfe_VisitorPolicy *a, dfe_VisitorPolicy *b) : first(a), second(b) {}",
          "    void Start() override;"]
    o += three(True)
    o += ["", "    dfe_VisitorPolicy *first;", "    dfe_VisitorPolicy *second;", "};", "",
          "// A full visitor confined to the nodes a region holds: a node outside",
          "// gets Enter and (when accepted) Leave at once, and its subtree is not",
          "// walked.", "class dfe_RegionVisitor : public dfe_FullVisitor {", "public:",
          "    dfe_RegionVisitor(dfe_VisitorPolicy *p, const dfm_Region *r) : dfe_FullVisitor(p), region(r) {}"]
    o += ["    int Enter%s(dfe_Base *node, dfe_Base *parent) override;" % name for _, name, _, _ in kinds]
    o += ["", "    const dfm_Region *region;", "};", ""]
    return o


def visitors_source(kinds):
    o = ["// Generated from engine/expr/dfe_kinds.txt by gen_dfe_kinds.py: do not edit.",
         "#include \"engine/build/dfe_visitor.h\"", "", "#include \"engine/build/dfe_policy.h\"",
         "#include \"engine/machine/dfm_region.h\"", ""]
    for kind, name, parent, _ in kinds:
        body = "return 0;" if kind == 1 else "return Visit%s(node);" % name_of(kinds, parent)
        o.append("int dfe_VisitorBase::Visit%s(dfe_Base *node) { %s }" % (name, body))
    o.append("")
    for cls in ("dfe_VisitorNR", "dfe_VisitorPolicy"):
        for kind, name, parent, _ in kinds[1:]:
            p = name_of(kinds, parent)
            o.append("int %s::Enter%s(dfe_Base *node, dfe_Base *parent) { return Enter%s(node, parent); }" %
                     (cls, name, p))
            o.append("int %s::Between%s(dfe_Base *node, dfe_Base *same, int index) {" % (cls, name))
            o.append("    return Between%s(node, same, index);" % p)
            o.append("}")
            o.append("int %s::Leave%s(dfe_Base *node, dfe_Base *parent) { return Leave%s(node, parent); }" %
                     (cls, name, p))
        o.append("")
    for kind, name, _, _ in kinds:
        o.append("int dfe_FullVisitor::Enter%s(dfe_Base *node, dfe_Base *parent) {" % name)
        o.append("    return policy->Enter%s(node, parent);" % name)
        o.append("}")
        o.append("int dfe_FullVisitor::Between%s(dfe_Base *node, dfe_Base *same, int index) {" % name)
        o.append("    return policy->Between%s(node, same, index);" % name)
        o.append("}")
        o.append("int dfe_FullVisitor::Leave%s(dfe_Base *node, dfe_Base *parent) {" % name)
        o.append("    return policy->Leave%s(node, parent);" % name)
        o.append("}")
    o.append("")
    for kind, name, _, _ in kinds:
        o.append("int dfe_ChainedVisitorPolicy::Enter%s(dfe_Base *node, dfe_Base *parent) {" % name)
        o.append("    return first->Enter%s(node, parent) && second->Enter%s(node, parent) ? 1 : 0;" % (name, name))
        o.append("}")
        o.append("int dfe_ChainedVisitorPolicy::Between%s(dfe_Base *node, dfe_Base *same, int index) {" % name)
        o.append("    first->Between%s(node, same, index);" % name)
        o.append("    return second->Between%s(node, same, index);" % name)
        o.append("}")
        o.append("int dfe_ChainedVisitorPolicy::Leave%s(dfe_Base *node, dfe_Base *parent) {" % name)
        o.append("    first->Leave%s(node, parent);" % name)
        o.append("    return second->Leave%s(node, parent);" % name)
        o.append("}")
    o.append("")
    for kind, name, _, _ in kinds:
        o.append("int dfe_RegionVisitor::Enter%s(dfe_Base *node, dfe_Base *parent) {" % name)
        o.append("    if (region->InRegion(node)) return policy->Enter%s(node, parent);" % name)
        o.append("    if (policy->Enter%s(node, parent)) policy->Leave%s(node, parent);" % (name, name))
        o.append("    return 0;")
        o.append("}")
    o.append("")
    return o


def main(src, out):
    kinds = read_kinds(src)
    base = os.path.basename(out)
    if base == "dfe_kinds_gen.h":
        lines = kinds_header(kinds)
    elif base == "dfe_visitors_gen.h":
        lines = visitors_header(kinds)[0]
    elif base == "dfe_policies_gen.h":
        lines = policies_header(kinds)
    elif base == "dfe_visitors_gen.cpp":
        lines = visitors_source(kinds)
    else:
        sys.exit("unknown output %s" % base)
    with open(out, "w", encoding="utf-8") as fh:
        fh.write("\n".join(lines))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
