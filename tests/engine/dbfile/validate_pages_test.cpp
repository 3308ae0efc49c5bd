// ValidatePages over a real file: one page per fault (unknown usage, a new
// page in use, table and index pages against their page sets and the free
// bit, a row marked as holding data without a length, a damaged row array,
// inconsistent map bits, a page whose checksum fails on disk) among pages
// that pass; every failing page prints one line and the walk goes on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/store/database_file.h"
#include "engine/store/db_page.h"
#include "engine/store/validate_pages.h"
#include "tests/support/test_database.h"
#include "tests/support/test_files.h"

namespace {

constexpr uint32_t kPageSize = 4096;

struct Catalog {
    std::set<uint32_t> free_pages, in_set, bad_map;
    std::vector<std::string> lines;
};
Catalog *cat(void *c) { return static_cast<Catalog *>(c); }
uint32_t idx(uint32_t pn) { return page_number_index(pn); }

class ValidatePagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        test_db_settings(&settings_, 0x7b7b0);
        test_db_record(&db_, &settings_, 0);
        dir_ = scratch_dir_in("validate_pages", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        file_ = new DatabaseFile(&db_, 0);
        ASSERT_FALSE(osf_failed(file_->Open("v.odb", O_RDWR | O_CREAT, dir_.c_str(), nullptr)));
        ASSERT_TRUE(file_->Grow(40, true));
        // Grown pages are new (usage 1) and free.
        for (uint32_t i = 1; i < file_->published_page_count(); ++i) catalog_.free_pages.insert(i);
        v_.context = &catalog_;
        v_.is_free = [](void *c, uint32_t pn) { return cat(c)->free_pages.count(idx(pn)) != 0; };
        v_.map_consistent = [](void *c, uint32_t pn) { return cat(c)->bad_map.count(idx(pn)) == 0; };
        // Table 7 exists with index 1; table 9 cannot be opened.
        v_.table_has_page = [](void *c, uint32_t table, uint32_t pn, bool) {
            if (table != 7) return int(VALIDATE_NO_TABLE);
            return cat(c)->in_set.count(idx(pn)) ? int(VALIDATE_IN_SET) : int(VALIDATE_NOT_IN_SET);
        };
        v_.index_has_page = [](void *c, uint32_t table, uint32_t index, uint32_t pn) {
            if (table != 7) return int(VALIDATE_NO_TABLE);
            if (index != 1) return int(VALIDATE_NO_INDEX);
            return cat(c)->in_set.count(idx(pn)) ? int(VALIDATE_IN_SET) : int(VALIDATE_NOT_IN_SET);
        };
        v_.owner_table_of_page = [](void *, uint32_t) { return 0xFFFFFFFFu; };
        v_.print = [](void *c, const char *text) { cat(c)->lines.push_back(text); };
    }
    void TearDown() override {
        file_->Close(true);
        delete file_;
    }
    // A page in use of the usage code; table pages get table 7, one row.
    void put(uint32_t i, uint8_t usage, bool in_use = true, uint32_t table = 7, uint32_t index = 1) {
        std::vector<uint8_t> p(kPageSize, 0);
        page_format(p.data(), kPageSize, i, usage, true);
        page_put32(p.data(), 24, table);
        page_put32(p.data(), 28, index);
        if (usage == PAGE_USAGE_TABLE) {
            page_put16(p.data(), 22, 2);  // two rows: one absent, one with data
            page_put16(p.data(), 28, 0);
            page_put16(p.data(), 30, 3000);
            p[3000] = 0x10;
            page_put16(p.data(), 3004, 25);
        }
        p[PAGE_OFF_USAGE] = usage;
        images_[i] = p;
        ASSERT_TRUE(file_->WritePage(i, p.data()));
        if (in_use) catalog_.free_pages.erase(i);
    }
    void rewrite(uint32_t i) { ASSERT_TRUE(file_->WritePage(i, images_[i].data())); }
    // The page indexes named by the printed lines.
    std::map<uint32_t, int> failed() {
        std::map<uint32_t, int> out;
        for (const std::string &l : catalog_.lines) {
            size_t at = l.find("age ");
            if (at != std::string::npos) out[uint32_t(atoi(l.c_str() + at + 4))]++;
        }
        return out;
    }
    HeaderSettings settings_;
    DbFileDatabase db_;
    std::string dir_;
    DatabaseFile *file_ = nullptr;
    Catalog catalog_;
    PageValidation v_;
    std::map<uint32_t, std::vector<uint8_t>> images_;
};

TEST_F(ValidatePagesTest, AHealthyFilePasses) {
    put(11, PAGE_USAGE_TABLE);
    catalog_.in_set.insert(11);
    put(12, PAGE_USAGE_INDEX);
    catalog_.in_set.insert(12);
    put(13, PAGE_USAGE_HEAP);
    EXPECT_TRUE(ValidatePages(file_, v_));
    EXPECT_TRUE(catalog_.lines.empty()) << catalog_.lines.front();
}

TEST_F(ValidatePagesTest, EachFaultFailsItsPageOnce) {
    put(11, PAGE_USAGE_TABLE);  // passes
    catalog_.in_set.insert(11);
    put(12, 0);                        // unknown usage
    put(13, PAGE_USAGE_NEW);           // a new page in use
    put(14, PAGE_USAGE_TABLE);         // in use, in no set
    put(15, PAGE_USAGE_TABLE, false);  // free, in a set
    catalog_.in_set.insert(15);
    put(16, PAGE_USAGE_TABLE);  // a row marked with data but no length
    catalog_.in_set.insert(16);
    page_put16(images_[16].data(), 3004, 0);
    rewrite(16);
    put(17, PAGE_USAGE_INDEX, true, 7, 4);  // no such index
    put(18, PAGE_USAGE_INDEX, true, 9);     // table cannot be opened
    put(19, PAGE_USAGE_OTHER);              // no owner table known
    put(20, PAGE_USAGE_HEAP);               // map bits wrong
    catalog_.bad_map.insert(20);
    put(21, PAGE_USAGE_TABLE);  // row offset past the page
    catalog_.in_set.insert(21);
    page_put16(images_[21].data(), 30, kPageSize - 4);
    rewrite(21);
    put(22, PAGE_USAGE_HEAP);             // checksum fails on disk
    put(23, 30);                          // usage above the known codes
    put(24, PAGE_USAGE_INDEX, false, 9);  // free page of a missing table: passes
    std::string path = file_->name();
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    char junk = 0x55;
    ASSERT_EQ(pwrite(fd, &junk, 1, off_t(22) * kPageSize + 900), 1);
    close(fd);

    EXPECT_FALSE(ValidatePages(file_, v_));
    std::map<uint32_t, int> want;
    for (uint32_t i : {12u, 13u, 14u, 15u, 16u, 17u, 18u, 19u, 20u, 21u, 22u, 23u}) want[i] = 1;
    EXPECT_EQ(failed(), want);
    for (const std::string &l : catalog_.lines) EXPECT_NE(l.find(path), std::string::npos) << l;
}

TEST_F(ValidatePagesTest, WithoutCatalogAnswersTableAndIndexPagesPass) {
    put(11, PAGE_USAGE_TABLE);
    put(12, PAGE_USAGE_INDEX, true, 9);
    PageValidation bare;
    bare.context = &catalog_;
    bare.is_free = v_.is_free;
    bare.print = v_.print;
    EXPECT_TRUE(ValidatePages(file_, bare));
    put(13, PAGE_USAGE_NEW);
    EXPECT_FALSE(ValidatePages(file_, bare));
    EXPECT_EQ(failed().count(13), 1u);
}

}  // namespace
