// Process and machine environment: memory figures (also beyond 4 GB),
// address-space limits, the operating system and processor, platform
// compatibility, status mapping, mounts, device kinds and disks over
// crafted tables and the real ones, the locale, diagnostic files and the
// terminal's raw mode on a real pseudo-terminal.
#include "utils/config/os_env.h"
#include "engine/values/timestamp.h"

#include "tests/support/test_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Tests the process and machine helpers by two routes: functions fed with crafted numbers, text or
// table files, and real calls compared with what uname, /proc or waitpid tells. Crafted inputs sit
// in tables of cases, where a row holds the input and the wanted result. Files go under one
// directory, asked for once through the static and handed out as dir/name, so two tests using the
// same name share the file. Environment variables, the current directory and the umask belong to
// the whole process, so the tests that change them put them back.
std::string scratch(const std::string &name) {
    static const std::string dir = scratch_dir_in("environment", "files");
    return dir + "/" + name;
}

// Sets an environment variable for one scope and restores it after.
class EnvVar {
public:
    // A null value unsets the variable for the scope. The old text is copied into old_ before
    // setenv runs, because the pointer from getenv may go stale once the environment changes.
    EnvVar(const char *name, const char *value) : name_(name) {
        const char *old = std::getenv(name);
        // Unset and set-but-empty are different states: had_ keeps them apart, so the destructor
        // unsets the first and sets the second to an empty string.
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    // Goes by the state at construction, so plain setenv calls made on the same name during the
    // scope are undone as well.
    ~EnvVar() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // A pointer, not a copy: the name must outlive the object. The tests pass string literals.
    const char *name_;
    bool had_;
    std::string old_;
};

}  // namespace

TEST(Memory, FiguresAreSixtyFourBitProducts) {
    // The row with nothing read on an unknown kernel expects the negated page size, so the wanted
    // value is taken from the machine and not written as -4096.
    const int64_t page = os_page_size();
    struct Case {
        uint64_t raw;
        uint32_t unit;
        int major, minor;
        int64_t want;
    };
    // A product cut to 32 bits would show at once: 2097152 x 4096 is 2^33 and 1048576 x 4096 is
    // 2^32, and both wrap to 0. The version decides whether the unit is applied: 2.4 multiplies,
    // 2.2 hands 123456 back as it is.
    const Case cases[] = {
        {2097152, 4096, 6, 1, 8589934592LL},    // 8 GiB in pages
        {1048576, 4096, 5, 10, 4294967296LL},   // exactly 4 GiB
        {4294967295u, 1, 4, 19, 4294967295LL},  // byte units, near the 32-bit top
        {3000000000u, 0, 2, 4, 3000000000LL},   // a unit of 0 counts as 1
        {123456, 4096, 2, 2, 123456},           // old kernel: raw
        {777, 4096, -1, 0, 777},                // unknown kernel: raw
        {0, 4096, -1, 0, -page},                // unknown and nothing read
        {0, 4096, 6, 1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(os_memory_figure(c.raw, c.unit, c.major, c.minor), c.want) << c.raw << " x " << c.unit;
}

TEST(Memory, MachineFiguresMatchTheKernel) {
    const int64_t total = os_total_memory();
    // /proc/meminfo tells the size in kB, whatever this process's width; a
    // machine with 4 GB or more must not come out cut to 32 bits.
    std::ifstream mi("/proc/meminfo");
    std::string word;
    long long kb = 0;
    // Reads word by word, so the number after the label is the value. If the file or the label is
    // missing, kb stays 0 and the assertion below stops the test before a comparison with 0.
    while (mi >> word)
        if (word == "MemTotal:") {
            mi >> kb;
            break;
        }
    ASSERT_GT(kb, 0);
    // For example, a MemTotal of 4194304 kB must give 4294967296 bytes, one more than 32 bits can
    // hold.
    EXPECT_EQ(total, kb * 1024LL);
    // Free memory moves between two calls, so it is checked against bounds and not against an
    // exact figure.
    EXPECT_GT(os_free_memory(), 0);
    EXPECT_LE(os_free_memory(), total);
    // A machine without swap has 0 for both figures, so 0 must pass here, unlike for memory.
    EXPECT_GE(os_total_swap(), 0);
    EXPECT_GE(os_free_swap(), 0);
    EXPECT_LE(os_free_swap(), os_total_swap());
    const int64_t resident = os_process_resident();
    EXPECT_GT(resident, 0);
    EXPECT_EQ(resident % os_page_size(), 0);
}

TEST(Memory, ForkedChildReportsItsOwnResidentPages) {
    // Called in the parent before the fork, so that whatever the helper may keep from its first
    // call is already in place when the child starts.
    ASSERT_GT(os_process_resident(), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it does not run on into the test framework
    // or flush the parent's buffered output again. Exit code 0 is a good figure, 1 a wrong one, 2
    // no memory.
    if (child == 0) {
        // 64 MB touched by the child alone; its figure must grow by at least
        // half of that, which the parent's figure would not.
        const int64_t before = os_process_resident();
        const size_t n = size_t(64) << 20;
        char *block = static_cast<char *>(std::malloc(n));
        if (!block) _exit(2);
        // malloc alone only reserves addresses; one write in every 4096 bytes makes the pages
        // resident.
        for (size_t i = 0; i < n; i += 4096) block[i] = char(i);
        const int64_t after = os_process_resident();
        // The threshold is 32 x 1048576 = 33554432 bytes. The test of before keeps a helper that
        // fails on its first call from passing through growth alone.
        _exit(before > 0 && after - before >= int64_t(32) << 20 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit code has a meaning only after a normal exit, so a child ended by a signal must stop
    // the test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child read another process's figure";
}

TEST(Memory, MeminfoText) {
    struct Case {
        const char *text;
        int64_t want;
    };
    // The first row tells which lines count: MemFree 10 and Cached 20 make 30 kB, with MemTotal
    // and Buffers left out. A repeated label counts once, by its first value, SwapCached must not
    // pass for Cached, and text with neither label gives -1 rather than 0.
    const Case cases[] = {
        {"MemTotal: 100 kB\nMemFree: 10 kB\nBuffers: 5 kB\nCached: 20 kB\n", 30 * 1024},
        {"MemFree:       4194304 kB\nCached: 4194304 kB\n", 8589934592LL},
        {"Cached: 3 kB\n", 3 * 1024},
        {"MemFree: 1 kB\nMemFree: 1000 kB\n", 1024},
        {"SwapCached: 9 kB\n", -1},
        {"", -1},
    };
    for (const Case &c : cases) EXPECT_EQ(os_meminfo_free(c.text), c.want) << c.text;
}

TEST(Limits, AddressSpace) {
    struct Case {
        uint64_t soft, hard;
        bool ok;
        int64_t want;
    };
    // The cap 2147352576 is 2^31 - 131072. A hard limit of 0 does not count as the lower one: soft
    // 1073741824 with hard 0 stays 1073741824.
    const Case cases[] = {
        {0, 0, true, 2147352576},                                                      // unlimited
        {4000000000u, 0, true, 2147352576},                                            // above the cap
        {1073741824, 0, true, 1073741824},  {1073741824, 536870912, true, 536870912},  // a lower hard limit wins
        {0, 0, false, 2147352576},                                                     // getrlimit failed
    };
    for (const Case &c : cases) EXPECT_EQ(os_address_space_from(c.soft, c.hard, c.ok), c.want);
    const int64_t limit = os_address_space_limit();
    EXPECT_GT(limit, 0);
    EXPECT_LE(limit, 2147352576);
    // The cache gets what is left after 268435456 bytes (256 MB) are set aside; a limit of that
    // size or less leaves 0, not a negative figure.
    EXPECT_EQ(os_cache_address_space(), limit > 268435456 ? limit - 268435456 : 0);
    // At the cap the sum is fixed: 2147352576 - 268435456 = 1878917120. Under a lower process
    // limit this number does not apply.
    if (limit == 2147352576) {
        EXPECT_EQ(os_cache_address_space(), 1878917120);
    }
}

TEST(System, NameAndProcessor) {
    char buf[512];
    // Starts nonzero, so that the 0 checked below proves the call wrote it.
    int status = -1;
    os_system_name(buf, sizeof buf, &status);
    EXPECT_EQ(status, 0);
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(std::string(buf), std::string(u.sysname) + " " + u.release + " " + u.version);
    os_system_name_long(buf, sizeof buf);
    EXPECT_EQ(std::string(buf), std::string(u.sysname) + " " + u.release + " " + u.version + " " + u.machine);
    // Cut to the buffer and terminated.
    char small[8];
    // Eight bytes leave room for 7 characters and the terminator. buf holds the long name by now,
    // but both names begin with the same text, so its first 7 characters serve for the comparison.
    os_system_name(small, sizeof small, &status);
    EXPECT_EQ(std::string(small), std::string(buf).substr(0, 7));

    // The name for the build is X86 whatever machine runs the test, while the two calls after it
    // may answer differently from machine to machine.
    os_build_processor(buf, sizeof buf);
    EXPECT_STREQ(buf, "X86");
    os_processor_from_cpu(buf, sizeof buf);
    const std::string cpu = buf;
    EXPECT_TRUE(cpu == "X86" || cpu == "X86_64" || cpu == "IA64") << cpu;
    os_processor_from_uname(buf, sizeof buf);
    EXPECT_STREQ(buf, os_processor_for_machine(u.machine));

    const std::pair<const char *, const char *> machines[] = {
        {"x86_64", "X86_64"}, {"ia64", "IA64"}, {"i686", "X86"},    {"i586", "X86"},
        {"i486", "X86"},      {"i386", "X86"},  {"sparc64", "X86"}, {nullptr, "X86"},
    };
    // A machine name outside the known ones, such as sparc64, and a null pointer both fall back to
    // X86.
    for (const auto &[m, want] : machines) EXPECT_STREQ(os_processor_for_machine(m), want) << (m ? m : "(none)");

    os_host_name(buf, sizeof buf);
    // Zero-filled and offered one byte less than its size, so the name stays terminated even if
    // gethostname cuts it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    // At most 63 characters are expected although buf has 512, so a longer host name is compared
    // by its first 63.
    EXPECT_EQ(std::string(buf), std::string(host).substr(0, 63));
}

TEST(System, PlatformCompatibility) {
    struct Case {
        const char *platform;
        const char *os;
        bool ok;
        bool known;
    };
    // The system can decide where the platform does not: IA64 fails with HP-UX but passes with
    // Linux, and "unknown" passes with Linux 6 but is neither compatible nor known with NetWare.
    // The rows with "B.11" and "6" show that a version after the system name does no harm.
    const Case cases[] = {
        {"X86", "Linux", true, true},         {"X86_64", "Windows", true, true},  // contains the build's name
        {"SPARC", "Solaris", false, true},                                        // big-endian
        {"PPC", "AIX", false, true},          {"PA_RISC", "HP-UX", false, true}, {"ARM", "Linux", true, true},
        {"IA64", "HP-UX B.11", false, true},  {"IA64", "Linux", true, true},     {"unknown", "Linux 6", true, true},
        {"unknown", "NetWare", false, false},
    };
    for (const Case &c : cases) {
        // Preset to the opposite of the wanted value, so a call that leaves it untouched fails the
        // check.
        bool known = !c.known;
        EXPECT_EQ(os_platform_compatible(c.platform, c.os, &known), c.ok) << c.platform;
        EXPECT_EQ(known, c.known) << c.platform;
    }
}

TEST(System, StatusToErrno) {
    struct Case {
        int32_t kind, code;
        int want;
    };
    // Kind 0 passes an errno through, kind 1 translates a status, and kind 2 gives 0 for code 5.
    // Kind 1 has several outcomes: a specific errno such as ENOSPC for -29958, EINVAL for codes
    // such as -30000, 0 for 0, and the code itself for -12345, far from the others.
    const Case cases[] = {
        {0, ENOENT, ENOENT}, {0, 0, 0},           {1, -29999, EACCES}, {1, -29976, EACCES}, {1, -29960, EACCES},
        {1, -29985, ENOENT}, {1, -29984, ENOENT}, {1, -29983, EPERM},  {1, -29962, EIO},    {1, -29961, EMFILE},
        {1, -29958, ENOSPC}, {1, -30000, EINVAL}, {1, -29998, EINVAL}, {1, -29986, EINVAL}, {1, -29982, EINVAL},
        {1, -29977, EINVAL}, {1, -29975, EINVAL}, {1, -29963, EINVAL}, {1, -29959, EINVAL}, {1, -29957, EINVAL},
        {1, -29949, EINVAL}, {1, 0, 0},           {1, -12345, -12345}, {2, 5, 0},
    };
    for (const Case &c : cases) EXPECT_EQ(os_status_to_errno(c.kind, c.code), c.want) << c.kind << "/" << c.code;
}

TEST(Devices, KindsByMajorAndNode) {
    struct Case {
        unsigned major;
        bool block, chr;
        int want;
    };
    // The major number alone does not settle the kind, since block and character devices are
    // numbered apart: 11 is a CD as a block device but removable as a character device, and 9 is
    // removable only as a character device.
    const Case cases[] = {
        {1, true, false, OS_DEV_RAMDISK},   {1, false, true, OS_DEV_UNKNOWN},    {2, true, false, OS_DEV_REMOVABLE},
        {9, false, true, OS_DEV_REMOVABLE}, {9, true, false, OS_DEV_UNKNOWN},    {206, false, true, OS_DEV_REMOVABLE},
        {11, true, false, OS_DEV_CD},       {11, false, true, OS_DEV_REMOVABLE}, {23, true, false, OS_DEV_CD},
        {32, true, false, OS_DEV_CD},       {8, true, false, OS_DEV_FIXED},      {254, true, false, OS_DEV_FIXED},
        {8, false, true, OS_DEV_UNKNOWN},
    };
    for (const Case &c : cases) EXPECT_EQ(os_device_kind_of(c.major, c.block, c.chr), c.want) << c.major;
    // Kinds 0, 1 and 4 share the text UNKNOWN, so a text cannot be turned back into its kind.
    const std::pair<int, const char *> names[] = {
        {0, "UNKNOWN"}, {1, "UNKNOWN"}, {2, "CD"}, {3, "REMOTE"}, {4, "UNKNOWN"}, {5, "FIXED"}, {6, "RAMDISK"},
    };
    for (const auto &[k, n] : names) EXPECT_STREQ(os_device_kind_text(k), n);
}

TEST(Devices, KindsOverACraftedMountTable) {
    const std::string nfs = scratch("nfsmount");
    const std::string tmpfs = scratch("tmpfsmount");
    const std::string dev = scratch("devmount");
    // The results are not checked, as a directory left by an earlier run serves just as well;
    // realpath below fails if one is missing.
    mkdir(nfs.c_str(), 0700);
    mkdir(tmpfs.c_str(), 0700);
    mkdir(dev.c_str(), 0700);
    char real[PATH_MAX];
    // The table is written with resolved paths while the lookups use the plain ones, so the test
    // also holds where the scratch directory is reached through a symbolic link.
    ASSERT_NE(realpath(nfs.c_str(), real), nullptr);
    const std::string rnfs = real;
    ASSERT_NE(realpath(tmpfs.c_str(), real), nullptr);
    const std::string rtmpfs = real;
    ASSERT_NE(realpath(dev.c_str(), real), nullptr);
    const std::string rdev = real;
    const std::string mtab = scratch("mtab");
    // A mount table writes a space in a path as \040.
    auto field = [](std::string p) {
        // The text put in holds no space, so the search can go on from the same position: "a b"
        // becomes "a\040b" and the loop ends.
        for (size_t at = p.find(' '); at != std::string::npos; at = p.find(' ', at)) p.replace(at, 1, "\\040");
        return p;
    };
    // /dev/null is a character device of major 1: not a RAM disk.
    write_file(mtab,
               "/dev/vda1 / ext4 rw 0 0\n"
               "server:/export " +
                   field(rnfs) +
                   " nfs rw 0 0\n"
                   "tmpfs " +
                   field(rtmpfs) +
                   " tmpfs rw 0 0\n"
                   "/dev/null " +
                   field(rdev) + " ext4 rw 0 0\n");
    // Neither server:/export nor tmpfs names a local device node, yet the first must come out as
    // remote and the second as unknown.
    EXPECT_EQ(os_device_kind_in(mtab.c_str(), nfs.c_str()), OS_DEV_REMOTE);
    EXPECT_EQ(os_device_kind_in(mtab.c_str(), tmpfs.c_str()), OS_DEV_UNKNOWN);
    EXPECT_EQ(os_device_kind_in(mtab.c_str(), dev.c_str()), OS_DEV_UNKNOWN);
    // A path that does not exist is unresolved; it does not take the kind of the nearest parent
    // that exists.
    EXPECT_EQ(os_device_kind_in(mtab.c_str(), (nfs + "/none/such").c_str()), OS_DEV_UNRESOLVED);

    char devname[64], type[16];
    // The result is the length of the matching mount point. "/" is a prefix of the path too, so
    // the longer entry has to win. Nothing creates x, so the lookup must also work for a path that
    // is not there.
    EXPECT_EQ(os_mount_of_in(mtab.c_str(), (rnfs + "/x").c_str(), devname, sizeof devname, type, sizeof type),
              rnfs.size());
    EXPECT_STREQ(devname, "server:/export");
    EXPECT_STREQ(type, "nfs");

    // The real table: every path resolves to one of the kinds.
    int k = os_device_kind("/");
    EXPECT_GE(k, OS_DEV_UNKNOWN);
    EXPECT_LE(k, OS_DEV_RAMDISK);
    char name[32];
    EXPECT_TRUE(os_device_kind_name("/", name, sizeof name));
    EXPECT_STREQ(name, os_device_kind_text(k));
    // Failure is told by the return value, so a caller must test it before using name.
    EXPECT_FALSE(os_device_kind_name("/no/such/path/here", name, sizeof name));
}

TEST(Devices, DiskIdsFromAPartitionTable) {
    const std::string table = scratch("partitions");
    write_file(table,
               "major minor  #blocks  name\n\n"
               "   8        0  1000 sda\n"
               "   8        1   500 sda1\n"
               "   8        2   500 sda2\n"
               "   8       16  1000 sdb\n"
               "   8       17  1000 sdb1\n"
               "   8       18  1000 sdb2\n"
               " 259        0  1000 nvme0n1\n"
               " 259        1  1000 nvme0n1p1\n");
    struct Case {
        const char *device;
        int want;
    };
    // The major number sits above the low 16 bits and the disk's number within them: /dev/sdb2
    // gives 8 << 16 | 1 = 524289, although sdb has minor 16. A partition takes the id of its disk.
    // A device missing from the table gives -1.
    const Case cases[] = {
        {"/dev/sda1", 8 << 16 | 0}, {"/dev/sdb2", 8 << 16 | 1}, {"/dev/nvme0n1p1", 259 << 16 | 0},
        {"/dev/sdz1", -1},          {"server:/x", -1},
    };
    const std::string dir = scratch("diskmount");
    mkdir(dir.c_str(), 0700);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.c_str(), real), nullptr);
    for (const Case &c : cases) {
        // Written anew for each case with a single line, so no other mount can match the
        // directory.
        const std::string mtab = scratch("mtab.disk");
        write_file(mtab, std::string(c.device) + " " + real + " ext4 rw 0 0\n");
        EXPECT_EQ(os_disk_id_in(mtab.c_str(), table.c_str(), dir.c_str()), c.want) << c.device;
    }
}

TEST(Locale, CanonicalNames) {
    // Case is ignored (EN_us), aliases are resolved (thai), and a name without a code set gains
    // one (ja_JP). The literal with \xC3\xA7 is split because a hex escape takes in all hex digits
    // that follow, and the next letter, a, is one.
    const std::pair<const char *, const char *> cases[] = {
        {"POSIX", "C"},
        {"c", "C"},
        {"iso_8859_1", "en_US.ISO8859-1"},
        {"EN_us", "en_US.ISO8859-1"},
        {"de_DE@euro", "de_DE.ISO8859-15"},
        {"ja_JP", "ja_JP.eucJP"},
        {"japanese.sjis", "ja_JP.SJIS"},
        {"fran\xC3\xA7"
         "ais",
         "fr_FR.ISO8859-1"},
        {"univ.utf8", "en_US.UTF-8"},
        {"bg_BG.iso88595", "bg_BG.ISO8859-5"},
        {"bg_BY.ISO8859-5", "bg_BY.ISO8859-5"},
        {"thai", "th_TH.tis620"},
        {"xx_YY.none", "xx_YY.none"},
    };
    for (const auto &[in, want] : cases) EXPECT_STREQ(os_locale_canonical(in), want) << in;
    // EXPECT_EQ on two char pointers compares addresses, not text. The caller gets its own pointer
    // back here, so the result lives only as long as the input.
    const char *unknown = "no_SUCH.locale";
    EXPECT_EQ(os_locale_canonical(unknown), unknown) << "an unknown name is returned itself";
    EXPECT_EQ(os_locale_canonical(nullptr), nullptr);

    // en_US counts without a code set, but C does not, and ISO8859-15 must not pass merely because
    // it begins like ISO8859-1.
    const std::pair<const char *, bool> latin1[] = {
        {"en_US", true},        {"en_GB.ISO8859-1", true}, {"EN_ca.iso8859-1", true},   {"C", false},
        {"en_US.UTF-8", false}, {"de_DE", false},          {"en_US.ISO8859-15", false},
    };
    for (const auto &[in, want] : latin1) EXPECT_EQ(os_locale_is_english_latin1(in), want) << in;
}

TEST(Locale, NameFromTheEnvironment) {
    // All four are cleared first, since a value from the calling shell would hide those under
    // test. Each step then sets a stronger variable without removing the weaker: LANG, LC_CTYPE
    // over it, LC_ALL over both. The destructors undo the setenv calls.
    EnvVar all("LC_ALL", nullptr), msgs("LC_MESSAGES", nullptr), ctype("LC_CTYPE", nullptr), lang("LANG", nullptr);
    EXPECT_EQ(os_locale_name(), nullptr);
    setenv("LANG", "de_DE", 1);
    EXPECT_STREQ(os_locale_name(), "de_DE");
    setenv("LC_CTYPE", "fr_FR", 1);
    EXPECT_STREQ(os_locale_name(), "fr_FR");
    setenv("LC_ALL", "", 1);
    EXPECT_STREQ(os_locale_name(), "") << "an empty LC_ALL still comes first";
}

TEST(Files, DiagnosticFileAndTrimming) {
    const std::string dir = scratch("diagout");
    mkdir(dir.c_str(), 0700);
    {
        EnvVar d("OV_DIAG_DIR", dir.c_str());
        char *path = nullptr;
        // The name gains the prefix OV_, and path comes back allocated: the caller closes the
        // stream and frees the path.
        FILE *f = diag_file_open("probe.txt", "w", &path);
        ASSERT_NE(f, nullptr);
        fclose(f);
        ASSERT_NE(path, nullptr);
        EXPECT_EQ(std::string(path), dir + "/OV_probe.txt");
        free(path);
        // Created owner-only even with a permissive umask; a planted link in
        // its place is not followed.
        mode_t old = umask(0);
        f = diag_file_open("private.txt", "a+", &path);
        // Put back before the assertion, which may leave the test early. With a mask of 0 nothing
        // is taken off the mode, so 0600 must come from the open itself.
        umask(old);
        ASSERT_NE(f, nullptr);
        fputs("x", f);
        fclose(f);
        struct stat st;
        ASSERT_EQ(stat(path, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        free(path);
        const std::string victim = dir + "/victim.txt";
        write_file(victim, "keep");
        // symlink fails when the name exists, so a link from an earlier run has to go first.
        unlink((dir + "/OV_link.txt").c_str());
        ASSERT_EQ(symlink(victim.c_str(), (dir + "/OV_link.txt").c_str()), 0);
        // With these unset and the current directory in /proc, the fallback places do not take the
        // file, so the refused link shows as a null stream.
        EnvVar t("OVTMP", nullptr), t2("TMP", nullptr), t3("TMPDIR", nullptr), t4("TEMP", nullptr);
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir("/proc"), 0);
        f = diag_file_open("link.txt", "w", &path);
        // Goes back before the result is checked, so a failed check does not leave later tests in
        // /proc.
        ASSERT_EQ(chdir(cwd), 0);
        EXPECT_EQ(f, nullptr);
        if (f) fclose(f);
        // Mode "w" truncates, so the surviving text proves that the link was not opened through to
        // its target.
        std::ifstream v(victim);
        std::string kept;
        v >> kept;
        EXPECT_EQ(kept, "keep");
    }
    {
        // A directory that does not exist: the next place (the current
        // directory, unwritable here under /proc) and then the temporary one.
        EnvVar d("OV_DIAG_DIR", (dir + "/missing").c_str());
        // Names the directory that exists, so a file found under dir shows that this variable was
        // used after the first two places failed.
        EnvVar t("OVTMP", dir.c_str());
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        ASSERT_EQ(chdir("/proc"), 0);
        char *path = nullptr;
        FILE *f = diag_file_open("next.txt", "w", &path);
        ASSERT_EQ(chdir(cwd), 0);
        ASSERT_NE(f, nullptr);
        fclose(f);
        EXPECT_EQ(std::string(path), dir + "/OV_next.txt");
        free(path);
    }
    // Only spaces are trimmed: "\tx " keeps its tab. Blank text gives an empty string, not null,
    // and the caller frees each result.
    const std::pair<const char *, const char *> trims[] = {
        {"  a b  ", "a b"}, {"", ""}, {"   ", ""}, {"x", "x"}, {"\tx ", "\tx"},
    };
    for (const auto &[in, want] : trims) {
        char *t = text_trim_copy(in);
        EXPECT_STREQ(t, want);
        free(t);
    }
    EXPECT_EQ(text_trim_copy(nullptr), nullptr);
}

TEST(Terminal, RawModeOnAPseudoTerminal) {
    // O_NOCTTY keeps the pair from becoming the test's controlling terminal. grantpt and unlockpt
    // must come before the slave side is opened.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios before, saved, now;
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(os_term_raw(slave, &saved));
    EXPECT_EQ(saved.c_iflag, before.c_iflag);
    EXPECT_EQ(saved.c_lflag, before.c_lflag);
    EXPECT_EQ(saved.c_cflag, before.c_cflag);
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    // Whole flag words are compared, so any further bit fails. ICRNL is off, so a carriage return
    // arrives unchanged; ISIG stays on, so the interrupt key still raises its signal, while ICANON
    // and ECHO are gone.
    EXPECT_EQ(now.c_iflag, tcflag_t(IGNBRK | BRKINT | IGNPAR | IXON));
    EXPECT_EQ(now.c_lflag, tcflag_t(ISIG));
    // A minimum of 1 with no timer makes read wait for one byte and then return at once.
    EXPECT_EQ(now.c_cc[VMIN], 1);
    EXPECT_EQ(now.c_cc[VTIME], 0);
    // One key goes through at once, without a line end and without echo.
    ASSERT_EQ(write(master, "k", 1), 1);
    char c = 0;
    // In line mode this read would block, because no line end was written.
    EXPECT_EQ(read(slave, &c, 1), 1);
    EXPECT_EQ(c, 'k');
    ASSERT_TRUE(os_term_restore(slave, &saved));
    ASSERT_EQ(tcgetattr(slave, &now), 0);
    EXPECT_EQ(now.c_lflag, before.c_lflag);
    close(slave);
    close(master);
    EXPECT_FALSE(os_term_raw(-1, nullptr));
}

TEST(Process, IdsAreStableUnderConcurrentFirstUse) {
    std::vector<std::thread> threads;
    // The threads count mistakes and the main thread asserts once after the joins; the counter is
    // atomic because all eight may add to it.
    std::atomic<int> wrong{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&wrong] {
            for (int j = 0; j < 200; ++j) {
                if (os_cached_pid() != getpid()) wrong++;
                if (os_process_resident() <= 0) wrong++;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(os_signal_owner_pid(), getpid());
    // 0 means not remembered yet. This holds only as long as nothing earlier in the process has
    // called os_remember_main_pid.
    EXPECT_EQ(os_main_pid(), 0);
    os_remember_main_pid();
    EXPECT_EQ(os_main_pid(), getpid());
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(os_enable_async_signals(p[0]), 0);
    EXPECT_NE(fcntl(p[0], F_GETFL) & O_ASYNC, 0);
    // O_ASYNC alone is not enough: the kernel sends SIGIO to the descriptor's owner, which must be
    // this process.
    EXPECT_EQ(fcntl(p[0], F_GETOWN), getpid());
    EXPECT_NE(os_enable_async_signals(-1), 0);
    // The read end goes first: closing the write end while an asynchronous reader is open can
    // raise SIGIO, which by default ends the process.
    close(p[0]);
    close(p[1]);
}

TEST(ClockAnchor, ReadingsBecomeTimestamps) {
    clock_anchor_init();
    uint64_t r = 0;
    clock_now(&r);
    ASSERT_GT(r, 0u);
    // Starts at 1 and 1, so the zeros below prove that a reading of 0 is written out as a zero
    // timestamp.
    a_timestamp zero{1, 1};
    clock_to_timestamp(0, &zero);
    EXPECT_EQ(zero.minutes, 0u);
    EXPECT_EQ(zero.micros, 0u);
    a_timestamp a, b, c;
    clock_to_timestamp(r, &a);
    // Readings count milliseconds: 60000 more is exactly one minute, so micros must not change.
    clock_to_timestamp(r + 60000, &b);
    clock_to_timestamp(r + 90500, &c);
    EXPECT_EQ(b.minutes, a.minutes + 1);
    EXPECT_EQ(b.micros, a.micros);
    // Compared as whole microseconds, because 90.5 seconds move minutes by 1 or 2, depending on
    // where a lies in its minute. The widening comes before the product, which passes 32 bits from
    // 72 minutes on.
    const uint64_t ua = uint64_t(a.minutes) * 60000000u + a.micros;
    const uint64_t uc = uint64_t(c.minutes) * 60000000u + c.micros;
    EXPECT_EQ(uc - ua, 90500000u);
    EXPECT_EQ(clock_elapsed_ms(r + 1500, r), 1500);
    EXPECT_EQ(clock_elapsed_us(r + 1500, r), 1500000);
    // The difference is signed: an end before the start gives -20, not a huge unsigned number.
    EXPECT_EQ(clock_elapsed_ms(r, r + 20), -20);
}

TEST(Process, RunProgram) {
    const char *exit7[] = {"-c", "exit 7", nullptr};
    EXPECT_EQ(os_run_program("/bin/sh", exit7, true), 7);
    // The shell replaces $$ with its own process id and so kills itself. The same -1 answers for a
    // program that could not be started.
    const char *killed[] = {"-c", "kill -9 $$", nullptr};
    EXPECT_EQ(os_run_program("/bin/sh", killed, true), -1) << "ended by a signal";
    EXPECT_EQ(os_run_program("/no/such/program", nullptr, true), -1);
    // A failed start must be reported even when the caller does not wait for the program.
    EXPECT_EQ(os_run_program("/no/such/program", nullptr, false), -1);
    const std::string mark = scratch("ran.mark");
    // Removed first, so a file from an earlier run cannot satisfy the check.
    unlink(mark.c_str());
    // With sh -c the argument after the script becomes $0, so "one" lands there and $1 is empty.
    const std::string script = "echo \"$0 $1\" > '" + mark + "'";
    const char *args[] = {"-c", script.c_str(), "one", nullptr};
    EXPECT_EQ(os_run_program("/bin/sh", args, true), 0);
    std::ifstream f(mark);
    std::string a, b;
    f >> a >> b;
    EXPECT_EQ(a, "one") << "the arguments follow the program path";
    // Not waited for: it runs on its own and leaves no child to collect.
    const std::string later = scratch("later.mark");
    unlink(later.c_str());
    const std::string touch_later = "echo done > '" + later + "'";
    const char *bg[] = {"-c", touch_later.c_str(), nullptr};
    EXPECT_EQ(os_run_program("/bin/sh", bg, false), 0);
    // -1 with ECHILD means that this process has no child at all, running or ended, so the
    // children of earlier calls must have been collected too.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    struct stat st;
    // Waits up to 600 x 100 ms, one minute, and stops as soon as the file appears. The program is
    // no child of this process, so the file is the only sign that it ran.
    for (int i = 0; i < 600 && stat(later.c_str(), &st) != 0; ++i) usleep(100000);
    EXPECT_EQ(stat(later.c_str(), &st), 0) << "the program ran";
    // A bare name is not looked up along PATH.
    EXPECT_EQ(os_run_program("true", nullptr, true), -1);
}
