// Damaged files through the store facade: a database whose checkpoint log
// holds pre-images recovery needs (pages changed and written after a
// checkpoint, then left without a clean close) is damaged one way per case
// -- a header page-size exponent out of range, a zeroed log page, a damaged
// log information page, the file cut short -- and opened again. Each open
// is refused with a message naming the file, nothing is installed, and the
// process goes on; the undamaged files open and recover.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "tests/engine/fileset/checkpoint_snapshots.h"
#include "tests/engine/fileset/store_fixture.h"
#include "tests/support/captured_output.h"
#include "tests/support/test_files.h"

namespace {

using namespace ckpt_snap;

constexpr uint32_t kPages = 41;

class DamagedFile : public StoreFixture {
protected:
    // The database as a crash leaves it: pages 20-23 changed and written
    // after a checkpoint, their pre-images in the log from page kPages up.
    void make_crashed_database() {
        main_path = make_file(0, "damaged.odb", kPages);
        make_cache(32);
        IPhysicalStore *s = tarrow_store();
        ASSERT_FALSE(osf_failed(s->OpenMainFiles(&db, main_path.c_str())));
        finish_recovery(&db);
        for (uint32_t p = 20; p < 24; ++p) {
            CacheInfo *e = cache_get_page(p, db.database_number, 0, 0, 0);
            ASSERT_NE(e, nullptr);
            cache_note_page_change(e);
            memset(e->image + 300, 0x5c, 64);
            cache_release_page(e);
        }
        flush_pages();
        db.unclean_close_allowed = true;
        s->CloseAllFiles(&db);
        s->FreeAllFiles(&db);
        cache_destroy();
        saved = read_file(main_path);
        ASSERT_GT(saved.size(), size_t(kPages) * kStorePageSize) << "the log lies above the data pages";
    }

    // Opens the main file; answers whether the open succeeded.
    bool open_again() {
        make_cache(64);
        DbFileDatabase again;
        test_db_record(&again, &settings, db.database_number, dir);
        IPhysicalStore *s = tarrow_store();
        const bool opened = !osf_failed(s->OpenMainFiles(&again, main_path.c_str()));
        if (opened) {
            // Recovery gave the pages of the checkpoint back.
            for (uint32_t p = 20; p < 24; ++p) {
                CacheInfo *e = cache_get_page(p, again.database_number, 1, 0, 0);
                EXPECT_NE(e, nullptr);
                if (e) {
                    EXPECT_NE(e->image[300], 0x5c) << "page " << p << " restored";
                    cache_release_page(e);
                }
            }
            again.unclean_close_allowed = true;
            s->CloseAllFiles(&again);
        }
        s->FreeAllFiles(&again);
        cache_destroy();
        return opened;
    }

    void put_back(const std::string &bytes) {
        chmod(main_path.c_str(), 0600);
        write_file(main_path, bytes);
    }

    std::string saved;
};

TEST_F(DamagedFile, EachDamageIsRefusedAtOpenWithTheFileNamed) {
    make_crashed_database();
    if (HasFailure()) return;
    auto page_at = [](std::string &bytes, uint32_t page) { return &bytes[size_t(page) * kStorePageSize]; };
    auto exponent = [](uint16_t e) { return [e](std::string &b) { memcpy(&b[26], &e, sizeof e); }; };
    struct Case {
        const char *name;
        std::function<void(std::string &)> damage;
        const char *message;  // a piece of the report
    } cases[] = {
        {"page-size exponent 9", exponent(9), "page size"},
        {"page-size exponent 16", exponent(16), "page size"},
        {"page-size exponent 32", exponent(32), "page size"},
        {"page-size exponent 200", exponent(200), "page size"},
        {"zeroed log page", [&](std::string &b) { memset(page_at(b, kPages), 0, kStorePageSize); },
         "may hold a pre-image recovery needs"},
        {"damaged log information page",
         [&](std::string &b) { memset(page_at(b, CKPT_INFO_PAGE) + CKPT_OFF_RECORD_A, 0x77, 8); }, "information page"},
        {"cut to 700 bytes", [](std::string &b) { b.resize(700); }, "shorter"},
        {"cut to five pages", [](std::string &b) { b.resize(5 * kStorePageSize); }, "shorter"},
        {"cut inside the log", [](std::string &b) { b.resize(b.size() - kStorePageSize); }, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = saved;
        c.damage(bytes);
        put_back(bytes);
        Captured out;
        EXPECT_FALSE(open_again()) << "the damaged file is refused";
        std::string said;
        for (const auto &line : out.lines) said += line.text + "\n";
        EXPECT_TRUE(out.has(c.message)) << said;
        EXPECT_TRUE(out.has(main_path.c_str()) || out.has("shorter")) << "the report names the file: " << said;
        EXPECT_EQ(read_file(main_path).substr(0, 700), bytes.substr(0, 700)) << "nothing was written over it";
    }
    put_back(saved);
    EXPECT_TRUE(open_again()) << "the undamaged file opens and recovers";
}

}  // namespace
