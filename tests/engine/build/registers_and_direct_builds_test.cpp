// The builder's special registers and direct construction from parse
// trees: CURRENT DATABASE, PUBLISHER and REMOTE USER (built and valued,
// NULL when there is none), names valued and typed while building in a heap
// that does not fold (647 for a name nothing answers), the cast mode by the
// declared length, expression lists, conjunctions, built-ins by id, the
// predicate as a bit, quantifier and host-variable rows, user-name
// constants, and the presentation writes of result columns for the formats
// a client described.
#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include <map>
#include <string>
#include <vector>

#include "engine/builtins/host_values.h"
#include "engine/expr/dfe_builtin.h"
#include "engine/expr/dfe_cond.h"
#include "engine/expr/dfe_const.h"
#include "engine/expr/dfe_leaves.h"
#include "engine/expr/dfe_structural.h"
#include "engine/protocol/pres.h"
#include "engine/server/database.h"
#include "engine/values/user_def.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "tests/engine/build/build_support.h"
#include "tests/engine/build/builtin_standins.h"

namespace {

// The users of a database with a publisher, for the length of a test.
class PublishingUsers final : public UserDatabase {
public:
    explicit PublishingUsers(std::map<uint32_t, std::string> n, int32_t publisher) : names(std::move(n)), publisher_(publisher) {
        user_cache_init(&cache);
        user_set_database_resolver(resolve);
        current() = this;
    }
    ~PublishingUsers() override {
        user_set_database_resolver(nullptr);
        current() = nullptr;
        user_cache_free_all(&cache);
    }
    UserCache *Users() override { return &cache; }
    int CompareNames(const char *a, const char *b) override { return strncasecmp(a, b, 128); }
    bool MinimalUserSet() override { return false; }
    bool BeingCreated() override { return false; }
    const char *CreatorName() override { return nullptr; }
    int ReadUserByName(const char *, UserRow *) override { return 0; }
    int ReadUserById(uint32_t id, UserRow *row) override {
        auto it = names.find(id);
        if (it == names.end()) return 0;
        *row = UserRow{id, 1000 + id, it->second.c_str(), uint32_t(it->second.size()), nullptr, 0};
        return 1;
    }
    int ReadUserByObjectId(uint64_t, UserRow *) override { return 0; }
    void ReadAuthorities(uint32_t, void (*)(void *, const char *, uint32_t), void *) override {}
    bool FirstUserWithAuthority(const char *authority, uint32_t *id) override {
        if (strcmp(authority, "PUBLISH") != 0 || publisher_ < 0) return false;
        *id = uint32_t(publisher_);
        return true;
    }
    void ReadGroups(uint32_t, std::vector<uint32_t> *groups) override { groups->clear(); }
    const UserDef *CurrentUser() override { return nullptr; }

private:
    static PublishingUsers *&current() {
        static PublishingUsers *u = nullptr;
        return u;
    }
    static UserDatabase *resolve() { return current(); }
    UserCache cache;
    std::map<uint32_t, std::string> names;
    int32_t publisher_;
};

// A constant's text: "NULL", the string, or the number.
std::string text_of(const a_value &v) {
    if (v.null) return "NULL";
    if (v.owner == VAL_OWNER_STRING) return val_get_cstr(const_cast<a_value &>(v));
    return std::to_string(int32_t(uint32_t(v.word0)));
}
std::string constant_text(dfe_Base *n) {
    a_value v;
    val_init(v);
    if (!n->GetConstantValue(v)) return "node";
    std::string t = text_of(v);
    val_release(v);
    return t;
}
std::string evaluated(Build &b, const std::string &sql) {
    Parsed p(sql);
    a_value v;
    val_init(v);
    std::string t = b.builder.EvaluateConstant(p.node(), v) ? text_of(v) : "none";
    val_release(v);
    return t;
}
std::string built(Build &b, const std::string &sql, a_dfe_domain *domain = nullptr) {
    Parsed p(sql);
    dfe_Base *n = b.builder.BuildExpr(p.node());
    if (domain != nullptr) *domain = n->domain;
    return constant_text(n);
}

TEST(SpecialNodes, DatabasePublisherAndRemoteUser) {
    OnRequest rq;
    Build b(&rq.conn);
    // Without a database, a publisher or a remote user: NULL varchars.
    for (const char *sql : {"CURRENT DATABASE", "CURRENT PUBLISHER", "CURRENT REMOTE USER"}) {
        a_dfe_domain d;
        EXPECT_EQ(built(b, sql, &d), "NULL") << sql;
        EXPECT_EQ(d.domain(), 15) << sql;
        EXPECT_EQ(evaluated(b, sql), "NULL") << sql;
        Parsed p(sql);
        ASSERT_TRUE(b.builder.DeriveDomain(p.node(), d)) << sql;
        EXPECT_EQ(d.domain(), 15) << sql;
    }
    auto *db = new Database("sales_db", "sales_db.db");  // one reference, dropped below
    rq.conn.database = db;
    PublishingUsers users({{3, "pub"}, {7, "far_away"}}, 3);
    rq.conn.remote_user_id = 7;
    const struct {
        const char *sql, *text;
    } cases[] = {
        {"CURRENT DATABASE", "sales_db"}, {"CURRENT PUBLISHER", "pub"}, {"CURRENT REMOTE USER", "far_away"}};
    for (const auto &c : cases) {
        a_dfe_domain d;
        EXPECT_EQ(built(b, c.sql, &d), c.text) << c.sql;
        EXPECT_EQ(d.domain(), 15) << c.sql;
        EXPECT_EQ(d.length, 128) << c.sql;
        EXPECT_EQ(evaluated(b, c.sql), c.text) << c.sql;
    }
    // A remote user the database does not know, and a database whose
    // current one is another.
    rq.conn.remote_user_id = 9;
    EXPECT_EQ(built(b, "CURRENT REMOTE USER"), "NULL");
    auto *other = new Database("other_db", "other_db.db");
    rq.conn.current_database = other;
    EXPECT_EQ(built(b, "CURRENT DATABASE"), "other_db");
    EXPECT_EQ(constant_text(b.builder.BuildUserNameConstant(3)), "pub");
    EXPECT_EQ(constant_text(b.builder.BuildUserNameConstant(-1)), "NULL");
    rq.conn.current_database = nullptr;
    rq.conn.database = nullptr;
    other->Release();
    db->Release();
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

// A manager that values the column c (41, int) and d (1.25, numeric(10,2)).
struct ValuingManager final : dfe_BuildManagerSimple {
    using dfe_BuildManagerSimple::dfe_BuildManagerSimple;
    int ResolveColumnValue(dfe_ExprBuilder *b, const pa_Node *column, a_value &value, a_dfe_domain &domain) override {
        const char *name = static_cast<const pa_ColumnRef *>(column)->name;
        asked++;
        val_release(value);
        val_init(value);
        if (strcmp(name, "c") == 0) {
            val_set_data(value, 41, 0, 5, false);
            dfe_domain_init_with_options(&domain, b->Options(), 5, -1, 0, 0);
            return 1;
        }
        if (strcmp(name, "d") == 0) {
            a_dfe_domain dd;
            dfe_domain_init(&dd, 9, 10, 2, 0);
            a_value text;
            val_init(text);
            val_set_cstr_temp(text, nullptr, "1.25", 15);
            b->ConvertValue(value, dd, nullptr, text, 2);
            val_release(text);
            value.prec_scale = 0;  // the manager's value carries no word of its own
            domain = dd;
            return 1;
        }
        return 0;
    }
    int asked = 0;
};

// The parse of the text with every column reference bound to a table (as
// annotation binds them).
struct BoundParse {
    Parsed p;
    explicit BoundParse(const std::string &sql) : p(sql) { bind(const_cast<pa_Node *>(p.node())); }
    void bind(pa_Node *n) {
        if (n == nullptr) return;
        if (n->type == E_COLUMN) {
            static_cast<pa_ColumnRef *>(n)->table = n;
            return;
        }
        if (n->type == E_ADD || n->type == E_MUL) {
            bind(static_cast<pa_Binary *>(n)->left);
            bind(static_cast<pa_Binary *>(n)->right);
        }
    }
};

TEST(SpecialNodes, NamesValuedWhereTheHeapDoesNotFold) {
    OnRequest rq;
    RequestHeap owner;
    dfe_BuildHeap *heap = dfe_heap_create(owner.owner(), &rq.conn);
    ValuingManager manager(heap);
    dfe_ExprBuilder builder(&manager);
    heap->noFolding = true;
    a_value v;
    val_init(v);
    {
        BoundParse e("c + 1");
        ASSERT_TRUE(builder.EvaluateConstant(e.p.node(), v)) << error_text(rq);
        EXPECT_EQ(int32_t(uint32_t(v.word0)), 42);
        a_dfe_domain d;
        BoundParse m("c * 2");
        ASSERT_TRUE(builder.DeriveDomain(m.p.node(), d));
        EXPECT_EQ(d.domain(), 5);
    }
    {
        BoundParse e("d");
        ASSERT_TRUE(builder.EvaluateConstant(e.p.node(), v));
        EXPECT_EQ(v.domain, 9);
        EXPECT_EQ(v.prec_scale, 10 | 2 << 8);  // the domain's word
        a_dfe_domain d;
        ASSERT_TRUE(builder.DeriveDomain(e.p.node(), d));
        EXPECT_EQ(d.precision(), 10);
        EXPECT_EQ(d.scale(), 2);
    }
    {
        // A name nothing answers: 647 naming it; its domain is not known
        // and deriving raises nothing.
        BoundParse e("nobody + 1");
        EXPECT_FALSE(builder.EvaluateConstant(e.p.node(), v));
        EXPECT_EQ(error_text(rq), "647 nobody");
        rq.clear();
        a_dfe_domain d;
        EXPECT_FALSE(builder.DeriveDomain(e.p.node(), d));
        EXPECT_FALSE(err_pending());
    }
    // A heap that folds asks the manager nothing while building values.
    heap->noFolding = false;
    const int before = manager.asked;
    {
        BoundParse e("c");
        a_dfe_domain d;
        EXPECT_FALSE(builder.DeriveDomain(e.p.node(), d));
        EXPECT_EQ(manager.asked, before);
    }
    val_release(v);
    dfe_heap_destroy(heap);
}

TEST(SpecialNodes, CastModeFollowsTheDeclaredLength) {
    OnRequest rq;
    Build b(&rq.conn);
    // No length given: the target type with the operand's own length; a
    // length given: exactly that.
    a_dfe_domain d;
    EXPECT_EQ(built(b, "CAST('abcd' AS VARCHAR)", &d), "abcd");
    EXPECT_EQ(d.domain(), 15);
    EXPECT_EQ(d.length, 4);
    EXPECT_EQ(built(b, "CAST('ab' AS VARCHAR(5))", &d), "ab");
    EXPECT_EQ(d.length, 5);
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

TEST(DirectConstruction, ListsConjunctionsAndBuiltinsById) {
    OnRequest rq;
    Build b(&rq.conn);
    Parsed call("ifnull(NULL, 1 + 2, 4)");
    const pa_List *list = static_cast<const pa_Call *>(call.node())->args;
    // The list built in order, appended to a row that holds one already.
    a_dfe_row *row = a_dfe_row::create(b.heap, 0);
    row->append(b.builder.BuildNull());
    row = b.builder.BuildExprList(list, row);
    ASSERT_EQ(row->get_count(), 4u);
    EXPECT_TRUE(row->node(1)->IsNullValue());
    EXPECT_EQ(constant_text(row->node(2)), "3");
    EXPECT_EQ(constant_text(row->node(3)), "4");
    a_dfe_row *fresh = b.builder.BuildExprList(list, nullptr);
    ASSERT_EQ(fresh->get_count(), 3u);
    // Conjunctions: one element is that element, more their AND.
    Parsed one("1 = 1", kSearchCondition);
    pa_List single{nullptr, const_cast<pa_Node *>(one.node()), 0};
    dfe_Base *c1 = b.builder.BuildConjunction(&single);
    EXPECT_EQ(c1->GetKind(), DFE_KIND_PredConst);
    Parsed two("1 = 0", kSearchCondition);
    pa_List second{nullptr, const_cast<pa_Node *>(two.node()), 0};
    pa_List first{&second, const_cast<pa_Node *>(one.node()), 0};
    dfe_Base *c2 = b.builder.BuildConjunction(&first);
    ASSERT_EQ(c2->GetKind(), DFE_KIND_PredConst);  // TRUE AND FALSE folds
    EXPECT_EQ(c2->ConstantTruth(), 0);
    // The predicate as a bit, from a list and from a parse node; a parse
    // node that fails gives the bit NULL with its error kept.
    EXPECT_EQ(constant_text(b.builder.BuildPredicateAsBit(&first)), "0");
    EXPECT_EQ(constant_text(b.builder.BuildPredicateAsBit(one.node())), "1");
    Parsed bad("nothing_here = 1", kSearchCondition);
    dfe_Base *nb = b.builder.BuildPredicateAsBit(bad.node());
    EXPECT_EQ(rq.entry(), 647u);
    EXPECT_TRUE(nb->IsNullValue());
    EXPECT_EQ(nb->domain.domain(), 1);
    rq.clear();
    // A built-in by id from a parse node: its descriptor's factory builds
    // the operands; none without a descriptor.
    Parsed m("mod(7 + 1, 2)");
    EXPECT_EQ(b.builder.BuildBuiltinById(115, m.node()), nullptr);
    {
        StandinBuiltin mod("mod", 115, dfe_BuiltinFunction::Create, 5, 2);
        dfe_Base *n = b.builder.BuildBuiltinById(115, m.node());
        ASSERT_NE(n, nullptr);
        EXPECT_TRUE(n->IsBuiltin(115));
        ASSERT_EQ(n->ChildCount(), 2u);
        EXPECT_EQ(constant_text(n->Child(0)), "8");
    }
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

// A call built from four words: operands after the second reach the call,
// and the first missing word ends them.
TEST(DirectConstruction, BuiltinCallOfFourWords) {
    OnRequest rq;
    Build b(&rq.conn);
    StandinBuiltin coalesce("coalesce", 22, dfe_Coalesce::Create, 0, 0, 290, DFE_OVERLOAD_VARIABLE_COUNT);
    auto k = [&](int x) {
        a_value v;
        val_init(v);
        val_set_int32(v, 5, x);
        return b.builder.BuildConstantValue(v, nullptr);
    };
    auto null = [&]() { return b.builder.BuildTypedNull(5); };
    EXPECT_EQ(constant_text(b.builder.BuildBuiltin2(null(), null(), k(3), nullptr, 22, nullptr)), "3");
    EXPECT_EQ(constant_text(b.builder.BuildBuiltin2(null(), null(), null(), k(4), 22, nullptr)), "4");
    EXPECT_TRUE(b.builder.BuildBuiltin2(null(), null(), nullptr, k(4), 22, nullptr)->IsNullValue());
    // Kept as a call while building: all four operands are its children.
    b.heap->noFolding = true;
    dfe_Base *n = b.builder.BuildBuiltin2(null(), k(1), k(2), k(3), 22, nullptr);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->GetKind(), DFE_KIND_Coalesce);
    ASSERT_EQ(n->ChildCount(), 4u);
    EXPECT_EQ(constant_text(n->Child(3)), "3");
    EXPECT_EQ(b.builder.BuildBuiltin2(k(1), k(2), k(3), nullptr, 22, nullptr)->ChildCount(), 3u);
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

TEST(DirectConstruction, QuantifierAndHostVariableRows) {
    OnRequest rq;
    Build b(&rq.conn);
    a_dfe_domain d;
    dfe_domain_init(&d, 9, 12, 3, 0);
    dfe_Base *q = b.builder.BuildQuantifier(nullptr, nullptr, &d, 1);
    ASSERT_EQ(q->GetKind(), DFE_KIND_Quantifier);
    EXPECT_TRUE(dfe_domain_equal(q->domain, d));
    EXPECT_TRUE(q->IsNullable());
    EXPECT_NE(q->nodeNumber, DFE_NO_NODE_NUMBER);  // adopted
    dfe_Base *plain = b.builder.BuildQuantifier(nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(plain->domain.domain(), 0);
    EXPECT_FALSE(plain->IsNullable());
    // Without host values the row holds no nodes.
    a_dfe_row *row = b.builder.BuildHostVariableRow(2);
    ASSERT_EQ(row->get_count(), 2u);
    EXPECT_EQ(row->node(0), b.builder.HostVariableNode(0));
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

// The catalog type ids whose output sends the data type.
uint32_t type_sending(int data_type) {
    for (uint32_t id = 0; id < CATALOG_DOMAIN_COUNT; id++) {
        const a_catalog_domain_info *info = catalog_domain_info(id);
        if (info != nullptr && int(info->data_type) == data_type && info->storage_class < 22 && info->output_op != 1)
            return id;
    }
    return 0xFFFF;
}

PresDescription described(uint32_t type, uint32_t length) {
    PresDescription d;
    d.wire_type = type;
    d.length = length;
    d.kind = PRES_VALUE_TYPED;
    return d;
}

TEST(ResultColumnOutput, WritesPerDescribedFormat) {
    OnRequest rq;
    Build b(&rq.conn);
    const uint32_t int_type = type_sending(5), text_type = type_sending(15);
    ASSERT_NE(int_type, 0xFFFFu);
    ASSERT_NE(text_type, 0xFFFFu);
    a_value v;
    val_init(v);
    val_set_data(v, 12, 0, 5, false);
    dfe_Base *i = b.builder.BuildConstant(v);
    Parsed number("123.456");
    dfe_Base *n = b.builder.BuildExpr(number.node());
    a_dfe_row *exprs = a_dfe_row::create(b.heap, 4);
    exprs->set_node(0, i);
    exprs->set_node(1, i);
    exprs->set_node(2, n);
    exprs->set_node(3, i);
    // An int sent as int, an int and a number sent as text (the number in
    // the format's length), a type that names no output, then the bookmark.
    const PresDescription formats[] = {described(int_type, 4), described(text_type, 20), described(text_type, 9),
                                       described(15, 0), described(38, 4)};
    bool bookmark = false;
    a_dfe_row *writes = b.builder.BuildPresWrites(exprs, formats, 5, &bookmark);
    ASSERT_FALSE(err_pending()) << error_text(rq);
    ASSERT_EQ(writes->get_count(), 4u);
    EXPECT_TRUE(bookmark);
    for (uint32_t k = 0; k < 3; k++) {
        dfe_Base *w = writes->node(k);
        ASSERT_NE(w, nullptr) << k;
        EXPECT_EQ(w->GetKind(), DFE_KIND_PresWrite) << k;
        EXPECT_EQ(w->GetOpcode(), catalog_domain_info(formats[k].wire_type)->output_op) << k;
        EXPECT_EQ(w->Child(0)->domain.storage_class(),
                  int(catalog_domain_info(formats[k].wire_type)->storage_class)) << k;
    }
    EXPECT_EQ(writes->node(0)->Child(0), i);  // sent in its own class, no cast
    EXPECT_EQ(writes->node(2)->Child(0)->domain.length, 9);  // the number's text in the format's length
    EXPECT_EQ(constant_text(writes->node(2)->Child(0)), "123.456");
    EXPECT_EQ(writes->node(3), nullptr);
    // Fewer formats than expressions: no write where none is described, no
    // bookmark.
    writes = b.builder.BuildPresWrites(exprs, formats, 1, &bookmark);
    EXPECT_FALSE(bookmark);
    EXPECT_NE(writes->node(0), nullptr);
    EXPECT_EQ(writes->node(1), nullptr);
    // One value, with and without a format.
    a_dfe_row *single = b.builder.BuildPresWriteSingle(v, &formats[1]);
    ASSERT_EQ(single->get_count(), 1u);
    ASSERT_NE(single->node(0), nullptr);
    EXPECT_EQ(constant_text(single->node(0)->Child(0)), "12");
    single = b.builder.BuildPresWriteSingle(v, nullptr);
    ASSERT_EQ(single->get_count(), 1u);
    EXPECT_EQ(single->node(0), nullptr);
    EXPECT_FALSE(err_pending()) << error_text(rq);
}

TEST(ResultColumnOutput, FormatsMatchTheColumns) {
    auto column = [](uint32_t type, uint32_t bytes) {
        PresColumn c;
        c.wire_type = type;
        c.max_bytes = bytes;
        return c;
    };
    const PresColumn columns[] = {column(1, 4), column(7, 20)};
    const struct {
        std::vector<PresDescription> formats;
        bool match, bookmark;
    } cases[] = {
        {{described(1, 4), described(7, 20)}, true, false},
        {{described(38, 4), described(1, 4), described(7, 20)}, true, true},
        {{described(1, 4), described(7, 20), described(38, 4)}, true, true},
        {{described(1, 4), described(7, 21)}, false, false},
        {{described(2, 4), described(7, 20)}, false, false},
        {{described(1, 4)}, false, false},                                     // a column without a description
        {{described(1, 4), described(7, 20), described(1, 4)}, false, false},  // a description without a column
        {{}, false, false},
    };
    for (const auto &c : cases) {
        bool bookmark = !c.bookmark;
        EXPECT_EQ(PresFormatsMatch(columns, 2, c.formats.data(), uint32_t(c.formats.size()), &bookmark), c.match)
            << c.formats.size();
        EXPECT_EQ(bookmark, c.bookmark) << c.formats.size();
    }
}

}  // namespace
