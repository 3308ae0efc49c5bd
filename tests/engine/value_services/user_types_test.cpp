// User-defined types over an in-memory name table (caseless canonical
// entries, counted references) and catalog rows: loading, lookups by name
// and id, rename and drop, thousands of random inserts and drops checked
// against a std::map, and every name reference given back at the end.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/values/user_types.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"

// Runs the user-type functions against a database held entirely in memory. Most tests fill `rows`,
// call udt_load_all to build the type set inside MemoryDatabase, and then change or query that set
// through the udt_ functions. MemoryNames counts references as they are taken and given back, so a
// leaked name shows as a nonzero `live` once udt_free_all has run. Loading has to come before
// adding, because udt_add refuses to work while the set has no dictionary. The last test leaves
// the database out and drives the id tree by itself.
struct a_name_entry {
    std::string text;
    // Not owned: it points into MemoryNames::canonical. A canonical entry points at itself, so
    // asking for the canonical form twice gives the same entry.
    a_name_entry *canonical;
    // Counts references to this exact spelling. Canonical entries stay at 0, since Intern counts
    // only the entry it returns.
    int refs = 0;
};

namespace {

std::string fold(const std::string &s) {
    std::string out;
    // The cast matters because tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    for (char c : s) out += char(tolower(static_cast<unsigned char>(c)));
    return out;
}

// Entries per spelling; one canonical entry per caseless name.
class MemoryNames final : public DbNameTable {
public:
    // Takes one reference per call, which the caller must give back through Release or hand on.
    // Interning "Money" and then "MONEY" makes two spelled entries that share the canonical entry
    // "money", and leaves `live` at 2.
    a_name_entry *Intern(const char *name, uint32_t length) override {
        std::string text(name, length);
        auto &slot = spelled[text];
        if (!slot) {
            slot = std::make_unique<a_name_entry>();
            slot->text = text;
            auto &canon = canonical[fold(text)];
            if (!canon) {
                canon = std::make_unique<a_name_entry>();
                canon->text = fold(text);
                // The entry has to point at itself here, because Canonical follows this pointer
                // without checking it.
                canon->canonical = canon.get();
            }
            slot->canonical = canon.get();
        }
        ++slot->refs;
        ++live;
        return slot.get();
    }
    const a_name_entry *Canonical(const a_name_entry *e) override { return e->canonical; }
    // The entry stays in its map even at zero references, so its address remains valid and a later
    // Intern of the same spelling reuses it. The check per entry catches a name released twice,
    // which the total could hide if another name had leaked.
    void Release(a_name_entry *e) override {
        EXPECT_GT(e->refs, 0);
        --e->refs;
        --live;
    }
    const char *Text(const a_name_entry *e, uint32_t *length) override {
        *length = uint32_t(e->text.size());
        return e->text.c_str();
    }
    // The sum of `refs` over all spelled entries.
    int live = 0;
    // The entries are held by unique_ptr, so their addresses stay fixed while the maps grow; the
    // raw `canonical` pointers depend on that.
    std::map<std::string, std::unique_ptr<a_name_entry>> spelled, canonical;
};

struct Row {
    uint16_t id;
    bool base_null;
    uint16_t catalog_type;
    char nulls;
    // An empty `def` or `check` stands for a NULL column, because the scan turns it into a null
    // pointer.
    std::string name, def, check;
};

class MemoryDatabase final : public UdtDatabase {
public:
    a_user_type_set *UserTypes() override { return &set; }
    DbNameTable *Names() override { return &names; }
    bool BeingCreated() override { return being_created; }
    // The name and text pointers in each UserTypeRow borrow from `rows`, so `rows` must not change
    // while the scan runs.
    bool ScanUserTypes(void (*fn)(void *, const UserTypeRow &), void *arg) override {
        for (const Row &r : rows) {
            UserTypeRow u{};
            u.type_id = r.id;
            u.base_null = r.base_null;
            // A NULL datum is passed as 0, so the -1 that the load test expects in the record has
            // to come from the base_null flag and not from this number.
            u.base_datum = r.base_null ? 0 : 4242;
            u.catalog_type_id = r.catalog_type;
            u.nulls = r.nulls;
            u.width = 10;
            u.scale = 2;
            u.name = r.name.c_str();
            u.name_length = uint32_t(r.name.size());
            u.default_text = r.def.empty() ? nullptr : reinterpret_cast<const uint8_t *>(r.def.data());
            u.default_length = uint32_t(r.def.size());
            u.check_text = r.check.empty() ? nullptr : reinterpret_cast<const uint8_t *>(r.check.data());
            u.check_length = uint32_t(r.check.size());
            fn(arg, u);
        }
        return true;
    }
    a_user_type_set set{};
    MemoryNames names;
    bool being_created = false;
    std::vector<Row> rows;
};

std::string text_of(a_string *s) {
    // A null string gets a visible marker, so a missing text shows up as a readable mismatch.
    if (s == nullptr) return "<none>";
    std::string out(s->length, '\0');
    dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&out[0]), s->length);
    return out;
}

TEST(UserTypes, LoadFromCatalogRows) {
    MemoryDatabase db;
    db.rows = {{101, false, 2, 'N', "Money", "0", "value >= 0"},
               {250, true, 9, 'Y', "Label", "", ""},
               {UDT_NO_ID, false, 3, 'Y', "NoId", "'x'", ""}};
    udt_load_all(&db);
    // The third row carries UDT_NO_ID, yet the highest id stays 250, so the marker must not take
    // part in the maximum.
    EXPECT_EQ(db.set.highest_id, 250u);
    a_user_type *money = udt_find_by_name(&db, "MONEY");
    ASSERT_NE(money, nullptr);
    EXPECT_EQ(money, udt_find_by_id(&db, 101)) << "names equal under the collation find one record";
    EXPECT_EQ(money->domain, 5) << "catalog type 2 is int";
    EXPECT_EQ(money->base_datum, 4242);
    EXPECT_EQ(money->nulls, 'N');
    EXPECT_EQ(text_of(money->default_text), "0");
    EXPECT_EQ(text_of(money->check_text), "value >= 0");
    a_user_type *label = udt_find_by_id(&db, 250);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->nulls, 'U') << "'Y' with a NULL base datum";
    EXPECT_EQ(label->base_datum, -1);
    EXPECT_EQ(label->domain, 15) << "catalog type 9 is varchar";
    EXPECT_EQ(label->default_text, nullptr);
    a_user_type *noid = udt_find_by_name(&db, "noid");
    ASSERT_NE(noid, nullptr) << "an id of 0xFFFF is found by name";
    EXPECT_EQ(udt_find_by_id(&db, UDT_NO_ID), nullptr) << "but not by id";
    EXPECT_EQ(udt_find_by_id(&db, 0), nullptr);
    EXPECT_EQ(udt_find_by_name(&db, "other"), nullptr);
    EXPECT_EQ(udt_find_by_name(&db, nullptr), nullptr);
    // Values of the texts: one more reference each, domain varchar.
    a_value v;
    val_init(v);
    udt_check_value(money, v);
    EXPECT_EQ(text_of(val_string(v)), "value >= 0");
    EXPECT_EQ(v.domain, 15);
    val_unref_string(v);
    udt_free_all(&db);
    EXPECT_EQ(db.set.dict, nullptr);
    EXPECT_EQ(db.set.tree.root, nullptr);
    EXPECT_EQ(db.names.live, 0) << "every name reference given back";
    EXPECT_EQ(udt_find_by_name(&db, "Money"), nullptr);
}

// The same set is loaded twice, so udt_free_all must leave it in a state that udt_load_all can
// fill again.
TEST(UserTypes, EmptyTableAndCreationKeepTheFirstId) {
    MemoryDatabase db;
    udt_load_all(&db);
    EXPECT_EQ(db.set.highest_id, UDT_FIRST_ID);
    udt_free_all(&db);
    db.being_created = true;
    db.rows = {{300, false, 2, 'N', "Skipped", "", ""}};
    udt_load_all(&db);
    EXPECT_EQ(udt_find_by_name(&db, "Skipped"), nullptr) << "rows are not read while the database is created";
    EXPECT_EQ(db.set.highest_id, UDT_FIRST_ID);
    udt_free_all(&db);
    EXPECT_EQ(db.names.live, 0);
}

TEST(UserTypes, RenameAndDrop) {
    MemoryDatabase db;
    db.rows = {{101, false, 2, 'N', "Alpha", "", ""}, {102, false, 2, 'N', "Beta", "", ""}};
    udt_load_all(&db);
    udt_rename(&db, "ALPHA", "Gamma");
    EXPECT_EQ(udt_find_by_name(&db, "alpha"), nullptr);
    a_user_type *g = udt_find_by_name(&db, "gamma");
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->type_id, 101) << "the id is unchanged";
    EXPECT_EQ(udt_find_by_id(&db, 101), g);
    udt_rename(&db, "Gamma", "BETA");
    // "BETA" equals the existing "Beta" without regard to case, so the rename must leave both
    // types under their old names.
    EXPECT_EQ(udt_find_by_name(&db, "gamma"), g) << "another type's name is refused";
    EXPECT_EQ(udt_find_by_name(&db, "beta")->type_id, 102);
    udt_rename(&db, "missing", "Delta");
    EXPECT_EQ(udt_find_by_name(&db, "Delta"), nullptr);
    udt_drop(&db, "beta");
    EXPECT_EQ(udt_find_by_name(&db, "Beta"), nullptr);
    EXPECT_EQ(udt_find_by_id(&db, 102), nullptr);
    // Dropping a name that is already gone must do nothing; a second release would show in `live`
    // below.
    udt_drop(&db, "beta");
    udt_free_all(&db);
    EXPECT_EQ(db.names.live, 0);
}

// udt_load_all is not called, so the set has no dictionary. udt_add takes over the name reference
// even when it refuses: Intern raises `live` to 1, and it must be back at 0 afterwards.
TEST(UserTypes, NoDictionaryMeansNothing) {
    MemoryDatabase db;
    EXPECT_EQ(udt_add(&db, 5, 5, -1, 0, 0, nullptr, nullptr, db.names.Intern("x", 1), 'N'), nullptr);
    EXPECT_EQ(udt_find_by_name(&db, "x"), nullptr);
    EXPECT_EQ(udt_find_by_id(&db, 5), nullptr);
    EXPECT_EQ(db.names.live, 0);
}

TEST(UserTypes, ThousandsOfInsertsAndDropsAgreeWithAMap) {
    MemoryDatabase db;
    udt_load_all(&db);
    // The fixed seed makes each run perform the same sequence of steps.
    std::mt19937 rng(29);
    std::map<uint32_t, std::string> model;  // id -> name
    auto name_of = [](uint32_t id) { return "Type_" + std::to_string(id); };
    for (int step = 0; step < 6000; ++step) {
        // Ids fall in 100 to 3099, and about two steps in three are adds. Adding a present id or
        // dropping an absent one is skipped.
        uint32_t id = 100 + rng() % 3000;
        bool add = rng() % 3 != 0;
        std::string name = name_of(id);
        if (add && !model.count(id)) {
            a_name_entry *e = db.names.Intern(name.c_str(), uint32_t(name.size()));
            ASSERT_NE(udt_add(&db, id, 5, -1, 0, 0, nullptr, nullptr, e, 'N'), nullptr);
            model[id] = name;
        } else if (!add && model.count(id)) {
            // Dropped by another spelling of the name.
            std::string upper = name;
            for (char &c : upper) c = char(toupper(static_cast<unsigned char>(c)));
            udt_drop(&db, upper.c_str());
            model.erase(id);
        }
    }
    // Guards the test itself: with few types left, the comparisons below would prove little.
    ASSERT_GT(model.size(), 1000u);
    EXPECT_EQ(db.set.dict->count(), model.size());
    // The range runs past both ends of the ids used, so 0 to 99 and 3100 to 3199 must come back
    // empty.
    for (uint32_t id = 0; id < 3200; ++id) {
        a_user_type *t = udt_find_by_id(&db, id);
        auto it = model.find(id);
        if (it == model.end()) {
            EXPECT_EQ(t, nullptr) << id;
            continue;
        }
        ASSERT_NE(t, nullptr) << id;
        EXPECT_EQ(t->type_id, int32_t(id));
        EXPECT_EQ(udt_find_by_name(&db, it->second.c_str()), t);
    }
    // Ids below 4096 share the first three levels: 3 + one node per 64 ids.
    EXPECT_LE(db.set.tree.nodes, 3u + 4096 / 64 + 1);
    // Each remaining type holds exactly one name reference, the one passed to udt_add.
    EXPECT_EQ(db.names.live, int(model.size()));
    udt_free_all(&db);
    EXPECT_EQ(db.names.live, 0);
}

TEST(UserTypes, RadixTreeHoldsIdsUpToTwoToThe30) {
    a_udt_id_tree tree{nullptr, 0};
    a_user_type a, b;
    EXPECT_TRUE(udt_tree_set(&tree, 0, &a));
    EXPECT_TRUE(udt_tree_set(&tree, (1u << 30) - 1, &b));
    // The first id beyond 30 bits is refused, and the node count below shows that the attempt
    // allocates nothing.
    EXPECT_FALSE(udt_tree_set(&tree, 1u << 30, &a));
    // Five levels of 6 bits cover 30 bits. Ids 0 and 2^30 - 1 already differ in their top 6 bits
    // (0 and 63), so they share only the root: 1 + 2 * 4 = 9 nodes.
    EXPECT_EQ(tree.nodes, 1u + 2 * 4);
    EXPECT_EQ(udt_tree_get(&tree, 0), &a);
    EXPECT_EQ(udt_tree_get(&tree, (1u << 30) - 1), &b);
    // Id 1 falls in the same lowest node as id 0, so an existing node must still report its unused
    // slots as empty.
    EXPECT_EQ(udt_tree_get(&tree, 1), nullptr);
    EXPECT_EQ(udt_tree_get(&tree, 1u << 30), nullptr);
    EXPECT_TRUE(udt_tree_set(&tree, 0, nullptr));
    EXPECT_EQ(udt_tree_get(&tree, 0), nullptr);
    udt_tree_free(&tree);
    EXPECT_EQ(tree.root, nullptr);
}

}  // namespace
