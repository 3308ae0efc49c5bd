// The factories of the XML constructions: xmlelement, xmlforest,
// xmlattributes and xmlconcat build balanced trees of the NULL-tolerant
// two-argument concatenation (fcn_string, their descriptors' row 0) over
// varchar constants of markup and escaped values, with the result domain
// xml; xmlgen builds a dfe_XMLGen call over the template's well-formedness
// bit, the template and name/value pairs; forxml builds the FOR XML
// aggregate node. The named-argument pairing (xml_name_value_pairs) and
// the escaped form of a value (xml_escape_expr) serve them and the string
// built-in's factory.
#include <stdint.h>

#include <string>
#include <vector>

#include "engine/build/dfe_build_heap.h"
#include "engine/build/dfe_builder.h"
#include "engine/build/dfe_factory.h"
#include "engine/builtins/concat_factory.h"
#include "engine/builtins/xml_builtins.h"
#include "engine/builtins/xml_factories.h"
#include "engine/builtins/xml_service.h"
#include "engine/expr/dfe_aggregate.h"
#include "engine/expr/dfe_base.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_domain.h"
#include "engine/expr/dfe_meta.h"
#include "engine/expr/dfe_row.h"
#include "engine/expr/dfe_xmlgen.h"
#include "engine/expr/dtype.h"
#include "engine/parser/parse_nodes.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "engine/values/value_string.h"

namespace {

// Turns calls of the XML constructions into expression nodes while a statement is built. The
// concatenating factories make a list of segments, constant markup and escaped values, and pass it
// to the shared Tree; xmlforest and xmlattributes expect their arguments already in the name,
// value order that xml_name_value_pairs produces. xmlgen and forxml instead put their arguments
// into a row of children, attached to the node before Init because a call may have more than the
// four that the build arguments hold. Failure travels as a null node or a false answer, often with
// an error pending, so both are tested before more is built on a result.
enum : int {
    ID_BASE64_ENCODE = 10,
    ID_IFNULL = 91,
    ID_XMLATTRIBUTES = 227,
    ID_XMLELEMENT = 229,
    ID_XML_ENCODE = 249,
    ID_XML_QUOTENAME = 250,
    ID_XML_WELLFORMED = 251,
    OP_XMLGEN = 291,
    OP_FORXML = 292,
};
enum : int { CLASS_BINARY = 14, CLASS_RID = 19, CLASS_XML = 21 };
enum : int { TYPE_UNSIGNED_INT = 6, TYPE_UNSIGNED_BIGINT = 8, TYPE_VARCHAR = 15, TYPE_XML = 33 };
// The call's marks: arguments written with AS names, the first argument
// standing apart (xmlgen's template).
enum : uint8_t { CALL_AS_NAMES = 0x01, CALL_FIRST_APART = 0x02 };
// Tested as one bit of the mode constant, so other bits may be set beside it.
enum : int { FORXML_EXPLICIT = 0x04 };

// Guards the casts to pa_Call further down; a null parse tree counts as no call.
bool is_call(const pa_Node *parse) { return parse != nullptr && pa_node_class(parse->type) == PA_CLASS_CALL; }

// The name an expression carries: the last name of a column or identifier
// name; none for any other expression.
const char *parse_node_name(const pa_Node *node) {
    if (node == nullptr) return nullptr;
    switch (node->type) {
    case E_COLUMN:
    case E_ALIAS_REF:
    case E_VIEW_COLUMN:
    case E_QUERY_COLUMN: return static_cast<const pa_ColumnRef *>(node)->name;
    case E_IDENT: return static_cast<const pa_Constant *>(node)->text;
    case E_MEMBER: {
        const auto *m = static_cast<const pa_Member *>(node);
        // The target is followed when there is one and the member otherwise, until a column or
        // identifier gives its name or another kind of node gives none.
        if (m->target != nullptr) return parse_node_name(m->target);
        return parse_node_name(m->member);
    }
    default: return nullptr;
    }
}

// Counts the bytes that do not continue a UTF-8 sequence, those not of the form 10xxxxxx. A letter
// stored as C3 A9 counts once, because A9 & C0 is 80.
size_t utf8_characters(const std::string &s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

a_dfe_domain xml_domain(dfe_ExprBuilder *builder) {
    a_dfe_domain d;
    dfe_domain_init_with_options(&d, builder->Options(), TYPE_XML, -1, 0, 0);
    return d;
}

// A varchar constant of the text, built in the statement's heap.
dfe_Base *varchar_constant(dfe_ExprBuilder *builder, const std::string &text) {
    a_value v;
    val_init(v);
    if (!val_set_cstr_temp(v, builder->Heap()->allocationOwner, text.c_str(), TYPE_VARCHAR)) return nullptr;
    a_dfe_domain d;
    // The declared length is the byte count but at least 1, so the empty text gets a varchar(1)
    // domain rather than a zero length.
    dfe_domain_init(&d, TYPE_VARCHAR, text.empty() ? 1 : int(text.size()), 0, 0);
    dfe_Base *c = builder->MakeConstant(v, &d, true);
    val_release(v);
    return c;
}

// The text of a string constant node (the names the pairing made).
bool constant_text(dfe_Base *node, std::string *text) {
    if (node == nullptr || !node->IsConstant()) return false;
    a_value v;
    val_init(v);
    // The owner test must pass before word0 is read as a string pointer; a constant of another
    // kind, or a NULL, answers false.
    bool ok = node->GetConstantValue(v) && !v.null && v.owner == VAL_OWNER_STRING;
    if (ok) {
        auto *s = reinterpret_cast<a_string *>(v.word0);
        text->assign(s->length, '\0');
        // Empty text skips the read, and a short read shrinks the text to the bytes that arrived.
        if (s->length != 0) text->resize(dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&(*text)[0]), s->length));
    }
    val_release(v);
    return ok;
}

// ifnull(test, NULL, value): NULL when the test is, the value otherwise.
dfe_Base *null_when_null(dfe_ExprBuilder *builder, dfe_Base *test, dfe_Base *value) {
    // Takes the caller's unchecked results: a null node or a pending error from an earlier step
    // ends the construction here.
    if (test == nullptr || value == nullptr || err_pending()) return nullptr;
    dfe_Base *args[4] = {test, builder->BuildNull(), value, nullptr};
    if (args[1] == nullptr) return nullptr;
    dfe_Base *node = builder->BuildBuiltin(args, ID_IFNULL, nullptr);
    if (node == nullptr || err_pending()) return nullptr;
    return node;
}

}  // namespace

// The storage class decides how a value enters markup: binary becomes base64, an xml value passes
// as it is unless always is set, and the rest is escaped. Escaping an xml value again would turn
// its tags into visible text, which is why nested constructions must pass through here unchanged.
dfe_Base *xml_escape_expr(dfe_ExprBuilder *builder, dfe_Base *expr, bool always) {
    if (expr == nullptr || err_pending()) return nullptr;
    const int c = expr->domain.storage_class();
    if (c == CLASS_XML && !always) return expr;
    dfe_Base *node = builder->BuildBuiltin2(expr, nullptr, nullptr, nullptr,
                                            c == CLASS_BINARY ? ID_BASE64_ENCODE : ID_XML_ENCODE, nullptr);
    return err_pending() ? nullptr : node;
}

// Rewrites args from values to name, value pairs, walking the parse list and the built arguments
// in step because the names exist in the parse tree and not in the built nodes. For the arguments
// a, b + 1 AS c the result is "a", a, "c", b + 1. The new list is swapped in at the very end, so
// on failure args is as it was.
bool xml_name_value_pairs(dfe_Factory *, dfe_ExprBuilder *builder, std::vector<dfe_Base *> &args,
                          const pa_Node *parse) {
    if (!is_call(parse)) return false;
    const auto *call = static_cast<const pa_Call *>(parse);
    const bool apart = (call->call_flags2 & CALL_FIRST_APART) != 0;
    std::vector<dfe_Base *> out;
    size_t i = 0;
    const pa_List *l = call->args;
    // The first argument has no name, so it is carried over alone and both walks start one
    // further: t, x AS n gives t, "n", x.
    if (apart) {
        if (args.empty() || l == nullptr) return false;
        out.push_back(args[0]);
        i = 1;
        l = l->next;
    }
    for (; l != nullptr && i < args.size(); l = l->next, ++i) {
        const pa_Node *item = static_cast<const pa_Node *>(l->item);
        const bool aliased = item != nullptr && item->type == E_ALIAS;
        // A written AS name wins. Without one the expression must carry a name itself, so b + 1
        // alone raises the name-needed error below.
        const char *name = aliased ? static_cast<const pa_Alias *>(item)->alias_name : parse_node_name(item);
        if (name == nullptr || *name == '\0') {
            err_raise(XML_ERR_NAME_NEEDED);
            return false;
        }
        std::string text = name;
        // Names in a call whose first argument stands apart stay as written: fcn_xmlgen compares
        // them byte for byte with the template's placeholders, and encoding could break the match.
        if (!apart) {
            // Without a service the name is used unencoded and just its length is checked, in
            // characters: 128 pass and 129 raise, whatever their byte count.
            IXmlTextService *xml = blt_xml_service();
            if (xml != nullptr) {
                const char *encoded = xml->EncodeNameText(builder->Heap()->allocationOwner, name, !aliased);
                if (encoded == nullptr) return false;
                text = encoded;
            } else if (utf8_characters(text) > XML_NAME_MAX) {
                err_raise1(XML_ERR_NAME_TOO_LONG, name);
                return false;
            }
        }
        dfe_Base *c = varchar_constant(builder, text);
        if (c == nullptr || err_pending()) return false;
        out.push_back(c);
        out.push_back(args[i]);
    }
    // Arguments left over when the parse list ends have nothing to take a name from, so the
    // pairing fails.
    if (i != args.size()) return false;
    args.swap(out);
    return true;
}

namespace {

// What the four concatenation constructions share: the tree of their
// descriptor's row 0 with the result domain xml, no build-time evaluation
// of their own (a call of constants folds once built), the parse tree's
// domain xml.
class XmlConcatBase : public dfe_FactoryConcat {
public:
    bool EvaluateWithMeta(dfe_ExprBuilder *, const a_dfe_meta *, const pa_Node *, a_value &) override { return false; }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &domain) override {
        domain = xml_domain(builder);
        return true;
    }

protected:
    // Protected, so a factory cannot be deleted through a pointer to this class; the instances are
    // statics at the end of the file.
    ~XmlConcatBase() = default;
    // Joins the segments in order into one concatenation. A null segment fails the whole tree, so
    // callers may push the results of Text and xml_escape_expr without checking them first.
    dfe_Base *Tree(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                   std::vector<dfe_Base *> &segments) {
        const dfe_Overload *row = meta != nullptr ? meta->Overload(0) : nullptr;
        if (row == nullptr || segments.empty()) return nullptr;
        for (dfe_Base *p : segments)
            if (p == nullptr) return nullptr;
        const a_dfe_domain d = xml_domain(builder);
        return concat_tree_of_nodes(builder, creator, meta, row, parse, segments, d);
    }
    dfe_Base *Text(dfe_ExprBuilder *builder, const char *text) { return varchar_constant(builder, text); }
};

// xmlelement(name [, xmlattributes(...)] [, content ...]).
class dfe_FactoryXMLElement final : public XmlConcatBase {
public:
    // The name n with contents a and b becomes the segments "<", n, ">", a, b, "</", n, ">";
    // without content it becomes "<", n, "/>". An attributes argument does not count as content,
    // so an element with attributes alone is still closed by the short form.
    dfe_Base *BuildTree(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                        std::vector<dfe_Base *> &args) override {
        if (args.empty() || err_pending()) return nullptr;
        // Built once and used up to three times: in the opening tag, in the closing tag and as the
        // NULL test around the element.
        dfe_Base *q = builder->BuildBuiltin1(ID_XML_QUOTENAME, args[0]);
        if (q == nullptr || err_pending()) return nullptr;
        size_t first_content = 1;
        dfe_Base *attributes = nullptr;
        if (args.size() >= 2 && AttributesWritten(parse)) {
            attributes = args[1];
            first_content = 2;
        }
        std::vector<dfe_Base *> segments{Text(builder, "<"), q};
        // Added without escaping or a separator: it is finished markup, and an attribute item
        // begins with its own space.
        if (attributes != nullptr) segments.push_back(attributes);
        if (first_content >= args.size()) {
            segments.push_back(Text(builder, "/>"));
        } else {
            segments.push_back(Text(builder, ">"));
            for (size_t i = first_content; i < args.size(); ++i) {
                // A NULL content value adds nothing, but the tags around it remain.
                segments.push_back(xml_escape_expr(builder, args[i], false));
                if (err_pending()) return nullptr;
            }
            segments.push_back(Text(builder, "</"));
            segments.push_back(q);
            segments.push_back(Text(builder, ">"));
        }
        // The concatenation passes over NULLs, so a NULL name would leave bare brackets; the outer
        // test makes the whole element NULL instead.
        return null_when_null(builder, q, Tree(builder, meta, parse, segments));
    }

private:
    // The second argument is the element's attributes only when the call
    // is xmlelement's and that argument is written as an xmlattributes call.
    static bool AttributesWritten(const pa_Node *parse) {
        // The parse tree has to decide this: once built, an xmlattributes call is a concatenation
        // under an ifnull, just as an xmlforest call is.
        if (!is_call(parse)) return false;
        const auto *call = static_cast<const pa_Call *>(parse);
        if (call->type != E_FUNC || call->function_id != ID_XMLELEMENT || call->args == nullptr ||
            call->args->next == nullptr)
            return false;
        const auto *second = static_cast<const pa_Node *>(call->args->next->item);
        return second != nullptr && second->type == E_FUNC &&
               static_cast<const pa_Call *>(second)->function_id == ID_XMLATTRIBUTES;
    }
};

// xmlforest and xmlattributes: one item per (name, value) pair.
class dfe_FactoryXMLItemConcatBase : public XmlConcatBase {
public:
    virtual bool AlwaysEscape() const = 0;
    // The markup before and after an item's value.
    virtual void ItemMarkup(const std::string &name, std::string *opening, std::string *closing) const = 0;

    // Wraps each pair separately, so a NULL value drops its own item and leaves the others: with a
    // = 1 and b = NULL, xmlforest yields the element a alone. An odd count means the arguments
    // were not paired, and nothing is built.
    dfe_Base *BuildTree(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                        std::vector<dfe_Base *> &args) override {
        if (args.empty() || args.size() % 2 != 0 || err_pending()) return nullptr;
        std::vector<dfe_Base *> items;
        for (size_t i = 0; i < args.size(); i += 2) {
            std::string name, opening, closing;
            // The markup is put together now, while building, so the name has to be a string
            // constant; a name known only at execution is refused.
            if (!constant_text(args[i], &name)) return nullptr;
            ItemMarkup(name, &opening, &closing);
            dfe_Base *value = xml_escape_expr(builder, args[i + 1], AlwaysEscape());
            if (value == nullptr) return nullptr;
            std::vector<dfe_Base *> segments{Text(builder, opening.c_str()), value, Text(builder, closing.c_str())};
            // The test is on the escaped value, the same node that stands between the two pieces
            // of markup. Without it a NULL value would leave an empty element or attribute behind.
            dfe_Base *item = null_when_null(builder, value, Tree(builder, meta, parse, segments));
            if (item == nullptr) return nullptr;
            items.push_back(item);
        }
        // A single item needs no concatenation around it, and its NULL is then the result.
        return items.size() == 1 ? items[0] : Tree(builder, meta, parse, items);
    }

protected:
    ~dfe_FactoryXMLItemConcatBase() = default;
};

class dfe_FactoryXMLForest final : public dfe_FactoryXMLItemConcatBase {
public:
    // Element content may hold child elements, so xml values keep their markup.
    bool AlwaysEscape() const override { return false; }
    // The name goes into both tags as it stands; any encoding must have been done by the pairing.
    void ItemMarkup(const std::string &name, std::string *opening, std::string *closing) const override {
        *opening = "<" + name + ">";
        *closing = "</" + name + ">";
    }
};

class dfe_FactoryXMLAttributes final : public dfe_FactoryXMLItemConcatBase {
public:
    // Even an xml value is escaped, because a "<" may not stand inside a quoted attribute value.
    bool AlwaysEscape() const override { return true; }
    // The name id with the value 5 gives id="5" with a space in front. That space separates the
    // attribute from the element name or from the attribute before it, so items can be joined
    // directly.
    void ItemMarkup(const std::string &name, std::string *opening, std::string *closing) const override {
        *opening = " " + name + "=\"";
        closing->assign(1, '"');
    }
};

class dfe_FactoryXMLConcat final : public XmlConcatBase {
public:
    dfe_Base *BuildTree(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                        std::vector<dfe_Base *> &args) override {
        if (args.empty() || err_pending()) return nullptr;
        // The reference replaces the caller's arguments with their escaped forms, so plain text is
        // escaped and xml values are joined as they are.
        for (dfe_Base *&a : args) {
            a = xml_escape_expr(builder, a, false);
            if (a == nullptr) return nullptr;
        }
        return args.size() == 1 ? args[0] : Tree(builder, meta, parse, args);
    }
};

// The row an xmlgen node calls through: the descriptor's row with the
// template filler as its callback, every argument handed over, NULLs too,
// and an ordinary call's operation so that a call of known arguments is
// computed while building (the node keeps its own operation).
const dfe_Overload *xmlgen_row(const a_dfe_meta *meta) {
    const dfe_Overload *r = meta != nullptr ? meta->Overload(0) : nullptr;
    if (r == nullptr) return nullptr;
    // Built once, from the row of the first call; later calls get this same row whatever
    // descriptor they pass.
    static const dfe_Overload row = [r] {
        uint8_t types[8];
        for (int i = 0; i < 8; ++i) types[i] = r->arg_types[i];
        // The flag for NULL arguments is needed because fcn_xmlgen deals with NULLs itself: a NULL
        // value fills its placeholder with nothing and does not make the whole result NULL.
        return dfe_Overload(&fcn_xmlgen, r->result_type, 290, r->count,
                            uint8_t(r->flags | DFE_OVERLOAD_NULL_ARGUMENTS), types);
    }();
    return &row;
}

// xmlgen(template, value AS name, ...).
class dfe_FactoryXMLGen final : public dfe_FactoryBuiltin {
public:
    dfe_FactoryXMLGen() : dfe_FactoryBuiltin(&dfe_XMLGen::Create) {}

    // Lays the children out in the order fcn_xmlgen reads them: xmlgen(t, x AS n) becomes the
    // well-formedness bit of t, then t, "n" and the escaped x. The callback finds names and values
    // by position, so a change to this order must be made there too.
    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        std::vector<dfe_Base *> args;
        if (!concat_collect_args(builder, parse, &args) || args.empty()) return nullptr;
        // Must come before the loop below, which relies on the template at 0, names at odd
        // positions and values right after them.
        if (!xml_name_value_pairs(this, builder, args, parse)) return nullptr;
        const dfe_Overload *row = xmlgen_row(meta);
        if (row == nullptr) return nullptr;
        std::vector<dfe_Base *> entries;
        entries.push_back(builder->BuildBuiltin1(ID_XML_WELLFORMED, args[0]));
        entries.push_back(args[0]);
        for (size_t i = 1; i + 1 < args.size(); i += 2) {
            a_dfe_domain d;
            // Keeps the name constant's own length while giving its domain the builder's options.
            dfe_domain_init_with_options(&d, builder->Options(), TYPE_VARCHAR, int(args[i]->domain.length), 0, 0);
            entries.push_back(builder->BuildCast(args[i], d, nullptr, 0));
            entries.push_back(xml_escape_expr(builder, args[i + 1], false));
        }
        // One check covers the whole batch of builder calls; an entry that came back null without
        // an error is caught while the row is filled.
        if (err_pending()) return nullptr;
        a_dfe_row *children = a_dfe_row::create(builder->Heap(), uint32_t(entries.size()));
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i] == nullptr) {
                // No node holds the row yet, so it is destroyed here before giving up.
                a_dfe_row::destroy(children);
                return nullptr;
            }
            children->set_node(uint32_t(i), entries[i]);
        }
        dfe_BuildArgs b = dfe_args_for_row(row, meta, uint32_t(entries.size()), parse);
        // The build arguments take the first four entries at most. A template with two pairs has
        // six entries, and the last two reach the node through its children row alone, which is
        // why the row is attached before Init runs.
        for (size_t i = 0; i < 4 && i < entries.size(); ++i) b.children[i] = entries[i];
        b.domain = TYPE_XML;
        b.opcode = OP_XMLGEN;
        auto *node = static_cast<dfe_XMLGen *>(creator(builder->Heap()));
        node->children = children;
        node->Init(builder, b);
        node->domain = xml_domain(builder);
        return node;
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &domain) override {
        domain = xml_domain(builder);
        return true;
    }
};

// forxml(mode, name, value, ...): the FOR XML aggregate over the columns.
class dfe_FactoryForXML final : public dfe_FactoryBuiltin {
public:
    dfe_FactoryForXML() : dfe_FactoryBuiltin(&dfe_ForXML::Create) {}

    dfe_Base *BuildWithMeta(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse) override {
        std::vector<dfe_Base *> args;
        if (!concat_collect_args(builder, parse, &args) || args.empty()) return nullptr;
        return BuildColumns(builder, meta, parse, args);
    }
    dfe_Base *BuildFromArgs(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                            dfe_Base *const *args) override {
        std::vector<dfe_Base *> list;
        // Stops at the first null or after four. BuildColumns wants an odd count, so this path can
        // build a mode alone or a mode with one name and value; longer calls have to come through
        // BuildWithMeta.
        for (int i = 0; i < 4 && args[i] != nullptr; ++i) list.push_back(args[i]);
        return BuildColumns(builder, meta, parse, list);
    }
    bool DeriveDomain(dfe_ExprBuilder *builder, const a_dfe_meta *, const pa_Node *, a_dfe_domain &domain) override {
        // The aggregate's value is a 64-bit handle, not xml; fcn_forxml2xml later trades it for
        // the text.
        dfe_domain_init_with_options(&domain, builder->Options(), TYPE_UNSIGNED_BIGINT, -1, 0, 0);
        return true;
    }

private:
    dfe_Base *BuildColumns(dfe_ExprBuilder *builder, const a_dfe_meta *meta, const pa_Node *parse,
                           std::vector<dfe_Base *> &args) {
        // One mode plus pairs makes the count odd: three columns give 1 + 2 * 3 = 7 arguments.
        if (args.empty() || args.size() % 2 == 0 || err_pending()) return nullptr;
        const dfe_Overload *row = meta != nullptr ? meta->Overload(0) : nullptr;
        if (row == nullptr) return nullptr;
        a_value mode;
        val_init(mode);
        // The mode has to be a non-null constant, because it decides below which casts the columns
        // get, and those are built now.
        const bool known = args[0]->IsConstant() && args[0]->GetConstantValue(mode) && !mode.null;
        const bool explicit_mode = known && (uint32_t(mode.word0) & FORXML_EXPLICIT) != 0;
        // The bit has been taken out by now, so the value can be released before either way out.
        val_release(mode);
        if (!known) return nullptr;
        for (size_t i = 1; i + 1 < args.size(); i += 2) {
            a_dfe_domain name;
            dfe_domain_init_with_options(&name, builder->Options(), TYPE_VARCHAR, -1, 0, 0);
            if (args[i]->domain.storage_class() != dtype_class_of(TYPE_VARCHAR) ||
                args[i]->domain.domain() != TYPE_VARCHAR)
                args[i] = builder->BuildCast(args[i], name, nullptr, 0);
            // A reference, so the casts below replace the argument inside args, from which the
            // children row is filled.
            dfe_Base *&value = args[i + 1];
            // Columns count from 0: i = 1 gives 0, i = 3 gives 1 and i = 5 gives 2.
            const size_t column = (i - 1) / 2;
            if (value == nullptr || args[i] == nullptr || err_pending()) return nullptr;
            // In the explicit form of FOR XML the first two columns hold the tag and parent
            // numbers, so they become unsigned integers instead of text.
            if (explicit_mode && column < 2) {
                a_dfe_domain tag;
                dfe_domain_init_with_options(&tag, builder->Options(), TYPE_UNSIGNED_INT, -1, 0, 0);
                value = builder->BuildCast(value, tag, nullptr, 0);
            } else {
                const int c = value->domain.storage_class();
                // These three classes reach the aggregate unchanged; another value is cast to
                // varchar first, so the number 5 arrives as the text "5".
                if (c != CLASS_XML && c != CLASS_BINARY && c != CLASS_RID) {
                    a_dfe_domain text;
                    dfe_domain_init_with_options(&text, builder->Options(), TYPE_VARCHAR, -1, 0, 0);
                    value = builder->BuildCast(value, text, nullptr, 0);
                }
            }
            if (value == nullptr || err_pending()) return nullptr;
        }
        a_dfe_row *children = a_dfe_row::create(builder->Heap(), uint32_t(args.size()));
        for (size_t i = 0; i < args.size(); ++i) children->set_node(uint32_t(i), args[i]);
        dfe_BuildArgs b = dfe_args_for_row(row, meta, uint32_t(args.size()), parse);
        // As with xmlgen, the build arguments have room for four; with two columns the fifth
        // argument is found in the children row alone.
        for (size_t i = 0; i < 4 && i < args.size(); ++i) b.children[i] = args[i];
        b.domain = TYPE_UNSIGNED_BIGINT;
        b.opcode = OP_FORXML;
        dfe_Base *node = creator(builder->Heap());
        static_cast<dfe_ForXML *>(node)->children = children;
        node->Init(builder, b);
        // Init was given the type number alone; this puts the full domain on the node, matching
        // DeriveDomain.
        dfe_domain_init_with_options(&node->domain, builder->Options(), TYPE_UNSIGNED_BIGINT, -1, 0, 0);
        dfe_heap_adopt(builder->Heap(), node);
        return node;
    }
};

}  // namespace

// The factory classes here add no fields of their own, and what belongs to a statement comes in as
// parameters, so one instance made on the first call can serve all builds.
dfe_Factory *blt_factory_xml_element() {
    static dfe_FactoryXMLElement f;
    return &f;
}
dfe_Factory *blt_factory_xml_forest() {
    static dfe_FactoryXMLForest f;
    return &f;
}
dfe_Factory *blt_factory_xml_attributes() {
    static dfe_FactoryXMLAttributes f;
    return &f;
}
dfe_Factory *blt_factory_xml_concat() {
    static dfe_FactoryXMLConcat f;
    return &f;
}
dfe_Factory *blt_factory_xml_gen() {
    static dfe_FactoryXMLGen f;
    return &f;
}
dfe_Factory *blt_factory_for_xml() {
    static dfe_FactoryForXML f;
    return &f;
}
