// The message resource file reader against files written by the project's
// message compiler (every format version), by hand in the two resource-
// compiler layouts, and against files that are no resource files at all;
// and the build's own English message file, found by the installation
// search, holding every message of messages.txt.
#include "utils/messages/inst_search.h"
#include "utils/messages/res_file.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// The directory is set up once, on the first call, and shared by the whole program, so two tests
// that use the same name use the same file.
std::string scratch(const std::string &name) {
    static const std::string dir = scratch_dir_in("resfile", "files");
    return dir + "/" + name;
}

// Without ORV_SOURCE_DIR the tests must run from the top of the source tree, as the paths to tools
// and messages.txt are built on this.
std::string source_dir() {
    const char *s = std::getenv("ORV_SOURCE_DIR");
    return s ? s : ".";
}

// An open resource file with its directory, closed at the end of scope.
struct ResFile {
    res_holder holder{-1, nullptr};
    res_dir *dir = nullptr;
    std::string path;
    explicit ResFile(std::string p) : path(std::move(p)) {
        // The holder gets a pointer into this object's own path, so a ResFile must stay where it
        // was built. The constructor can't report a failed open; callers check that holder.fd,
        // which starts at -1, is not negative.
        holder.path = path.c_str();
        res_open(&holder);
    }
    ~ResFile() { res_close(&dir, &holder); }
    // Loads one string through a temporary buffer and returns the reader's result, 0 or -1. The
    // buffer starts zeroed, so a failed load that writes nothing leaves text empty. The default of
    // 256 holds the longest string, 255 bytes, plus its terminator; size must be at least 1. The
    // first load also fills dir, which later loads reuse.
    int get(uint32_t id, std::string *text, size_t size = 256) {
        std::vector<char> buf(size);
        int r = res_load_string(&dir, &holder, id, buf.data(), size);
        *text = buf.data();
        return r;
    }
};

std::string long_text(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) s += char('a' + i % 26);
    return s;
}

// Low byte first, so 0x1234 becomes 34 12. Bits above the sixteenth are dropped.
void le16(std::string &s, unsigned v) {
    s += char(v & 0xFF);
    s += char((v >> 8) & 0xFF);
}
void le32(std::string &s, uint32_t v) {
    le16(s, v & 0xFFFF);
    le16(s, v >> 16);
}

// The data of one string table: each string follows a single count byte, with no terminator, so
// {"abc", ""} becomes 03 'a' 'b' 'c' 00. One byte limits a string to 255 characters. A string is
// found only by stepping over those before it, so empty slots in the middle still need their zero
// count.
std::string block(const std::vector<std::string> &strings) {
    std::string d;
    for (const std::string &s : strings) {
        d += char(s.size());
        d += s;
    }
    return d;
}

// A version 2 file with one string-table resource per (name, data) pair.
std::string tres_v2(const std::vector<std::pair<unsigned, std::string>> &blocks, unsigned version = 2) {
    std::string body;
    std::vector<std::pair<uint32_t, uint32_t>> at;
    // 8 signature bytes, the 4-byte directory offset, five 16-bit fields and 8 zero bytes make 30.
    // Data offsets count from the start of the file, so the first block lies at 30; any change to
    // the header written below must change this too.
    const uint32_t header = 30;
    for (const auto &b : blocks) {
        at.push_back({header + uint32_t(body.size()), uint32_t(b.second.size())});
        body += b.second;
    }
    std::string f;
    // The signature is stored with the top bit of each character set: 'T', 0x54, is written as
    // 0xD4.
    for (char c : std::string("TARROWRC")) f += char(c | 0x80);
    // The directory follows the data, so its offset is known only once all blocks have been laid
    // out.
    le32(f, header + uint32_t(body.size()));
    le16(f, unsigned(blocks.size()));
    le16(f, 1);
    le16(f, version);
    le16(f, 0);
    le16(f, 1);
    f += std::string(8, '\0');
    f += body;
    // The single type record: its number of resources, two zero bytes that mark a numeric
    // identifier, then type 6, the string table.
    le16(f, unsigned(blocks.size()));
    f += '\0';
    f += '\0';
    le16(f, 6);
    for (size_t i = 0; i < blocks.size(); ++i) {
        // One resource record takes 22 bytes: one language, a numeric block number, language and
        // sublanguage 0, two zero words, then the offset and length of the data.
        le16(f, 1);
        f += '\0';
        f += '\0';
        le16(f, blocks[i].first);
        le16(f, 0);
        f += '\0';
        f += '\0';
        le16(f, 0);
        le16(f, 0);
        le32(f, at[i].first);
        le32(f, at[i].second);
    }
    return f;
}

}  // namespace

// The parameter is the format version that the message compiler is told to write.
class CompiledFile : public ::testing::TestWithParam<int> {};

TEST_P(CompiledFile, StringsComeBackAcrossBlocksAndSlots) {
    const int version = GetParam();
    const std::string text200 = long_text(200);
    const std::string text255 = long_text(255);
    // An id selects block id / 16 + 1 and slot id % 16, so 15 and 16 straddle a block border, and
    // 5000 is slot 8 of block 313. The highest id, 1048559, is slot 15 of block 65535, the last
    // block number that fits in 16 bits.
    const std::map<uint32_t, std::string> messages = {
        {0, "first of block one"},
        {1, "Table %2 of %1"},
        {15, "last of block one"},
        {16, "first of block two"},
        {31, "last of block two"},
        {32, ""},
        {100, text200},
        {255, text255},
        {5000, "100"},
        {65535, "far away"},
        {1048559, "the very last id"},
    };
    const std::string src = scratch("msgs" + std::to_string(version) + ".txt");
    {
        std::ofstream f(src);
        f << "# test messages\n\n";
        for (const auto &[id, text] : messages) f << id << '\t' << text << '\n';
        f << "33\ttab\\there\\nnewline \\\\ done\n";
    }
    const std::string res = scratch("msgs" + std::to_string(version) + ".res");
    ASSERT_EQ(run_program({"python3", source_dir() + "/tools/msgcompile.py", "--format-version",
                           std::to_string(version), src, res}),
              0);

    ResFile f(res);
    ASSERT_GE(f.holder.fd, 0);
    for (const auto &[id, want] : messages) {
        std::string got;
        EXPECT_EQ(f.get(id, &got), 0) << "id " << id;
        EXPECT_EQ(got, want) << "id " << id;
    }
    std::string got;
    EXPECT_EQ(f.get(33, &got), 0);
    EXPECT_EQ(got, "tab\there\nnewline \\ done");
    // An id with no text in a block that exists is empty; a block that does
    // not exist fails.
    EXPECT_EQ(f.get(2, &got), 0);
    EXPECT_EQ(got, "");
    // 48 / 16 + 1 is block 4, which has no message. 1048560 would need block 65536, which must not
    // wrap round to another block.
    EXPECT_EQ(f.get(48, &got), -1);
    EXPECT_EQ(f.get(1048560, &got), -1);
    // A long text is cut to the buffer.
    EXPECT_EQ(f.get(100, &got, 100), 0);
    // A buffer of 100 takes 99 characters and the terminator, and the cut still counts as success.
    // A buffer of 1, below, has room for the terminator alone.
    EXPECT_EQ(got, text200.substr(0, 99));
    EXPECT_EQ(f.get(31, &got, 1), 0);
    EXPECT_EQ(got, "");
    ASSERT_NE(f.dir, nullptr);
    // Version 0 must report system 1 as well, although tres_header shows that its header has no
    // field for it.
    EXPECT_EQ(f.dir->target_os, 1);
}

INSTANTIATE_TEST_SUITE_P(Versions, CompiledFile, ::testing::Values(0, 1, 2, 3));

TEST(Compiler, RefusesBadSources) {
    const char *const bad[] = {
        "12 no tab here\n",        "abc\tnot a number\n",        "1\tone\n1\tagain\n",
        "1048560\tid too large\n", "7\ttrailing backslash \\\n",
    };
    for (const char *text : bad) {
        const std::string src = scratch("bad.txt");
        write_file(src, text);
        std::string err;
        EXPECT_NE(
            run_program({"python3", source_dir() + "/tools/msgcompile.py", src, scratch("bad.res")}, nullptr, &err), 0)
            << text;
    }
    const std::string src = scratch("toolong.txt");
    // 256 characters are one more than the count byte can express, while 255 is accepted in the
    // compiled file test.
    write_file(src, "9\t" + long_text(256) + "\n");
    const std::string cmd =
        "python3 " + source_dir() + "/tools/msgcompile.py " + src + " " + scratch("bad.res") + " 2>/dev/null";
    EXPECT_NE(std::system(cmd.c_str()), 0);
}

TEST(Reader, WantedStringEndsAtItsOwnLength) {
    // Slots 0..2 are short strings: fetching slot 0 must not run on into
    // slot 1's bytes within the same read chunk.
    const std::string path = scratch("short.res");
    write_file(path, tres_v2({{1, block({"abc", "def", "", "ghi"})}}));
    ResFile f(path);
    std::string got;
    const std::pair<uint32_t, const char *> cases[] = {{0, "abc"}, {1, "def"}, {2, ""}, {3, "ghi"}};
    for (const auto &[id, want] : cases) {
        EXPECT_EQ(f.get(id, &got), 0) << id;
        EXPECT_EQ(got, want) << id;
    }
    // The block's data ends before slot 4.
    EXPECT_EQ(f.get(4, &got), -1);
    EXPECT_EQ(f.get(15, &got), -1);
}

TEST(Reader, StringsAcrossReadChunks) {
    std::vector<std::string> strings;
    // The lengths grow from 61 to 197 bytes, 2078 bytes in all with the counts, so strings begin
    // and end at many different offsets. The number at the end tells apart texts that otherwise
    // share their beginning.
    for (int i = 0; i < 16; ++i) strings.push_back(long_text(60 + i * 9) + std::to_string(i));
    const std::string path = scratch("chunks.res");
    write_file(path, tres_v2({{3, block(strings)}}));
    ResFile f(path);
    for (int i = 0; i < 16; ++i) {
        std::string got;
        // Block 3 holds ids 32 to 47, since 32 / 16 + 1 = 3.
        EXPECT_EQ(f.get(32 + i, &got), 0);
        EXPECT_EQ(got, strings[i]);
    }
}

TEST(Reader, FilesThatAreNotResourceFilesAreRefused) {
    std::string v4 = tres_v2({{1, block({"abc"})}}, 4);
    std::string cut = tres_v2({{1, block({"abc"})}, {2, block({"def"})}});
    // The directory ends the file, so this removes the offset and length of block 2 and the two
    // bytes before them. The record of block 1 stays whole.
    cut.resize(cut.size() - 10);
    std::string text;
    for (int i = 0; i < 200; ++i) text += "This is a plain text file, line " + std::to_string(i) + "\n";
    char self[4097];
    ASSERT_GT(exe_path(self, sizeof self), 0u);
    std::string elf = read_file(self).substr(0, 60000);
    const std::pair<const char *, std::string> cases[] = {
        {"version 4", v4},
        {"cut directory", cut},
        {"empty", ""},
        {"short", "TAR"},
        {"text", text},
        {"program", elf},
        {"zeros", std::string(5000, '\0')},
        {"all ones", std::string(5000, '\xFF')},
    };
    for (const auto &[name, data] : cases) {
        const std::string path = scratch("notres.bin");
        write_file(path, data);
        ResFile f(path);
        // Opening succeeds for each of these files; it is reading the directory that has to refuse
        // them.
        ASSERT_GE(f.holder.fd, 0);
        std::string got;
        // A damaged file keeps what was read before the damage (the opening
        // layer refuses it by the read's result); the others give nothing.
        if (std::string(name) != "cut directory") {
            for (uint32_t id : {0u, 1u, 5000u}) EXPECT_EQ(f.get(id, &got), -1) << name << " id " << id;
        }
        // Reading the directory reports the failure or an empty result.
        res_dir *d = res_dir_new();
        // The directory is read again into a separate d, so the result doesn't depend on what the
        // loads above left in f.dir.
        int rc = res_dir_read(f.holder.fd, d, nullptr, 0);
        res_lang_key l0{0, 0};
        res_found found = res_find(d, res_id_number(6), res_id_number(1), &l0);
        // Either outcome is a refusal: an error, or a directory without string table block 1. The
        // cut file may still yield block 1, so there the error code alone decides, and it must be
        // 1.
        EXPECT_TRUE(rc != 0 || found.lang == nullptr) << name;
        if (std::string(name) == "cut directory" || std::string(name) == "version 4") {
            EXPECT_EQ(rc, 1) << name;
        }
        res_dir_free(d);
    }
}

TEST(Reader, SixteenBitCompilerFile) {
    // type 15 entry (skipped), a string table block 1, a named resource, and
    // a duplicate of block 1.
    std::string f;
    // In this layout entries follow each other without padding: type, name, 16-bit flags, 32-bit
    // data length, data. There is no header and no directory, so a reader finds the next entry
    // only by skipping the length given.
    auto entry = [&f](const std::string &type, const std::string &name, const std::string &data) {
        f += type;
        f += name;
        le16(f, 0x30);
        le32(f, uint32_t(data.size()));
        f += data;
    };
    // A numeric identifier is the byte 0xFF and a 16-bit value, so 6 becomes FF 06 00. A name is
    // plain text ended by a zero byte instead, which is why the ICON entry appends its zeros
    // explicitly.
    auto num = [](unsigned n) {
        std::string s("\xFF");
        le16(s, n);
        return s;
    };
    entry(num(15), num(1), "ignored data");
    entry(num(6), num(1), block({"zero", "one"}));
    entry(std::string("ICON") + '\0', std::string("Abc") + '\0', "xyz");
    entry(num(6), num(1), block({"dup"}));
    const std::string path = scratch("rc16.res");
    write_file(path, f);

    res_holder h{-1, path.c_str()};
    ASSERT_GE(res_open(&h), 0);
    res_dir *d = res_dir_new();
    int dup = 0;
    EXPECT_EQ(res_dir_read(h.fd, d, &dup, 7), 0);
    // The second block 1 is counted as a duplicate and not stored. The first one wins: id 1 loads
    // "one" below, whereas the duplicate has no slot 1 at all.
    EXPECT_EQ(dup, 1);
    EXPECT_EQ(d->target_os, 1);
    EXPECT_EQ(d->num_types, 2);
    // Two types, 6 and ICON, with one resource each; neither the skipped type 15 nor the duplicate
    // counts.
    EXPECT_EQ(d->num_resources, 2);
    res_found skipped = res_find(d, res_id_number(15), res_id_number(1), nullptr);
    EXPECT_EQ(skipped.type, nullptr);
    res_found icon = res_find(d, res_id_name("icon", 4), res_id_name("aBC", 3), nullptr);
    ASSERT_NE(icon.lang, nullptr);
    EXPECT_EQ(icon.lang->length, 3u);
    // The last argument of res_dir_read comes back on each entry, which tells a caller which file
    // it was read from.
    EXPECT_EQ(icon.lang->file_tag, 7);
    EXPECT_EQ(res_find(d, res_id_name("ICON", 4), res_id_name("5", 1), nullptr).res, nullptr);
    char buf[64];
    EXPECT_EQ(res_load_string(&d, &h, 1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "one");
    // Closing also disposes of the directory, so res_dir_free must not be called on d as well. The
    // descriptor goes back to -1.
    res_close(&d, &h);
    EXPECT_EQ(h.fd, -1);
}

TEST(Reader, ThirtyTwoBitCompilerFileDropsTheLeadingEntry) {
    std::string f;
    auto align = [&f] {
        while (f.size() % 4) f += '\0';
    };
    // Here a number is the 16-bit marker 0xFFFF and the value; a name is a run of 16-bit
    // characters ended by a zero one.
    auto wide_num = [](unsigned n) {
        std::string s;
        le16(s, 0xFFFF);
        le16(s, n);
        return s;
    };
    // An entry starts on a 4-byte border with its data length and its header length. The header
    // length counts those two fields themselves, hence the 8 in the padding and in the sum: with
    // two numeric identifiers it is 8 + 8 + 16 = 32. The last 16 bytes are a zero word, the flags,
    // the language and two more zero words.
    auto entry = [&](const std::string &type, const std::string &name, const std::string &data) {
        align();
        std::string hdr = type + name;
        while ((8 + hdr.size()) % 4) hdr += '\0';
        le32(hdr, 0);
        le16(hdr, 0x1030);
        le16(hdr, 0x409);
        le32(hdr, 0);
        le32(hdr, 0);
        le32(f, uint32_t(data.size()));
        le32(f, uint32_t(8 + hdr.size()));
        f += hdr;
        f += data;
    };
    entry(wide_num(0), wide_num(0), "");
    entry(wide_num(6), wide_num(2), block({"s16", "s17", "s18"}));
    std::string wname;
    for (char c : std::string("Msg")) {
        wname += c;
        wname += '\0';
    }
    wname += std::string(2, '\0');
    entry(wide_num(6), wname, "x");
    const std::string path = scratch("rc32.res");
    write_file(path, f);

    res_holder h{-1, path.c_str()};
    ASSERT_GE(res_open(&h), 0);
    res_dir *d = res_dir_new();
    EXPECT_EQ(res_dir_read(h.fd, d, nullptr, 0), 0);
    EXPECT_EQ(d->target_os, 2);
    EXPECT_EQ(d->num_types, 1);
    // Block 2 and the resource named Msg, both of type 6; the empty entry adds neither a type nor
    // a resource.
    EXPECT_EQ(d->num_resources, 2);
    EXPECT_EQ(res_find(d, res_id_number(0), res_id_number(0), nullptr).type, nullptr)
        << "the leading empty entry is dropped";
    EXPECT_NE(res_find(d, res_id_number(6), res_id_name("MSG", 3), nullptr).lang, nullptr);
    char buf[64];
    // Id 18 is block 2, slot 2. The entry's language is 0x409, so the load finds a string without
    // being given its language.
    EXPECT_EQ(res_load_string(&d, &h, 18, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "s18");
    res_close(&d, &h);
}

TEST(Reader, IdentifierEquality) {
    struct Case {
        res_id a, b;
        bool equal;
    };
    const Case cases[] = {
        {res_id_name("Abc", 3), res_id_name("aBC", 3), true}, {res_id_number(5), res_id_name("5", 1), false},
        {res_id_number(5), res_id_number(5), true},           {res_id_number(5), res_id_number(6), false},
        {res_id_name("ab", 2), res_id_name("abc", 3), false}, {res_id_name("", 0), res_id_name("", 0), true},
    };
    // Names compare without regard to case but over their full length, and a number never equals a
    // name, not even 5 and "5".
    for (const Case &c : cases) EXPECT_EQ(res_id_equal(c.a, c.b), c.equal);
}

TEST(BuildMessageFile, FoundByTheSearchAndHoldsEveryMessage) {
    char path[INST_PATH_MAX + 1];
    ASSERT_GT(inst_find_file("orvlgen10.res", path, sizeof path), 0u)
        << "the build places the English message file where the search finds it";
    ResFile f(path);
    ASSERT_GE(f.holder.fd, 0);
    std::ifstream src(source_dir() + "/utils/messages/messages.txt");
    ASSERT_TRUE(src.good());
    std::string line;
    int checked = 0;
    while (std::getline(src, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        uint32_t id = uint32_t(std::stoul(line.substr(0, tab)));
        std::string want = line.substr(tab + 1), got;
        // The source line still holds the escape as typed while the reader returns the decoded
        // character, so the two can't be compared directly.
        if (want.find('\\') != std::string::npos) continue;  // escapes are covered by the compiler test
        EXPECT_EQ(f.get(id, &got), 0) << id;
        EXPECT_EQ(got, want) << id;
        ++checked;
    }
    // Without this the test would pass on a message list that has no usable line.
    EXPECT_GT(checked, 0);
}

TEST(BuildMessageFile, SeparateReadersOnThreadsShareNothing) {
    char path[INST_PATH_MAX + 1];
    ASSERT_GT(inst_find_file("orvlgen10.res", path, sizeof path), 0u);
    std::map<uint32_t, std::string> want;
    {
        ResFile f(path);
        // The expected texts are collected by one reader before any thread starts. Missing ids and
        // empty texts are left out, so every entry in want must load successfully on the threads.
        for (uint32_t id = 0; id < 12000; ++id) {
            std::string text;
            if (f.get(id, &text) == 0 && !text.empty()) want[id] = text;
        }
    }
    ASSERT_FALSE(want.empty());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // Each thread has its own descriptor and directory. They share path and want, which
            // nobody changes while the threads run, and the atomic counter; all three must outlive
            // the joins below.
            ResFile f(path);
            for (int round = 0; round < 5; ++round)
                for (auto it = want.begin(); it != want.end(); ++it) {
                    std::string text;
                    if (f.get(it->first, &text) != 0 || text != it->second) wrong++;
                }
        });
    for (auto &th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

std::string tres_header(uint32_t dir_offset, unsigned num_res, unsigned num_types, unsigned version) {
    std::string f;
    for (char c : std::string("TARROWRC")) f += char(c | 0x80);
    le32(f, dir_offset);
    le16(f, num_res);
    le16(f, num_types);
    le16(f, version);
    le16(f, 0);
    // A version 0 header ends here after 20 bytes; the later versions add 10 more, which gives the
    // 30 that the tests use as the offset of their data.
    if (version) {
        le16(f, 7);  // target system
        f += std::string(8, '\0');
    }
    return f;
}

}  // namespace

TEST(Reader, NamedEntriesOfVersionThree) {
    // A named type with a 300-character name (beyond one count byte), a
    // named resource with two languages, and a string table after it.
    const std::string long_name = long_text(300);
    const std::string data1 = "payload-en", data2 = "payload-de";
    const std::string strings = block({"s0", "s1"});
    const uint32_t body_at = 30;
    // The three pieces lie at offsets 30, 40 and 50, and the directory follows at 56.
    std::string body = data1 + data2 + strings;
    std::string dir;
    le16(dir, 1);
    // A flag of 1 marks a named identifier, which is written as a 16-bit length, the first
    // character, a zero byte and then the remaining characters. The length 300 is stored as 2C 01.
    dir += char(1);
    dir += '\0';
    le16(dir, unsigned(long_name.size()));
    dir += long_name[0];
    dir += '\0';
    dir += long_name.substr(1);
    // The resource TEXT has two language records, 9/1 and 7/2, each with its own offset and
    // length.
    le16(dir, 2);
    dir += char(1);
    dir += '\0';
    le16(dir, 4);
    dir += 'T';
    dir += '\0';
    dir += "ext";
    le16(dir, 9);
    dir += char(1);
    dir += '\0';
    le16(dir, 0);
    le16(dir, 0);
    le32(dir, body_at);
    le32(dir, uint32_t(data1.size()));
    le16(dir, 7);
    dir += char(2);
    dir += '\0';
    le16(dir, 0);
    le16(dir, 0);
    le32(dir, body_at + uint32_t(data1.size()));
    le32(dir, uint32_t(data2.size()));
    // In version 3 a numeric identifier is followed by two zero bytes, in the place where a name
    // has its first character and a zero. tres_v2 writes no such bytes for version 2, so the two
    // layouts can't be swapped.
    le16(dir, 1);
    dir += '\0';
    dir += '\0';
    le16(dir, 6);
    dir += '\0';
    dir += '\0';
    le16(dir, 1);
    dir += '\0';
    dir += '\0';
    le16(dir, 1);
    dir += '\0';
    dir += '\0';
    le16(dir, 0);
    le16(dir, 0);
    le16(dir, 0);
    le16(dir, 0);
    le32(dir, body_at + uint32_t(data1.size() + data2.size()));
    le32(dir, uint32_t(strings.size()));
    const std::string path = scratch("v3names.res");
    write_file(path, tres_header(body_at + uint32_t(body.size()), 2, 2, 3) + body + dir);

    res_holder h{-1, path.c_str()};
    ASSERT_GE(res_open(&h), 0);
    res_dir *d = res_dir_new();
    ASSERT_EQ(res_dir_read(h.fd, d, nullptr, 5), 0);
    EXPECT_EQ(d->target_os, 7);
    std::string upper = long_name;
    for (char &c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    res_lang_key de{7, 2};
    // The upper-case name must match over all 300 characters, and the language key picks the
    // second record, the one with data2.
    res_found f = res_find(d, res_id_name(upper.data(), uint16_t(upper.size())), res_id_name("TEXT", 4), &de);
    ASSERT_NE(f.lang, nullptr);
    EXPECT_EQ(f.lang->length, data2.size());
    EXPECT_EQ(f.lang->file_tag, 5);
    res_found first =
        res_find(d, res_id_name(long_name.data(), uint16_t(long_name.size())), res_id_name("text", 4), nullptr);
    ASSERT_NE(first.lang, nullptr);
    EXPECT_EQ(first.lang->language, 9) << "no language given: the first";
    res_lang_key none{1, 1};
    // A language that isn't there gives no entry; the search doesn't fall back to the first one,
    // as it does when no key is passed.
    EXPECT_EQ(res_find(d, first.type->id, first.res->id, &none).lang, nullptr);
    char buf[16];
    EXPECT_EQ(res_load_string(&d, &h, 1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "s1");
    res_close(&d, &h);
}

TEST(Reader, NamedResourceOfVersionOne) {
    const std::string data = block({"zero"});
    std::string dir;
    le16(dir, 2);
    dir += '\0';
    dir += '\0';
    le16(dir, 6);
    // A version 1 record puts the flags, offset and length before the identifier and has no
    // language count, so the reader has to supply the single language checked below.
    le16(dir, 0x30);
    le16(dir, 0);
    // Both resources point at the same 5 bytes of data at offset 30.
    le32(dir, 30);
    le32(dir, uint32_t(data.size()));
    dir += '\0';
    dir += '\0';
    le16(dir, 1);
    le16(dir, 0x30);
    le16(dir, 0);
    le32(dir, 30);
    le32(dir, uint32_t(data.size()));
    dir += char(1);
    dir += '\0';
    // The name length is one byte with the first character right after it, so together they fill
    // the two bytes that a numeric identifier takes.
    dir += char(5);
    dir += 'N';
    dir += "amed";
    const std::string path = scratch("v1names.res");
    write_file(path, tres_header(30 + uint32_t(data.size()), 2, 1, 1) + data + dir);
    res_holder h{-1, path.c_str()};
    ASSERT_GE(res_open(&h), 0);
    res_dir *d = res_dir_new();
    ASSERT_EQ(res_dir_read(h.fd, d, nullptr, 0), 0);
    res_found f = res_find(d, res_id_number(6), res_id_name("NAMED", 5), nullptr);
    ASSERT_NE(f.lang, nullptr);
    EXPECT_EQ(f.lang->memory_flags, 0x30);
    EXPECT_EQ(f.res->num_languages, 1);
    char buf[16];
    EXPECT_EQ(res_load_string(&d, &h, 0, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "zero");
    res_close(&d, &h);
}
