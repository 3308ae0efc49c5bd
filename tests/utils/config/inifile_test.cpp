// Ini files: the file format, rewriting, reload on change, hidden files,
// exclusion between processes, crash safety of a rewrite, and the ODBC ini
// file as unixODBC's own tool sees it.
#include "utils/config/inifile.h"
#include "test_dir.h"
#include "tests/support/test_files.h"
#include "utils/config/cfg_fixed.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <initializer_list>
#include <set>
#include <thread>
#include <vector>

// fsync as the ini file code calls it: failing for directories while a
// test asks for it, else the system's own.
std::atomic<bool> g_fail_directory_sync{false};

// Defining fsync in the test program makes calls from code linked into it come here instead of to
// the C library. The fstat check lets the sync of an ordinary file succeed, so a test can fail the
// directory's sync alone, after the new text has been written.
extern "C" int fsync(int fd) {
    struct stat st;
    if (g_fail_directory_sync.load() && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    // The raw system call is needed here: calling fsync by name would enter this function again
    // without end. syscall sets errno itself on failure.
    return int(syscall(SYS_fsync, fd));
}

namespace {

// The names come back in list order, duplicates included. The caller owns the list, so each name
// is copied into a string before the delete; a null list gives an empty vector.
std::vector<std::string> names(c_cfg_inifile &f) {
    std::vector<std::string> out;
    c_cfg_name_list *l = f.list_sections();
    for (c_cfg_name *n = l ? l->first : nullptr; n; n = n->next) out.push_back(n->text);
    delete l;
    return out;
}

// The two markers keep a missing section and a missing key apart from a key with an empty value,
// which comes back as "". The value is copied before free_section, because the pointer was
// obtained from that section.
std::string value_of(c_cfg_inifile &f, const char *section, const char *key) {
    c_cfg_section *s = f.get_section(section);
    if (!s) return "<no section>";
    const char *v = s->get_value(key);
    std::string r = v ? v : "<no key>";
    f.free_section(s);
    return r;
}

TEST(IniFile, FormatCases) {
    std::string d = scratch_dir("format");
    write_file(d + "/a.ini",
               "top=ignored\r\n[a]\r\nx = 1\r\n\r\n[A]\nx=2\n  [ my sect ]  \n=v\n; note\nk=\n"
               "no equals here\n[]\nempty=name\n[last]\nend=no newline");
    c_cfg_inifile f((d + "/a.ini").c_str(), true, 0, false, 0, nullptr);
    ASSERT_TRUE(f.open_for_read());
    // A line before the first header belongs to no section. [a] and [A] are both listed although
    // lookups ignore case, an indented header counts, and spaces inside the brackets are part of
    // the name.
    EXPECT_EQ(names(f), (std::vector<std::string>{"a", "A", " my sect ", "", "last"}));
    EXPECT_EQ(value_of(f, "A", "x"), "1");  // the first section of that name
    // Case is ignored but the inner spaces must be given. "k=" yields an empty string, not a null
    // value.
    EXPECT_EQ(value_of(f, " MY SECT ", "k"), "");
    EXPECT_EQ(value_of(f, " my sect ", "; note"), "<no key>");
    EXPECT_EQ(value_of(f, "", "EMPTY"), "name");
    EXPECT_EQ(value_of(f, "last", "end"), "no newline");
    EXPECT_EQ(value_of(f, "none", "x"), "<no section>");
    c_cfg_section *s = f.get_section(" my sect ");
    ASSERT_NE(s, nullptr);
    // The size is that of the section as a rewrite lays it out: 9 characters of name plus 3 for
    // the brackets and newline, 3 for "k=" and its newline, and 1 for the blank line after it, 16
    // in all. The lines "=v", "; note" and "no equals here" add nothing.
    EXPECT_EQ(s->text_size(), strlen(" my sect ") + 3 + (1 + 0 + 2) + 1);
    char *keys = s->keys_block();
    // Each key ends in a null and one more null ends the block, so the single key k takes 3 bytes.
    // Both strings are built with an explicit length, since otherwise they would stop at the first
    // null.
    EXPECT_EQ(std::string(keys, 3), std::string("k\0\0", 3));
    free(keys);
    f.free_section(s);
    f.close();
}

TEST(IniFile, RewriteKeepsOtherSectionsAndDropsOldest) {
    std::string d = scratch_dir("rewrite");
    std::string path = d + "/r.ini";
    // The umask is fixed so that the mode expected below doesn't depend on the environment. It
    // belongs to the whole process, which is why the old value is put back after this block.
    mode_t old = umask(022);
    {
        c_cfg_inifile f(path.c_str(), true, 0, false, 0, nullptr);
        ASSERT_TRUE(f.open_for_update());
        // open_for_update creates a file that isn't there, and it starts out with no sections.
        EXPECT_EQ(f.section_count(), 0u);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0660 less the umask
        c_cfg_section a("one"), b("two");
        a.set_value("k", "v");
        a.set_value("K", "w");  // same key ignoring case: replaced
        b.set_value("x", "1");
        ASSERT_TRUE(f.put_section(&a));
        ASSERT_TRUE(f.put_section(&b));
        // TWO replaces two because names match ignoring case, and the spelling of the new section
        // is the one written. For a key it is the other way round: setting K after k keeps the
        // name k and changes its value.
        c_cfg_section b2("TWO");
        b2.set_value("x", "2");
        ASSERT_TRUE(f.put_section(&b2));
        EXPECT_FALSE(f.delete_section("absent"));
        f.close();
        EXPECT_EQ(read_file(path), "[one]\nk=w\n\n[TWO]\nx=2\n\n");
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);  // a rewrite keeps the mode
    }
    umask(old);
    {
        // The third argument limits the number of sections, and 0 sets no limit. The file starts
        // with one and TWO; three brings it to the limit of 3, and four pushes out the oldest,
        // one.
        c_cfg_inifile f(path.c_str(), true, 3, false, 0, nullptr);
        ASSERT_TRUE(f.open_for_update());
        for (const char *n : {"three", "four"}) {
            c_cfg_section s(n);
            s.set_value("n", n);
            ASSERT_TRUE(f.put_section(&s));
        }
        EXPECT_EQ(names(f), (std::vector<std::string>{"TWO", "three", "four"}));
        // Deleting ignores case too, so "two" removes TWO.
        ASSERT_TRUE(f.delete_section("two"));
        f.close();
        EXPECT_EQ(read_file(path), "[three]\nn=three\n\n[four]\nn=four\n\n");
    }
    c_cfg_inifile ro(path.c_str(), true, 0, false, 0, nullptr);
    ASSERT_TRUE(ro.open_for_read());
    c_cfg_section s("x");
    EXPECT_FALSE(ro.put_section(&s));  // not open for writing
    ro.close();

    // Unlike open_for_update, this way of opening fails for an absent file instead of creating it.
    c_cfg_inifile missing((d + "/absent.ini").c_str(), true, 0, false, 0, nullptr);
    EXPECT_FALSE(missing.open_existing_for_update());
    c_cfg_inifile existing(path.c_str(), true, 0, false, 0, nullptr);
    ASSERT_TRUE(existing.open_existing_for_update());
    EXPECT_EQ(existing.section_count(), 2u);
    existing.close();
    c_cfg_inifile fresh(path.c_str(), true, 0, false, 0, nullptr);
    // Opening this way discards the sections three and four at once, and closing without a put
    // leaves an empty file.
    ASSERT_TRUE(fresh.open_truncated_for_update());
    EXPECT_EQ(fresh.section_count(), 0u);
    fresh.close();
    EXPECT_EQ(read_file(path), "");
}

// A rewrite whose rename cannot be made durable (the directory's sync
// fails) is reported failed; the name holds the new text all the same, and
// the object goes on with it.
TEST(IniFile, ARenameThatIsNotDurableFailsTheWrite) {
    std::string d = scratch_dir("dirsync");
    std::string path = d + "/s.ini";
    c_cfg_inifile f(path.c_str(), true, 0, false, 0, nullptr);
    ASSERT_TRUE(f.open_for_update());
    c_cfg_section a("one"), b("two");
    a.set_value("k", "1");
    b.set_value("k", "2");
    // This first put runs with the directory sync working, so the failure below can be laid to the
    // second put alone.
    ASSERT_TRUE(f.put_section(&a));
    g_fail_directory_sync = true;
    // An EXPECT lets the test run on to the next line even when it fails. An ASSERT would return
    // with the flag still set, and later tests in this process would then fail too.
    EXPECT_FALSE(f.put_section(&b)) << "the directory sync failed";
    g_fail_directory_sync = false;
    EXPECT_EQ(read_file(path), "[one]\nk=1\n\n[two]\nk=2\n\n");
    // The object's own view must agree with the file: the failed put isn't rolled back in memory
    // either.
    EXPECT_EQ(names(f), (std::vector<std::string>{"one", "two"}));
    ASSERT_TRUE(f.delete_section("one")) << "the next write goes to the file now at the name";
    f.close();
    EXPECT_EQ(read_file(path), "[two]\nk=2\n\n");
}

TEST(IniFile, ChangedOnDiskIsReloaded) {
    std::string d = scratch_dir("reload");
    std::string path = d + "/c.ini";
    write_file(path, "[s]\nv=1\n");
    c_cfg_inifile reader(path.c_str(), true, 0, false, 0, nullptr);
    ASSERT_TRUE(reader.open_for_read());
    EXPECT_EQ(value_of(reader, "s", "v"), "1");
    // Same length, same second: written in place.
    FILE *f = fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    // Opening with r+ neither truncates nor replaces the file, so it stays the same file with the
    // same 8 bytes of length. A check of size and whole seconds alone could miss the change from 1
    // to 2.
    fputs("[s]\nv=2\n", f);
    fclose(f);
    EXPECT_EQ(value_of(reader, "s", "v"), "2");
    // Replaced under its name, as another process's rewrite does.
    {
        // The reader stays open while the name comes to stand for another file. It has to look at
        // the name again, because a descriptor on the replaced file would go on showing 2.
        c_cfg_inifile writer(path.c_str(), true, 0, false, 0, nullptr);
        ASSERT_TRUE(writer.open_for_update());
        c_cfg_section s("s");
        s.set_value("v", "3");
        ASSERT_TRUE(writer.put_section(&s));
        writer.close();
    }
    EXPECT_EQ(value_of(reader, "s", "v"), "3");
    // Emptying the file must also clear the sections the reader has already loaded.
    write_file(path, "");
    EXPECT_EQ(names(reader), std::vector<std::string>{});
}

// Builds a hidden file from 4 integrity bytes, the payload length in 2 bytes with the low one
// first, and the payload. The 21 characters used by the test below give length bytes 21 and 0 and
// a file of 27 bytes. A payload must stay under 65536 bytes to fit the length field.
std::string hidden(const std::string &payload) {
    std::string b(6 + payload.size(), '\0');
    memcpy(&b[0], cfg_hidden_file_integrity, 4);
    b[4] = (char)(payload.size() & 0xFF);
    b[5] = (char)(payload.size() >> 8);
    memcpy(&b[6], payload.data(), payload.size());
    // Scrambling comes last because it covers the header as well as the payload.
    cfg_scramble(reinterpret_cast<unsigned char *>(&b[0]), b.size());
    return b;
}

TEST(IniFile, HiddenFilesReadAndBrokenOnesReadAsAbsent) {
    std::string d = scratch_dir("hidden");
    std::string h = hidden("[h]\nkey=secret value\n");
    // The scrambled integrity bytes come out as the signature, which ties the two constants
    // together: changing one without the other breaks this.
    EXPECT_EQ(memcmp(h.data(), cfg_hidden_file_signature, 4), 0);
    write_file(d + "/h.ini", h);
    c_cfg_inifile f((d + "/h.ini").c_str(), true, 0, false, 0, nullptr);
    ASSERT_TRUE(f.open_for_read());
    EXPECT_EQ(value_of(f, "h", "key"), "secret value");

    std::string cut = h.substr(0, h.size() - 1);  // length no longer matches
    write_file(d + "/cut.ini", cut);
    c_cfg_inifile g((d + "/cut.ini").c_str(), true, 0, false, 0, nullptr);
    // The first four bytes are untouched by the cut, but the header still says 21 payload bytes
    // where 20 remain. Opening succeeds all the same, and the file reads as having no sections.
    ASSERT_TRUE(g.open_for_read());
    EXPECT_EQ(names(g), std::vector<std::string>{});
}

// Two processes update the same file; the lockf lock makes each update see
// the other's, so both sections survive.
TEST(IniFile, UpdatesOfTwoProcessesAreNotLost) {
    std::string d = scratch_dir("twoproc");
    std::string path = d + "/p.ini";
    for (int round = 0; round < 5; ++round) {
        // Each round starts without the file, so sections from an earlier round can't hide a lost
        // update. The result isn't checked, since in the first round there may be nothing to
        // remove.
        unlink(path.c_str());
        c_cfg_inifile f(path.c_str(), true, 0, false, 0, nullptr);
        ASSERT_TRUE(f.open_for_update());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A lockf lock belongs to one process and isn't inherited over fork, so the child
            // opens the file through an object of its own to take part in the exclusion.
            c_cfg_inifile c(path.c_str(), true, 0, false, 0, nullptr);
            if (!c.open_for_update()) _exit(2);
            c_cfg_section s("child");
            s.set_value("k", "c");
            // _exit ends the child without running the test program's exit handlers or flushing
            // output buffers it inherited. The codes 2 and 3 tell the parent whether opening or
            // writing failed.
            _exit(c.put_section(&s) ? 0 : 3);
        }
        c_cfg_section s("parent");
        s.set_value("k", "p");
        ASSERT_TRUE(f.put_section(&s));
        // The parent closes before it waits. If the child were waiting for the parent's lock,
        // waiting for the child first would block both for good.
        f.close();
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        c_cfg_inifile r(path.c_str(), true, 0, false, 0, nullptr);
        ASSERT_TRUE(r.open_for_read());
        std::vector<std::string> n = names(r);
        // A set is compared because either process may write first, so the order of the sections
        // isn't fixed.
        EXPECT_EQ(std::set<std::string>(n.begin(), n.end()), (std::set<std::string>{"parent", "child"}));
    }
}

// A writer killed at any moment leaves the old or the new text: the section
// it does not touch is always there, and the one it rewrites is whole.
TEST(IniFile, KilledWriterLeavesAWholeFile) {
    std::string d = scratch_dir("crash");
    std::string path = d + "/k.ini";
    write_file(path, "[keep]\nimportant=yes\n\n");
    // The file and its directory carry over between rounds, so each later writer starts from
    // whatever the killed one left behind.
    for (int round = 0; round < 6; ++round) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            c_cfg_inifile c(path.c_str(), true, 0, false, 0, nullptr);
            if (!c.open_for_update()) _exit(2);
            // The loop has no end of its own: the child runs until it is killed, or exits with a
            // code when a step fails.
            for (int i = 1;; ++i) {
                c_cfg_section s("busy");
                // All 40 keys get the number of the current pass, so a section mixing two passes
                // would show as unequal values.
                for (int k = 0; k < 40; ++k)
                    s.set_value(("key" + std::to_string(k)).c_str(), std::to_string(i).c_str());
                s.set_value("count", "40");
                if (!c.put_section(&s)) _exit(3);
                // The byte goes out after the third rewrite, so the parent doesn't kill the child
                // before the busy section exists.
                if (i == 3 && write(fds[1], "x", 1) != 1) _exit(4);
            }
        }
        // The parent gives up its write end so that the read below returns 0 if the child dies
        // early. With it open, that read would wait forever.
        close(fds[1]);
        char x;
        ASSERT_EQ(read(fds[0], &x, 1), 1);
        // The delay grows from 0 to 15 milliseconds in steps of 3, so the kills fall at different
        // points of a rewrite.
        usleep(1000 * (round * 3));
        kill(pid, SIGKILL);
        int status;
        // Waiting makes sure the child is gone, and its locks with it, before the file is read.
        waitpid(pid, &status, 0);
        close(fds[0]);
        c_cfg_inifile r(path.c_str(), true, 0, false, 0, nullptr);
        ASSERT_TRUE(r.open_for_read());
        EXPECT_EQ(value_of(r, "keep", "important"), "yes");
        c_cfg_section *s = r.get_section("busy");
        ASSERT_NE(s, nullptr);
        std::string first = s->get_value("key0");
        int n = 0;
        for (c_cfg_entry *e = s->first(); e; e = e->next, ++n)
            if (strcmp(e->key, "count")) {
                EXPECT_EQ(first, e->value);
            }
        // The 40 numbered keys and count make 41. count is left out of the comparison above
        // because its value is fixed.
        EXPECT_EQ(n, 41);
        r.free_section(s);
    }
}

// A user who may write the file but not its directory still updates it (in
// place, under the lock). Run as another user in a child when we are root.
TEST(IniFile, WritableFileInAReadOnlyDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the child as another user";
    // The other user must reach the directory: make it under /tmp, whose
    // ancestors anyone may pass.
    char tmpl[] = "/tmp/ini-rodir.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string d = tmpl;
    // mkdtemp makes the directory with mode 0700, so it has to be opened for the other user to
    // pass through.
    chmod(d.c_str(), 0755);
    std::string sub = d + "/ro";
    // The directory belongs to root with mode 0755, so the child can reach the file but can't
    // create or rename anything beside it. That rules out replacing the file by a rename.
    mkdir(sub.c_str(), 0755);
    std::string path = sub + "/shared.ini";
    write_file(path, "[keep]\nk=1\n\n");
    // The mode is set explicitly because the umask may have taken the write permission for others
    // away when the file was made.
    chmod(path.c_str(), 0666);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group has to change first: after setuid the process no longer has the right to
        // change it. This happens in the child alone, so the parent stays root and can clean up.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(5);
        c_cfg_inifile c(path.c_str(), true, 0, false, 0, nullptr);
        if (!c.open_for_update()) _exit(2);
        c_cfg_section s("added");
        s.set_value("v", "2");
        if (!c.put_section(&s)) _exit(3);
        c.close();
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(path), "[keep]\nk=1\n\n[added]\nv=2\n\n");
    // This directory wasn't made by scratch_dir, so the test removes it itself.
    EXPECT_EQ(run_program({"rm", "-rf", d}), 0);
}

TEST(IniFile, SharedOdbcObjectUnderThreadsAndARewriter) {
    std::string d = scratch_dir("odbcthreads");
    std::string path = d + "/odbc.ini";
    write_file(path, "[ds]\na=0\nb=0\n\n");
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, missing{0};
    std::thread writer([&] {
        c_cfg_inifile w(path.c_str(), true, 0, false, 0, nullptr);
        if (!w.open_for_update()) return;
        for (int i = 1; i <= 300; ++i) {
            c_cfg_section s("ds");
            // a and b get the same number in each rewrite, so a reader that finds them different
            // has seen parts of two versions.
            s.set_value("a", std::to_string(i).c_str());
            s.set_value("b", std::to_string(i).c_str());
            w.put_section(&s);
        }
        w.close();
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            while (!stop) {
                int code;
                // The returned section belongs to the caller, who deletes it. "DS" finds [ds]
                // because the name is matched ignoring case, and the section is there from the
                // start, so a null result counts as an error.
                c_cfg_section *s = odbc_ini_section(path.c_str(), "DS", &code);
                if (!s) {
                    ++missing;
                    continue;
                }
                const char *a = s->get_value("a");
                const char *b = s->get_value("b");
                if (!a || !b || strcmp(a, b)) ++torn;
                delete s;
            }
        });
    writer.join();
    for (auto &r : readers) r.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(missing.load(), 0);
    int code;
    c_cfg_section *s = odbc_ini_section(path.c_str(), "ds", &code);
    ASSERT_NE(s, nullptr);
    // The last rewrite wrote 300, so an older number here would mean that a stale copy was served.
    EXPECT_STREQ(s->get_value("a"), "300");
    delete s;
    EXPECT_EQ(odbc_ini_section(path.c_str(), "nosuch", &code), nullptr);
    // Code 10 goes with the null result for a data source that the file doesn't have.
    EXPECT_EQ(code, 10);
    odbc_ini_release();
}

// A bare name is looked for in the per-user directory first, but a file
// there that others could have written is passed over.
TEST(IniFile, PerUserFileIsTakenOnlyWhenOwnerOnly) {
    std::string d = scratch_dir("userdir");
    EnvGuard env;
    env.set("HOME", d.c_str());
    std::string dir = d + "/.orvanehome10";
    mkdir(dir.c_str(), 0700);
    write_file(dir + "/mine.ini", "[s]\nv=1\n");
    chmod((dir + "/mine.ini").c_str(), 0600);
    write_file(dir + "/planted.ini", "[s]\nv=1\n");
    chmod((dir + "/planted.ini").c_str(), 0666);
    std::string here = d + "/cwd";
    mkdir(here.c_str(), 0700);
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    // The working directory is an empty one, so a bare name can't be found there by accident.
    ASSERT_EQ(chdir(here.c_str()), 0);
    // The two flags are the reverse of those in the tests above, which pass full paths: here a
    // bare name is searched for.
    c_cfg_inifile mine("mine.ini", false, 0, true, 0, nullptr);
    EXPECT_EQ(std::string(mine.get_path()), dir + "/mine.ini");
    c_cfg_inifile planted("planted.ini", false, 0, true, 0, nullptr);
    EXPECT_NE(std::string(planted.get_path()), dir + "/planted.ini");
    chmod(dir.c_str(), 0777);
    c_cfg_inifile open_dir("mine.ini", false, 0, true, 0, nullptr);
    // The file itself is still owner-only, but in a directory with mode 0777 others could replace
    // it, so it is passed over as well.
    EXPECT_NE(std::string(open_dir.get_path()), dir + "/mine.ini");
    chmod(dir.c_str(), 0700);
    c_cfg_inifile fresh("new.ini", false, 0, true, 0, nullptr);  // not there yet: made there
    EXPECT_EQ(std::string(fresh.get_path()), dir + "/new.ini");
    // The working directory belongs to the whole process and would otherwise carry over to later
    // tests.
    ASSERT_EQ(chdir(old), 0);
}

TEST(OdbcIni, LocateCases) {
    std::string d = scratch_dir("locate");
    write_file(d + "/.odbc.ini", "[x]\n");
    write_file(d + "/given.ini", "[x]\n");
    EnvGuard env;
    // Both variables are cleared so that settings from the environment can't steer the search;
    // each is then set in turn.
    env.set("ODBC_INI", nullptr);
    env.set("ODBCHOME", nullptr);
    char buf[4096];
    env.set("ODBCINI", (d + "/missing.ini").c_str());
    env.set("HOME", d.c_str());
    EXPECT_GT(odbc_ini_locate(".odbc.ini", buf, sizeof buf, false), 0u);
    EXPECT_EQ(std::string(buf), d + "/missing.ini");  // taken when it need not exist
    EXPECT_GT(odbc_ini_locate(".odbc.ini", buf, sizeof buf, true), 0u);
    EXPECT_EQ(std::string(buf), d + "/.odbc.ini");  // skipped when it must
    env.set("ODBCINI", nullptr);
    env.set("ODBC_INI", (d + "/given.ini").c_str());
    // /.odbc.ini in the home directory exists too, so this shows that ODBC_INI is consulted before
    // HOME.
    odbc_ini_locate(".odbc.ini", buf, sizeof buf, true);
    EXPECT_EQ(std::string(buf), d + "/given.ini");
    env.set("ODBC_INI", nullptr);
    env.set("ODBCHOME", (d + "/nothere").c_str());
    // The directory named by ODBCHOME doesn't exist, so the search goes on to HOME.
    // odbc_ini_default below makes no such check and returns the path under ODBCHOME.
    odbc_ini_locate(".odbc.ini", buf, sizeof buf, true);
    EXPECT_EQ(std::string(buf), d + "/.odbc.ini");
    odbc_ini_default(".odbc.ini", buf, sizeof buf);
    EXPECT_EQ(std::string(buf), d + "/nothere/.odbc.ini");
    char tiny[4];
    // A path that doesn't fit gives 0 rather than a shortened path, which could name another file.
    EXPECT_EQ(odbc_ini_locate(".odbc.ini", tiny, sizeof tiny, true), 0u);
}

// unixODBC's odbcinst reads the same file and lists the same data sources.
TEST(OdbcIni, SameSourcesAsOdbcinst) {
    if (system("command -v odbcinst >/dev/null 2>&1") != 0) GTEST_SKIP() << "odbcinst is not installed";
    std::string d = scratch_dir("odbcinst");
    std::string path = d + "/odbc.ini";
    write_file(path, "[x]\nDriver=none\nUID=u1\nPWD=p1\n\n[Second Source]\nServerName=s\n\n[third]\nDSN=ignored\n");
    EnvGuard env;
    // The child process started by popen inherits ODBCINI, which points odbcinst at the same file.
    env.set("ODBCINI", path.c_str());
    FILE *p = popen("odbcinst -q -s", "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> theirs;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        // Other output is skipped: a line counts when it is a name in brackets, and the size check
        // leaves out an empty pair.
        if (s.size() > 2 && s.front() == '[' && s.back() == ']') theirs.push_back(s.substr(1, s.size() - 2));
    }
    pclose(p);
    c_odbc_inifile f(path.c_str());
    ASSERT_TRUE(f.open_for_read());
    EXPECT_EQ(names(f), theirs);
    // Without this count the comparison above would also pass if both lists were empty.
    EXPECT_EQ(theirs.size(), 3u);
    char driver[16];
    odbc_driver_of("X", driver, sizeof driver);
    EXPECT_STREQ(driver, "none");
    odbc_ini_release();
}

}  // namespace
