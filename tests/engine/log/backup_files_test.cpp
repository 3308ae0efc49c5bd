// Backup records and the backup history file: each record's bytes at their
// offsets, round trips, hostile records refused (a table of damage), the
// image target names, the history line's fields (quotes doubled, cut
// prefix), its place by OVLOGDIR and HOME, owner-only appends that stay
// whole under concurrent writers, a link at the file refused with the
// warning.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/backup_files.h"
#include "engine/log/backup_history.h"
#include "engine/request/request_context.h"
#include "tests/support/test_files.h"

namespace {

// Only the top byte needs the cast: a uint8_t is promoted to int before the shift, and a value of
// 0x80 or more moved up by 24 would not fit a signed int.
uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// The low word comes first, so the bytes 02 00 00 00 01 00 00 00 read as 0x100000002.
uint64_t le64(const uint8_t *p) { return le32(p) | uint64_t(le32(p + 4)) << 32; }
// strnlen stops at the field's width, so a field that has lost its terminator gives width
// characters instead of running on into the next field.
std::string text_at(const uint8_t *p, size_t width) { return std::string(reinterpret_cast<const char *>(p), strnlen(reinterpret_cast<const char *>(p), width)); }

// Fixed time, user and target keep the expected bytes and history lines constant. The history
// tests spell these same values out, so a change here must be made there too.
BackupHeader sample_header() {
    BackupHeader h;
    backup_header_init(&h, "demo.db", false, BACKUP_KIND_FULL, BACKUP_MODE_ARCHIVE);
    BACKUP_SET(h.timestamp, "2026-12-17 01:02:03.000");
    BACKUP_SET(h.user, "DBA");
    BACKUP_SET(h.target, "kml::/tapes/one");
    return h;
}

TEST(BackupRecords, HeaderBytesSitAtTheirOffsetsAndRoundTrip) {
    BackupHeader h = sample_header();
    // Four different bytes, so a word written in the wrong byte order or at a neighbouring offset
    // cannot pass the check at offset 48.
    h.words[2] = 0x01020304;
    uint8_t b[BACKUP_HEADER_BYTES];
    backup_header_encode(h, b);
    EXPECT_EQ(text_at(b, 32), "demo.db");
    EXPECT_EQ(text_at(b + 32, 8), "OVXn");
    EXPECT_EQ(le32(b + 48), 0x01020304u);
    EXPECT_EQ(text_at(b + 64, 32), "2026-12-17 01:02:03.000");
    EXPECT_EQ(text_at(b + 96, 32), "DBA");
    EXPECT_EQ(le32(b + 128), 1u);
    EXPECT_EQ(text_at(b + 132, 8), "Full");
    EXPECT_EQ(text_at(b + 140, 5), "Othr");
    // The version field is three bytes, 145 to 147. The fields around it touch without gaps: 132 +
    // 8 = 140, 140 + 5 = 145, 145 + 3 = 148, 148 + 8 = 156, and the target's 1024 bytes end at
    // 1180, where the last word begins.
    EXPECT_EQ(text_at(b + 145, 3), "5");
    EXPECT_EQ(text_at(b + 148, 8), "Arch");
    EXPECT_EQ(text_at(b + 156, 1024), "kml::/tapes/one");
    EXPECT_EQ(le32(b + 1180), 0u);
    BackupHeader back;
    ASSERT_TRUE(backup_header_decode(b, &back));
    // This compares the whole structs and not just the texts, so whatever stands behind each
    // terminator must come back the same as well.
    EXPECT_EQ(memcmp(&back, &h, sizeof(h)), 0);
    EXPECT_EQ(backup_header_version(back), 5u);
    EXPECT_FALSE(backup_header_is_kj(back));

    // Texts longer than their field are cut, keeping the terminator.
    BACKUP_SET(h.db_name, std::string(40, 'n').c_str());
    backup_header_encode(h, b);
    // The name field has 32 bytes, so of 40 characters 31 remain and byte 31 holds the zero.
    EXPECT_EQ(text_at(b, 32), std::string(31, 'n'));
    EXPECT_EQ(b[31], 0);
}

TEST(BackupRecords, PlanFileAndStoreRecordsAtTheirOffsets) {
    BackupPlan p;
    BACKUP_SET(p.db_name, "demo.db");
    p.page_size = 4096;
    // The total needs more than 32 bits: an encoder that kept only the low word would read back as
    // 2.
    p.total_pages = 0x100000002ull;
    p.file_count = 3;
    uint8_t pb[BACKUP_PLAN_BYTES];
    backup_plan_encode(p, pb);
    EXPECT_EQ(le64(pb + 64), 4096u);
    EXPECT_EQ(le64(pb + 72), 0x100000002ull);
    EXPECT_EQ(le32(pb + 80), 3u);
    EXPECT_EQ(le32(pb + 84), 0u);
    BackupPlan pback;
    ASSERT_TRUE(backup_plan_decode(pb, &pback));
    EXPECT_EQ(pback.total_pages, p.total_pages);

    BackupFileEntry f;
    BACKUP_SET(f.dbspace, "translog");
    BACKUP_SET(f.file_name, "demo.log");
    f.pages = 77;
    // 13 is the highest file index that the decoder accepts; the damage table below shows 14
    // refused.
    f.index = 13;
    uint8_t fb[BACKUP_FILE_BYTES];
    backup_file_encode(f, fb);
    EXPECT_EQ(text_at(fb, 128), "translog");
    EXPECT_EQ(text_at(fb + 128, 1024), "demo.log");
    EXPECT_EQ(le64(fb + 1168), 77u);
    EXPECT_EQ(le32(fb + 1176), 13u);
    // The role and the subkind are not set above, so these two checks pin the defaults of a new
    // entry: role 1 with subkind 0, a pair the decoder accepts.
    EXPECT_EQ(le32(fb + 1180), 1u);
    EXPECT_EQ(le32(fb + 1184), 0u);
    BackupFileEntry fback;
    ASSERT_TRUE(backup_file_decode(fb, BACKUP_FILE_BYTES, &fback));
    ASSERT_TRUE(backup_file_decode(fb, BACKUP_FILE_BYTES_V1, &fback)) << "a version-1 record lacks the last word";
    EXPECT_EQ(fback.pages, 77u);
    // 1000 bytes match neither record length and would end inside the file name, which runs from
    // 128 to 1152.
    EXPECT_FALSE(backup_file_decode(fb, 1000, &fback));

    BackupStoreRecord s;
    BACKUP_SET(s.db_name, "demo.db");
    s.end = 1;
    s.kind = BACKUP_KIND_LOG_ONLY;
    uint8_t sb[BACKUP_STORE_BYTES];
    backup_store_encode(s, sb);
    // The marker fills its 40 bytes with no terminator and the database name follows at once, so
    // the text is taken by length and not up to a zero.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(sb), 40), "Kelmar Begin/End-of-Store Record .......");
    EXPECT_EQ(text_at(sb + 40, 32), "demo.db");
    EXPECT_EQ(sb[72], 1);
    // The end flag and the kind take one byte each. 4 is the last valid kind, and the damage table
    // writes 5 here.
    EXPECT_EQ(sb[74], 4);
    EXPECT_TRUE(backup_is_store_record(sb, sizeof(sb)));
    // The first 100 bytes still hold the whole first marker, so a matching start is not enough:
    // the block must also be long enough.
    EXPECT_FALSE(backup_is_store_record(sb, 100)) << "a short block is no store record";
    BackupStoreRecord sback;
    ASSERT_TRUE(backup_store_decode(sb, sizeof(sb), &sback));
    EXPECT_EQ(sback.end, 1);
}

// Each case damages one encoded record; the decoder must refuse it.
TEST(BackupRecords, DamagedRecordsAreRefused) {
    uint8_t hb[BACKUP_HEADER_BYTES], pb[BACKUP_PLAN_BYTES], fb[BACKUP_FILE_BYTES], sb[BACKUP_STORE_BYTES];
    // Encodes all four records afresh, so that a case starts from valid bytes and a refusal can
    // only come from its own damage. The page size, the file count and the file name are set
    // because the decoders refuse records that lack them.
    auto reset = [&] {
        backup_header_encode(sample_header(), hb);
        BackupPlan p;
        p.page_size = 4096;
        p.file_count = 2;
        backup_plan_encode(p, pb);
        BackupFileEntry f;
        BACKUP_SET(f.dbspace, "system");
        BACKUP_SET(f.file_name, "demo.db");
        backup_file_encode(f, fb);
        BackupStoreRecord s;
        backup_store_encode(s, sb);
    };
    // memcpy writes at any offset without asking for alignment, and it stores the value in the
    // machine's own byte order, which has to match the records' order.
    auto put32 = [](uint8_t *p, uint32_t v) { memcpy(p, &v, 4); };  // the target is little-endian
    struct Case {
        const char *what;
        std::function<void()> damage;
        int record;  // 0 header, 1 plan, 2 file, 3 store
    };
    // Several rows leave all but one rule satisfied. 131072 is a power of two, so only the upper
    // limit refuses it. Setting pb[68] makes the page size 0x100001000, whose low word is still a
    // valid 4096, so the high word must be looked at; fb[1172] does the same for the page count.
    // "555" fills the version field and leaves no room for a terminator, while "5a" is terminated
    // and fails on its letter.
    const Case cases[] = {
        {"header name without terminator", [&] { memset(hb, 'x', 32); }, 0},
        {"header target without terminator", [&] { memset(hb + 156, 'x', 1024); }, 0},
        {"header version not decimal", [&] { memcpy(hb + 145, "5a", 3); }, 0},
        {"header version without terminator", [&] { memcpy(hb + 145, "555", 3); }, 0},
        {"plan page size 0", [&] { memset(pb + 64, 0, 8); }, 1},
        {"plan page size not a power of two", [&] { put32(pb + 64, 3000); }, 1},
        {"plan page size too large", [&] { put32(pb + 64, 131072); }, 1},
        {"plan page size above 32 bits", [&] { pb[68] = 1; }, 1},
        {"plan without files", [&] { put32(pb + 80, 0); }, 1},
        {"plan with too many files", [&] { put32(pb + 80, 65); }, 1},
        {"plan name without terminator", [&] { memset(pb, 'x', 32); }, 1},
        {"file index 14", [&] { put32(fb + 1176, 14); }, 2},
        {"file role 3", [&] { put32(fb + 1180, 3); }, 2},
        {"role-2 store without subkind", [&] { put32(fb + 1180, 2); }, 2},
        {"role-1 file with a subkind", [&] { put32(fb + 1184, 1); }, 2},
        {"file without a name", [&] { memset(fb + 128, 0, 1024); }, 2},
        {"file name without terminator", [&] { memset(fb + 128, 'x', 1024); }, 2},
        {"dbspace name without terminator", [&] { memset(fb, 'x', 128); }, 2},
        {"file pages beyond 32-bit page numbers", [&] { fb[1172] = 1; }, 2},
        {"store end flag 2", [&] { sb[72] = 2; }, 3},
        {"store kind 5", [&] { sb[74] = 5; }, 3},
        {"store reserved byte set", [&] { sb[80] = 1; }, 3},
        {"store second marker changed", [&] { sb[100] ^= 1; }, 3},
        {"store first marker changed", [&] { sb[0] ^= 1; }, 3},
    };
    for (const Case &c : cases) {
        reset();
        c.damage();
        BackupHeader h;
        BackupPlan p;
        BackupFileEntry f;
        BackupStoreRecord s;
        // Only the damaged record is decoded, into an object made new for this case, so nothing is
        // left over from an earlier decode.
        bool decoded = c.record == 0   ? backup_header_decode(hb, &h)
                       : c.record == 1 ? backup_plan_decode(pb, &p)
                       : c.record == 2 ? backup_file_decode(fb, BACKUP_FILE_BYTES, &f)
                                       : backup_store_decode(sb, sizeof(sb), &s);
        EXPECT_FALSE(decoded) << c.what;
    }
    // An empty version field is version 1; "6" decodes and the reader
    // refuses it by its number.
    reset();
    memset(hb + 145, 0, 3);
    BackupHeader h;
    ASSERT_TRUE(backup_header_decode(hb, &h));
    EXPECT_EQ(backup_header_version(h), 1u);
    // Copies the digit and its terminator; the third byte is still zero from the memset above.
    memcpy(hb + 145, "6", 2);
    ASSERT_TRUE(backup_header_decode(hb, &h));
    EXPECT_EQ(backup_header_version(h), 6u);
}

TEST(BackupRecords, KindAndMediaTextsAndImageTargets) {
    // The upper bound is included, so the log-only kind is tested too. The round trip holds only
    // while no two kinds share a text.
    for (uint8_t k = 0; k <= BACKUP_KIND_LOG_ONLY; ++k) {
        uint8_t back = backup_kind_from_text(backup_kind_text(k));
        EXPECT_EQ(back, k) << int(k);
    }
    EXPECT_EQ(backup_kind_from_text("Othr"), BACKUP_KIND_DBFILES);
    EXPECT_STREQ(backup_media_text(BACKUP_MODE_NONE), "Othr");
    EXPECT_STREQ(backup_media_text(BACKUP_MODE_IMAGE), "Imag");
    struct {
        const char *dir, *source, *target;
    } cases[] = {
        {"/b", "/data/demo.db", "/b/demo.db"},
        {"/b/", "/data/demo.db", "/b/demo.db"},
        {"rel", "demo.log", "rel/demo.log"},
        {"", "/x/y.db", "/y.db"},
    };
    // The target is the folder joined with the last component of the source. A slash is added only
    // when the folder does not end in one, so "/b" and "/b/" give the same path and an empty
    // folder gives a path in the root.
    for (auto &c : cases) EXPECT_EQ(backup_image_target(c.dir, c.source), c.target) << c.dir << " " << c.source;
}

// Runs the body with an environment variable set (or unset: null), then
// puts it back.
struct EnvSet {
    EnvSet(const char *name, const char *value) : name_(name) {
        const char *old = getenv(name);
        // Remembers whether the variable existed at all, so that one set to an empty text comes
        // back empty and is not removed.
        had_ = old != nullptr;
        // A copy is needed because the text getenv points to may change or go away with the setenv
        // below.
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~EnvSet() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    // Only the pointer is kept, so the name must outlive the object; the tests here pass literals.
    const char *name_;
    bool had_;
    std::string old_;
};

TEST(BackupHistory, LineFieldsAndParsingBack) {
    BackupHeader h = sample_header();
    // A null comment and an empty one write the same '' and parse back as empty. A comment of two
    // quotes becomes six: each is doubled, which makes four, and one encloses them at either end.
    // The comment a', 'b contains what looks like a field boundary, and only the doubling tells
    // the parser that it is text.
    struct {
        const char *comment, *line_end, *parsed;
    } cases[] = {
        {"it's done", ", kml::/tapes/one, 'it''s done'", "it's done"},
        {nullptr, ", kml::/tapes/one, ''", ""},
        {"", ", kml::/tapes/one, ''", ""},
        {"a', 'b", ", kml::/tapes/one, 'a'', ''b'", "a', 'b"},
        {"''", ", kml::/tapes/one, ''''''", "''"},
    };
    for (auto &c : cases) {
        std::string line = backup_history_line("BACKUP", h, c.comment);
        // The header stores the version as "5", while the line writes it as 5.0.
        EXPECT_EQ(line, std::string("BACKUP, 5.0, demo.db, OVXn, '2026-12-17 01:02:03.000', DBA, Full, Arch") + c.line_end);
        BackupHistoryEntry e;
        ASSERT_TRUE(backup_history_parse(line, &e)) << line;
        EXPECT_EQ(e.operation, "BACKUP");
        EXPECT_EQ(e.version, "5.0");
        EXPECT_EQ(e.db_name, "demo.db");
        EXPECT_EQ(e.tag, "OVXn");
        EXPECT_EQ(e.timestamp, "2026-12-17 01:02:03.000");
        EXPECT_EQ(e.user, "DBA");
        EXPECT_EQ(e.kind, "Full");
        EXPECT_EQ(e.media, "Arch");
        EXPECT_EQ(e.target, "kml::/tapes/one");
        EXPECT_EQ(e.comment, c.parsed);
    }
    // A target holding ", '" stays whole.
    BACKUP_SET(h.target, "/b, 'x");
    BackupHistoryEntry e;
    // The target is written without quotes, so this line ends in /b, 'x, 'c' and the parser must
    // not take the first comma and quote as the start of the comment.
    ASSERT_TRUE(backup_history_parse(backup_history_line("RESTORE", h, "c"), &e));
    EXPECT_EQ(e.target, "/b, 'x");
    EXPECT_EQ(e.comment, "c");
    // The fixed fields are cut to 299 bytes together; the target is whole.
    BACKUP_SET(h.target, std::string(1000, 't').c_str());
    std::string line = backup_history_line("BACKUP", h, "");
    EXPECT_NE(line.find(std::string(1000, 't')), std::string::npos);
    // The last two lines have all ten fields. One has no quotes around the timestamp, and the
    // other quotes it but leaves the comment's closing quote out.
    for (const char *bad : {"", "BACKUP, 5.0", "BACKUP, 5.0, a, b, c, d, e, f, g, 'x'", "BACKUP, 5.0, a, b, 'c', d, e, f, g, 'x"})
        EXPECT_FALSE(backup_history_parse(bad, &e)) << bad;
}

TEST(BackupHistory, PlacedByOvlogdirOrHomeAppendedOwnerOnlyAndWhole) {
    const std::string dir = make_scratch_dir("backup-history");
    const std::string home = dir + "/home";
    ASSERT_TRUE(make_dirs(home));
    EnvSet h("HOME", home.c_str());
    {
        // A folder that does not exist is passed over for HOME, where the file name gets a leading
        // dot. The inner scope puts the variable back before the next EnvSet saves it.
        EnvSet l("OVLOGDIR", (dir + "/missing").c_str());
        EXPECT_EQ(backup_history_path(), home + "/.backup.kml");
    }
    EnvSet l("OVLOGDIR", dir.c_str());
    const std::string path = dir + "/backup.kml";
    ASSERT_EQ(backup_history_path(), path);

    BackupHeader hd = sample_header();
    // Switched-off history counts as success, so the stat below is what shows that no file was
    // made.
    ASSERT_TRUE(backup_history_append("BACKUP", hd, "first", false)) << "history off writes nothing";
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    ASSERT_TRUE(backup_history_append("BACKUP", hd, "first", true));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Writers on real threads: every line arrives whole.
    std::vector<std::thread> threads;
    // The thread number is captured by value because the loop goes on changing it. The header is
    // shared by reference, which works because the threads only read it and are joined before it
    // goes away.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, &hd] {
            for (int i = 0; i < 50; ++i)
                backup_history_append("RESTORE", hd, ("t" + std::to_string(t) + "-" + std::to_string(i)).c_str(), true);
        });
    for (auto &t : threads) t.join();
    std::vector<BackupHistoryEntry> entries;
    ASSERT_TRUE(ov_read_backup_history(&entries));
    // One line from before the threads plus 4 times 50 from them. The threads do not check their
    // appends, so a lost line shows up here.
    ASSERT_EQ(entries.size(), 201u);
    EXPECT_EQ(entries[0].comment, "first");
    std::vector<int> seen(200, 0);
    for (size_t i = 1; i < entries.size(); ++i) {
        int t = 0, n = 0;
        ASSERT_EQ(sscanf(entries[i].comment.c_str(), "t%d-%d", &t, &n), 2) << entries[i].comment;
        // Each writer owns 50 slots: t0-0 counts in slot 0 and t3-49 in slot 199, the last one.
        ++seen[t * 50 + n];
    }
    for (int s : seen) EXPECT_EQ(s, 1);
}

TEST(BackupHistory, ALinkAtTheFileIsRefusedWithTheWarning) {
    const std::string dir = make_scratch_dir("backup-history-link");
    // The link's target exists and is empty, so any byte written through the link would show in
    // the last check.
    write_file(dir + "/elsewhere", "");
    ASSERT_EQ(symlink((dir + "/elsewhere").c_str(), (dir + "/backup.kml").c_str()), 0);
    EnvSet l("OVLOGDIR", dir.c_str());
    a_request req;
    RequestScope scope(&req);
    EXPECT_FALSE(backup_history_append("BACKUP", sample_header(), "", true));
    EXPECT_EQ(req.error.entry, uint32_t(WARN_BACKUP_HISTORY_FILE));
    // The warning names the path of the link itself, not the file it leads to.
    EXPECT_STREQ(req_error_param(&req.error, 0), (dir + "/backup.kml").c_str());
    EXPECT_EQ(read_file(dir + "/elsewhere"), "") << "nothing written through the link";
}

}  // namespace
