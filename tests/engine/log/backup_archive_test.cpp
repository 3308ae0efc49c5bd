// Archives through the device set and the test libraries in testlib/kml:
// an archive of three files over two devices (default library called
// directly, another through device threads) decoded record by record and
// run by run by an independent Python reader, then restored byte-equal;
// pad mode; a device failing mid-way; damaged and truncated archives
// refused with their entries; library names and entry points checked;
// RESTORE's target names (absolute and ".." names refused, RENAME with
// quotes and statement text taken as a name, a link at a target refused);
// the registry shared and kept with OVX_KEEP_BACKUP_DLLS.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "engine/log/backup_archive.h"
#include "engine/log/backup_archive_stream.h"
#include "engine/request/request_context.h"
#include "tests/engine/log/archive_decoder.h"
#include "tests/support/python_oracle.h"
#include "tests/support/test_files.h"
#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/messages/tres_res_file.h"

namespace {

// The page size shared by the source reads, the generated files, the plan and the size arithmetic
// below. The decoder's expected plan line spells it out as 4096, so a change here must be made
// there too.
constexpr uint32_t kPage = 4096;

// Files on disk as the archive's page source (index -> path).
class FilesSource final : public ArchivePageSource {
public:
    // Keyed by the index in the file records. An index with no entry yields an empty path through
    // operator[], so open fails and Read answers false.
    std::map<uint32_t, std::string> paths;
    // Opens, reads at an offset and closes on each call, so no file position carries over between
    // calls.
    bool Read(const BackupFileEntry &f, uint32_t first, void *buffer, uint32_t pages, uint32_t *got) override {
        int fd = open(paths[f.index].c_str(), O_RDONLY);
        if (fd < 0) return false;
        // pread may return fewer bytes than asked near the end of the file. The count is then
        // rounded down to whole pages: asking for 8 pages from page 32 of the 33-page log gives 1,
        // and asking from page 33 gives 0 while still answering true.
        ssize_t n = pread(fd, buffer, size_t(pages) * kPage, off_t(first) * kPage);
        close(fd);
        if (n < 0) return false;
        *got = uint32_t(n) / kPage;
        return true;
    }
};

// Fills a file with bytes that depend only on the seed and returns them, so that restored files
// can be compared with memory. Different seeds for the three files make a mix-up between them show
// as a mismatch.
std::string pattern_file(const std::string &path, uint32_t pages, uint32_t seed) {
    std::string s(size_t(pages) * kPage, 0);
    uint32_t x = seed;
    for (char &c : s) {
        // Unsigned arithmetic wraps modulo 2^32, so the sequence is well defined.
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of this kind of generator repeat after very
        // short cycles and would make pages look alike.
        c = char(x >> 16);
    }
    write_file(path, s);
    return s;
}

// One CRC over the whole string equals the decoder's CRC chained page by page, since zlib carries
// the running value across calls; hence the decimal text can be compared directly.
std::string crc_of(const std::string &s) {
    return std::to_string(crc32(0, reinterpret_cast<const Bytef *>(s.data()), uInt(s.size())));
}

// Holds one description of a three-file database that backup() and restore() work from. Tests
// alter entries in files before calling backup(), and the change lasts for the later backups of
// that test.
class BackupArchive : public ::testing::Test {
protected:
    void SetUp() override {
        // A process-wide setting that makes device prefixes resolve to the test libraries;
        // TearDown undoes it.
        backup_set_library_dirs(ORV_KML_TEST_DIR);
        dir = make_scratch_dir("backup-archive");
        src = dir + "/src";
        ASSERT_TRUE(make_dirs(src));
        main_bytes = pattern_file(src + "/demo.db", 40, 1);
        space_bytes = pattern_file(src + "/space1.dbs", 20, 2);
        log_bytes = pattern_file(src + "/demo.log", 33, 3);  // past its recorded count of 30
        // The keys must match the index fields set below, as Read finds its file through them.
        source.paths = {{0, src + "/demo.db"}, {1, src + "/space1.dbs"}, {13, src + "/demo.log"}};
        backup_header_init(&header, "demo.db", false, BACKUP_KIND_FULL, BACKUP_MODE_ARCHIVE);
        BACKUP_SET(header.user, "DBA");
        plan.page_size = kPage;
        BACKUP_SET(plan.db_name, "demo.db");
        // 40 + 20: the log's pages are left out of the total.
        plan.total_pages = 60;
        files.resize(3);
        BACKUP_SET(files[0].dbspace, "system");
        // The main file is recorded with an absolute path, the other two with bare names.
        // Restoring still works elsewhere because the main target comes from the caller's
        // argument, not from this record.
        BACKUP_SET(files[0].file_name, (src + "/demo.db").c_str());
        files[0].pages = 40;
        BACKUP_SET(files[1].dbspace, "space1");
        BACKUP_SET(files[1].file_name, "space1.dbs");
        files[1].pages = 20;
        files[1].index = 1;
        BACKUP_SET(files[2].dbspace, "translog");
        BACKUP_SET(files[2].file_name, "demo.log");
        // Three fewer than the file really has, so a round trip proves that the log is copied up
        // to its real end, not up to this count.
        files[2].pages = 30;
        files[2].index = 13;
        plan.file_count = 3;
    }
    void TearDown() override { backup_set_library_dirs(nullptr); }

    // Writes the archive; answers the error entry (715 on success).
    uint32_t backup(const std::vector<std::string> &devices, std::string *param = nullptr) {
        // Errors are collected in this request. It is declared before the device set, so it
        // outlives the set's destructor.
        a_request req;
        RequestScope scope(&req);
        std::vector<BackupDevice> list;
        for (const std::string &d : devices) list.push_back({d, 0, 0});
        ArchiveDeviceSet set(list, "demo.db", false, BACKUP_KIND_FULL);
        // The recorded target is the first device's full text, prefix included; the decoder's
        // header line is checked against it.
        BACKUP_SET(header.target, devices[0].c_str());
        // The chain stops at the first failure, so the entry reported belongs to that step.
        // CloseAll is reached only after a complete write; otherwise the set's destructor ends
        // things.
        if (set.Open(1, true) && archive_write(&set, header, plan, files, BACKUP_KIND_FULL, &source)) set.CloseAll(0);
        // Without an error parameter the caller's string is left as it was, so a value from an
        // earlier call can remain; check the entry as well.
        if (param && req_error_param(&req.error, 0)) *param = req_error_param(&req.error, 0);
        return req.error.entry;
    }
    // Reads it back into files under out; answers the error entry.
    uint32_t restore(const std::vector<std::string> &devices, const std::string &main,
                     const std::vector<RestoreRename> &renames = {}, std::string *param = nullptr,
                     std::vector<std::string> *targets_out = nullptr) {
        a_request req;
        RequestScope scope(&req);
        std::vector<BackupDevice> list;
        for (const std::string &d : devices) list.push_back({d, 0, 0});
        ArchiveDeviceSet set(list, "", false, BACKUP_KIND_FULL);
        ArchiveContents c;
        std::vector<std::string> targets;
        // The order matters: records are read first, then target names are settled from them, and
        // only then are files written. A refused name therefore stops the restore before
        // archive_restore_files runs.
        if (set.Open(0, false) && archive_read_records(&set, &c) &&
            archive_restore_targets(main.c_str(), c, renames, &targets) &&
            archive_restore_files(&set, c, targets, 0))
            set.CloseAll(0);
        if (param && req_error_param(&req.error, 0)) *param = req_error_param(&req.error, 0);
        // Copied after failures too, when the list may be empty or partial.
        if (targets_out) *targets_out = targets;
        return req.error.entry;
    }

    std::string dir, src;
    std::string main_bytes, space_bytes, log_bytes;
    FilesSource source;
    BackupHeader header;
    BackupPlan plan;
    std::vector<BackupFileEntry> files;
};

TEST_F(BackupArchive, TwoDevicesRoundTripAndAnIndependentReaderAgrees) {
    // Runs the same checks with the library called directly and with one driven through device
    // threads.
    for (const char *prefix : {"kml", "tst"}) {
        SCOPED_TRACE(prefix);
        const std::string a = dir + "/" + prefix + "-a", b = dir + "/" + prefix + "-b";
        ASSERT_EQ(backup({std::string(prefix) + "::" + a, std::string(prefix) + "::" + b}), 715u);

        // Only the first device is decoded, as it carries the page runs. The second is checked by
        // size: 1184 + 88 + 3576 + 128 + 4096 = 9072 bytes.
        const std::vector<std::string> lines = python_oracle(kArchiveDecoder, {a});
        const std::string target = std::string(prefix) + "::" + a;
        // The log line shows 30 recorded pages but its run shows 33: for index 13 the decoder goes
        // on after the recorded count until it meets the store record marker. The final "end 0"
        // means that no bytes follow the end record.
        const std::vector<std::string> expected = {
            "header demo.db OVXn Full 5 Arch " + target,
            "plan demo.db 4096 60 3",
            "file system " + src + "/demo.db 40 0 1",
            "file space1 space1.dbs 20 1 1",
            "file translog demo.log 30 13 1",
            "begin demo.db 0",
            "pages 0 40 " + crc_of(main_bytes),
            "pages 1 20 " + crc_of(space_bytes),
            "pages 13 33 " + crc_of(log_bytes),
            "end 0",
        };
        EXPECT_EQ(lines, expected);
        // The second device holds the records and the end record, not the runs.
        EXPECT_EQ(read_file(b).size(), size_t(1184 + 88 + 3 * 1192 + 128 + kPage));

        const std::string out = dir + "/" + prefix + "-restored";
        ASSERT_TRUE(make_dirs(out));
        // The main name is given without an extension on purpose; the restored file is looked for
        // as demo.db.
        ASSERT_EQ(restore({std::string(prefix) + "::" + a, std::string(prefix) + "::" + b}, out + "/demo"), 715u);
        EXPECT_EQ(read_file(out + "/demo.db"), main_bytes) << "default extension added";
        EXPECT_EQ(read_file(out + "/space1.dbs"), space_bytes);
        EXPECT_EQ(read_file(out + "/demo.log"), log_bytes) << "the log is read past its count to the end record";
        struct stat st;
        ASSERT_EQ(stat((out + "/demo.db").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A full archive never overwrites a file that exists.
        std::string param;
        // The files from the restore above are still in place, so the main target already exists
        // and its full path is reported.
        EXPECT_EQ(restore({std::string(prefix) + "::" + a}, out + "/demo.db", {}, &param), uint32_t(ERR_RESTORE_TARGET));
        EXPECT_EQ(param, out + "/demo.db");
    }
}

TEST_F(BackupArchive, PadModeWritesShortRecordsAs2048Bytes) {
    const std::string a = dir + "/pad-a";
    // The size expected below is 12288 bytes of padded records plus 94 pages, 397312 in all. The
    // end record already fills a page and gets no padding.
    ASSERT_EQ(backup({"pad::" + a}), 715u);
    // header, plan, 3 file records and the begin record padded; runs whole.
    EXPECT_EQ(read_file(a).size(), size_t(6 * 2048 + (40 + 20 + 33) * kPage + kPage));
    const std::string out = dir + "/pad-out";
    ASSERT_TRUE(make_dirs(out));
    // Succeeds only if the reader skips the padding after the short records; otherwise later
    // records would be read at wrong offsets.
    ASSERT_EQ(restore({"pad::" + a}, out + "/demo.db"), 715u);
    EXPECT_EQ(read_file(out + "/demo.log"), log_bytes);
}

TEST_F(BackupArchive, LibraryFailuresAndNamesAreRefusedWithTheirEntries) {
    // A baseline rather than zero, since libraries kept by another test in the same process may
    // still be registered.
    const uint32_t loaded = backup_dll_registry_size();
    std::string param;
    // A device failing mid-way fails the backup with the library's text.
    EXPECT_EQ(backup({"tst::" + dir + "/f1", "tst::" + dir + "/f2?fail_write=3"}, &param), uint32_t(ERR_BACKUP_LIBRARY));
    EXPECT_EQ(param, "device full at write 3");
    // Six records precede the first page run, so the ninth write falls among the runs, while the
    // third write above is still a file record.
    EXPECT_EQ(backup({"kml::" + dir + "/f3?fail_write=9"}, &param), uint32_t(ERR_BACKUP_LIBRARY));
    EXPECT_EQ(param, "device full at write 9") << "a page run on the first device";
    EXPECT_EQ(backup({"tst::" + dir + "/f4?fail_open"}, &param), uint32_t(ERR_BACKUP_LIBRARY));
    EXPECT_EQ(param, "cannot open device");
    // Bad prefixes, and sets that mix libraries, report the prefix itself; a library that cannot
    // be found reports the file name built from it, so an empty prefix gives libbr.so. A library
    // that is found but unsuitable reports an entry point instead.
    struct {
        std::vector<std::string> devices;
        uint32_t entry;
        const char *param;
    } cases[] = {
        {{"../kml::" + dir + "/x"}, ERR_BACKUP_LIBRARY_NAME, "../kml"},
        {{"a/b::" + dir + "/x"}, ERR_BACKUP_LIBRARY_NAME, "a/b"},
        {{"kml::" + dir + "/x", "tst::" + dir + "/y"}, ERR_BACKUP_LIBRARY_NAME, "kml"},
        {{"none::" + dir + "/x"}, ERR_BACKUP_LIBRARY_NAME, "libnonebr.so"},
        {{"::" + dir + "/x"}, ERR_BACKUP_LIBRARY_NAME, "libbr.so"},
        {{"noread::" + dir + "/x"}, ERR_BACKUP_ENTRY_POINT, "kml_read"},
        {{"badver::" + dir + "/x"}, ERR_BACKUP_ENTRY_POINT, "kml_queryapi"},
    };
    for (auto &c : cases) {
        EXPECT_EQ(backup(c.devices, &param), c.entry) << c.devices[0];
        EXPECT_EQ(param, c.param) << c.devices[0];
    }
    // A library's text made from the engine's messages through the format
    // callback: on the worker (the default library) and on a device thread.
    {
        UTTresResFile res;
        msg_catalog catalog;
        // Falls back to the current directory when the variable is not set.
        const char *b = getenv("ORV_BINARY_DIR");
        ASSERT_EQ(res.open((std::string(b ? b : ".") + "/res/orvlgen10.res").c_str()), 1);
        msg_catalog_init(&catalog, nullptr);
        UTResFile *res_files[] = {&res};
        msg_catalog_set_files(&catalog, res_files, 1);
        // Installs a pointer to a local object for the whole process, so it must be taken back
        // before this block ends.
        msg_set_server_catalog(&catalog);
        for (const char *prefix : {"kml", "tst"}) {
            // The name expected in the message is the device path without the "?" option that
            // follows it.
            const std::string name = dir + "/m-" + prefix;
            EXPECT_EQ(backup({std::string(prefix) + "::" + name + "?fail_open_message=19105"}, &param),
                      uint32_t(ERR_BACKUP_LIBRARY));
            EXPECT_EQ(param, "Database file '" + name + "' cannot be started: device offline") << prefix;
        }
        // Done while catalog and res still exist, so no later message lookup can reach destroyed
        // objects.
        msg_set_server_catalog(nullptr);
    }
    // Prefixes differing only by case name one library.
    EXPECT_EQ(backup({"kml::" + dir + "/c1", "KML::" + dir + "/c2"}), 715u);
    // Nothing the libraries loaded stays once their sets are gone.
    EXPECT_EQ(backup_dll_registry_size(), loaded);
}

TEST_F(BackupArchive, DamagedAndTruncatedArchivesAreRefused) {
    const std::string a = dir + "/good", b = dir + "/good-b";
    ASSERT_EQ(backup({"tst::" + a, "tst::" + b}), 715u);
    // The first device's content, 390000 bytes: 4976 of records, 93 pages of runs and one page for
    // the end record.
    const std::string good = read_file(a);
    struct Case {
        const char *what;
        size_t offset;  // byte changed, or the length kept when cut
        int change;     // -1 cut at offset
        uint32_t entry;
    };
    // Offset of the first page run, 4976. Offsets below it hit the records, later ones the runs or
    // the end record.
    const uint32_t runs = 1184 + 88 + 3 * 1192 + 128;
    // Changed bytes are expected as an unreadable archive, cuts as a library error because the
    // device runs out of data. For the page size, 4096 is stored as 00 10 in its low bytes, and
    // replacing the 10 by 0B gives 0x0B00, or 2816. The index of the first file record lies at
    // 1272 + 1168 + 8.
    const Case cases[] = {
        {"version 6", 145, '6', ERR_ARCHIVE_UNREADABLE},
        {"page size 2816", 1184 + 64 + 1, 0x0B, ERR_ARCHIVE_UNREADABLE},
        {"file index 14", 1272 + 1176, 14, ERR_ARCHIVE_UNREADABLE},
        {"begin record marker", runs - 128 + 3, 'x', ERR_ARCHIVE_UNREADABLE},
        {"end record flag", good.size() - kPage + 72, 0, ERR_ARCHIVE_UNREADABLE},
        {"cut inside the header", 600, -1, ERR_BACKUP_LIBRARY},
        {"cut inside the file records", 2000, -1, ERR_BACKUP_LIBRARY},
        {"cut inside a page run", runs + 5000, -1, ERR_BACKUP_LIBRARY},
        {"cut before the end record", good.size() - kPage, -1, ERR_BACKUP_LIBRARY},
        {"cut to nothing", 0, -1, ERR_BACKUP_LIBRARY},
    };
    for (const Case &c : cases) {
        std::string bad = c.change == -1 ? good.substr(0, c.offset) : good;
        if (c.change != -1) bad[c.offset] = char(c.change);
        write_file(dir + "/bad", bad);
        // The distance from the array's start is the case number, which gives each case its own
        // directory, so files left by one cannot block the next. It relies on c being a reference
        // into cases.
        const std::string out = dir + "/bad-out-" + std::to_string(&c - cases);
        ASSERT_TRUE(make_dirs(out));
        EXPECT_EQ(restore({"tst::" + dir + "/bad"}, out + "/demo.db"), c.entry) << c.what;
        // Damage in the records must be found before a target is created. A bad end record is met
        // after the page runs, so files may already exist then, and cuts are not checked here.
        if (c.offset < runs && c.change != -1) {
            EXPECT_NE(access((out + "/demo.db").c_str(), F_OK), 0) << c.what;
        }
    }
    // A store record standing inside a dbspace's pages: the end record
    // where the main file's pages should be.
    std::string early = good.substr(0, runs) + good.substr(good.size() - kPage) + good.substr(runs, 15 * kPage);
    // The marker now stands where page 0 of a 40-page file belongs, so the restore must notice it
    // inside the run instead of storing it as data.
    write_file(dir + "/bad", early);
    ASSERT_TRUE(make_dirs(dir + "/early"));
    EXPECT_EQ(restore({"tst::" + dir + "/bad"}, dir + "/early/demo.db"), uint32_t(ERR_ARCHIVE_UNREADABLE));
    // Devices that do not agree.
    ASSERT_TRUE(make_dirs(dir + "/differ"));
    // Both devices hold a good archive; the option on the second one makes it disagree with the
    // first. The pair is tried through device threads here and through direct calls below.
    EXPECT_EQ(restore({"tst::" + a, "tst::" + b + "?differ"}, dir + "/differ/demo.db"),
              uint32_t(ERR_BACKUP_DEVICES_DIFFER));
    EXPECT_EQ(restore({"kml::" + a, "kml::" + b + "?differ"}, dir + "/differ/demo.db"),
              uint32_t(ERR_BACKUP_DEVICES_DIFFER));
}

TEST_F(BackupArchive, RestoreNamesTargetsOnlyUnderTheMainFileUnlessRenamed) {
    std::string param;
    // Recorded names that leave the main file's directory.
    for (const char *name : {"/etc/space1.dbs", "../space1.dbs", "sub/../../space1.dbs"}) {
        // The backup records the name as given and succeeds; the refusal is expected from the
        // restore.
        BACKUP_SET(files[1].file_name, name);
        // The same archive path is rewritten in each round, so after the loop it holds the last
        // name, "sub/../../space1.dbs".
        const std::string a = dir + "/names";
        ASSERT_EQ(backup({"tst::" + a}), 715u);
        ASSERT_TRUE(make_dirs(dir + "/n"));
        EXPECT_EQ(restore({"tst::" + a}, dir + "/n/demo.db", {}, &param), uint32_t(ERR_RESTORE_TARGET)) << name;
        EXPECT_EQ(param, name);
        EXPECT_NE(access((dir + "/n/demo.db").c_str(), F_OK), 0) << "refused before any file is written";
    }
    // A RENAME names the target: quotes and statement text are only a name.
    const std::string a = dir + "/names";
    const std::string odd = "x'); drop table t; --\" sp.dbs";
    ASSERT_TRUE(make_dirs(dir + "/r"));
    std::vector<std::string> targets;
    // The archive still records the name refused in the loop, so success shows that the rename
    // replaces it before the check. "SPACE1" matches the dbspace "space1" without regard to case.
    ASSERT_EQ(restore({"tst::" + a}, dir + "/r/demo.db", {{"SPACE1", odd}}, &param, &targets), 715u);
    // Targets follow the order of the file records, so 1 is the space file; a relative new name is
    // placed in the main file's directory.
    EXPECT_EQ(targets[1], dir + "/r/" + odd);
    EXPECT_EQ(read_file(dir + "/r/" + odd), space_bytes);
    // The main file and the log cannot be renamed this way, and an unknown dbspace is an error,
    // not ignored. The dbspace name is reported, not the new file name.
    for (const char *bad : {"system", "translog", "nosuch"}) {
        ASSERT_TRUE(make_dirs(dir + "/q"));
        EXPECT_EQ(restore({"tst::" + a}, dir + "/q/demo.db", {{bad, "x.dbs"}}, &param), uint32_t(ERR_RESTORE_TARGET));
        EXPECT_EQ(param, bad);
    }
    // A symbolic link at a target is refused and what it points at kept.
    BACKUP_SET(files[1].file_name, "space1.dbs");
    // Back to an ordinary recorded name, so that the link is the one reason left for a refusal.
    ASSERT_EQ(backup({"tst::" + a}), 715u);
    ASSERT_TRUE(make_dirs(dir + "/l"));
    write_file(dir + "/precious", "keep");
    ASSERT_EQ(symlink((dir + "/precious").c_str(), (dir + "/l/space1.dbs").c_str()), 0);
    EXPECT_EQ(restore({"tst::" + a}, dir + "/l/demo.db", {}, &param), uint32_t(ERR_RESTORE_TARGET));
    EXPECT_EQ(param, dir + "/l/space1.dbs");
    EXPECT_EQ(read_file(dir + "/precious"), "keep");
}

TEST_F(BackupArchive, KeptLibrariesStayLoadedAndAreShared) {
    // References are looked up by the library's full path, not by the device prefix.
    const std::string path = std::string(ORV_KML_TEST_DIR) + "/libtstbr.so";
    // Both are baselines: a reference kept earlier in the process stays counted, so the checks
    // below are relative to them.
    const uint32_t loaded = backup_dll_registry_size(), kept = backup_dll_refs(path.c_str());
    EXPECT_EQ(backup({"tst::" + dir + "/k1"}), 715u);
    EXPECT_EQ(backup_dll_registry_size(), loaded);
    setenv("OVX_KEEP_BACKUP_DLLS", "1", 1);
    EXPECT_EQ(backup({"tst::" + dir + "/k2"}), 715u);
    // The registry counts libraries, not references, so it grows by one only if this library was
    // not already held.
    EXPECT_EQ(backup_dll_registry_size(), kept ? loaded : loaded + 1);
    EXPECT_EQ(backup_dll_refs(path.c_str()), kept + 1) << "the set's reference is kept";
    EXPECT_EQ(backup({"tst::" + dir + "/k3"}), 715u);
    EXPECT_EQ(backup_dll_refs(path.c_str()), kept + 2) << "reused, not loaded again";
    // Must come before the block below, whose two sets are expected to give their references back.
    unsetenv("OVX_KEEP_BACKUP_DLLS");
    {
        a_request req;
        RequestScope scope(&req);
        // Two open sets add one reference each to the two already kept, hence kept + 4 while both
        // live.
        ArchiveDeviceSet one({{"tst::" + dir + "/k4", 0, 0}}, "demo.db", false, 0);
        ArchiveDeviceSet two({{"tst::" + dir + "/k5", 0, 0}}, "demo.db", false, 0);
        ASSERT_TRUE(one.Open(1, true));
        ASSERT_TRUE(two.Open(1, true));
        EXPECT_EQ(backup_dll_refs(path.c_str()), kept + 4);
        EXPECT_TRUE(one.thread_mode());
    }
    // Leaving the block drops the two sets' references; those kept under the variable remain after
    // the test ends.
    EXPECT_EQ(backup_dll_refs(path.c_str()), kept + 2);
}

}  // namespace
