// compress and decompress against the reference tools: our zlib and gzip
// output read by python3's zlib and gzip modules and by `gzip -d`, theirs
// (and `gzip -c`'s) read by us, with and without a wrapper name; the
// wrapper-name and broken-data errors; and a small compressed value that
// inflates far past the temporary-space limit, which fails with that
// limit's error while the connection's temporary pages stay bounded.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "engine/builtins/builtin_registry.h"
#include "engine/builtins/codec_builtins.h"
#include "engine/catalog/temp_space.h"
#include "engine/expr/dfe_meta.h"
#include "tests/engine/codec_builtins/call_support.h"
#include "tests/support/run_program.h"

namespace {

class Compress : public CallFixture {
protected:
    std::string compress(const std::string &x, const char *wrapper = nullptr) {
        Outcome o = wrapper ? call(fcn_compress, DOM_LONG_BINARY, {x, std::string(wrapper)})
                            : call(fcn_compress, DOM_LONG_BINARY, {x});
        EXPECT_EQ(o.error, 0) << o.params;
        return o.result.value_or("<null>");
    }
    Outcome decompress(const std::string &x, const char *wrapper = nullptr) {
        return wrapper ? call(fcn_decompress, DOM_LONG_BINARY, {x, std::string(wrapper)})
                       : call(fcn_decompress, DOM_LONG_BINARY, {x});
    }
    // Texts of every kind the format must carry: empty, short, text-like,
    // random bytes (incompressible), and a multi-megabyte value.
    static std::vector<std::string> inputs() {
        std::string random(100000, '\0');
        uint32_t x = 12345;
        for (char &c : random) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 23);
        }
        return {"", "a", "hello, hello, hello", pattern(70000, 3), random, pattern(3 * 1024 * 1024 + 17, 9)};
    }
};

TEST_F(Compress, RowsCallTheCallbacks) {
    EXPECT_EQ(blt_find_by_id(24)->Overload(0)->callback, fcn_compress);
    EXPECT_EQ(blt_find_by_id(24)->Overload(1)->callback, fcn_compress);
    EXPECT_EQ(blt_find_by_id(52)->Overload(1)->callback, fcn_decompress);
    EXPECT_EQ(blt_find_by_id(58)->Overload(0)->callback, fcn_encrypt);
    EXPECT_EQ(blt_find_by_id(80)->Overload(1)->callback, fcn_hash);
    EXPECT_EQ(blt_find_by_id(215)->Overload(0)->callback, fcn_unistr);
}

// Ours read by python3 (zlib, gzip) and by gzip -d; theirs read by us.
TEST_F(Compress, AgreesWithPythonAndGzip) {
    const std::string dir = make_temp_dir("compress");
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> lines;
    const std::vector<std::string> xs = inputs();
    for (size_t i = 0; i < xs.size(); ++i) {
        const std::string n = dir + "/" + std::to_string(i);
        write_file(n + ".plain", xs[i]);
        const std::string zip = compress(xs[i]);
        const std::string gz = compress(xs[i], "gzip");
        EXPECT_EQ(compress(xs[i], "ZIP"), zip);
        // The zlib wrapper: 2-byte header with the deflate method and window.
        ASSERT_GE(zip.size(), 6u);
        EXPECT_EQ(uint8_t(zip[0]), 0x78);
        EXPECT_EQ(uint8_t(gz[0]), 0x1F);
        EXPECT_EQ(uint8_t(gz[1]), 0x8B);
        write_file(n + ".zip", zip);
        write_file(n + ".gz", gz);
        lines.push_back(n);
        // gzip -d reads ours.
        ProgramResult r = run_capture({"gzip", "-dc", n + ".gz"});
        ASSERT_TRUE(r.started);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(r.out == xs[i]) << "gzip -d of input " << i;
        // And we read gzip -c's.
        ProgramResult g = run_capture({"gzip", "-c", n + ".plain"});
        ASSERT_EQ(g.exit_code, 0);
        Outcome o = decompress(g.out);
        EXPECT_TRUE(o.result && *o.result == xs[i]) << "decompress of gzip -c, input " << i;
        // Our own round trips, named and detected.
        for (const char *w : {(const char *)nullptr, "zip"}) {
            Outcome back = decompress(zip, w);
            EXPECT_TRUE(back.result && *back.result == xs[i]) << i;
        }
        Outcome back = decompress(gz);
        EXPECT_TRUE(back.result && *back.result == xs[i]) << i;
        back = decompress(gz, "gzip");
        EXPECT_TRUE(back.result && *back.result == xs[i]) << i;
    }
    // python3 checks ours and writes its own for us to read.
    std::vector<std::string> verdicts;
    ASSERT_TRUE(python_lines(R"(
import sys, zlib, gzip
out = open(sys.argv[2], 'w')
for n in open(sys.argv[1]).read().splitlines():  # names may hold blanks
    plain = open(n + '.plain', 'rb').read()
    ok = zlib.decompress(open(n + '.zip', 'rb').read()) == plain
    ok = ok and gzip.decompress(open(n + '.gz', 'rb').read()) == plain
    open(n + '.pyzip', 'wb').write(zlib.compress(plain, 9))
    open(n + '.pygz', 'wb').write(gzip.compress(plain, 1))
    out.write(('ok' if ok else 'differs') + '\n')
)", lines, &verdicts));
    ASSERT_EQ(verdicts.size(), lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(verdicts[i], "ok") << "input " << i;
        Outcome z = decompress(read_file(lines[i] + ".pyzip"));
        EXPECT_TRUE(z.result && *z.result == xs[i]) << "python zlib, input " << i;
        Outcome g = decompress(read_file(lines[i] + ".pygz"), "gzip");
        EXPECT_TRUE(g.result && *g.result == xs[i]) << "python gzip, input " << i;
    }
    remove_tree(dir);
}

TEST_F(Compress, WrapperNamesAndBrokenData) {
    const std::string x = pattern(5000, 1);
    const std::string gz = compress(x, "gzip");
    const std::string zip = compress(x);
    const struct {
        const char *name;
        Outcome o;
        int error;
        const char *params;
    } cases[] = {
        {"gzip read as zip", decompress(gz, "zip"), 177, nullptr},
        {"zip read as gzip", decompress(zip, "gzip"), 177, nullptr},
        {"an unknown wrapper to compress", call(fcn_compress, DOM_LONG_BINARY, {x, std::string("lzma")}), 659,
         "lzma|"},
        {"an unknown wrapper to decompress", decompress(zip, "lzma"), 659, "lzma|"},
        {"data cut short", decompress(zip.substr(0, zip.size() / 2)), 177, nullptr},
        {"not compressed at all", decompress("plain text, not deflate data"), 177, nullptr},
        {"a wrapper name without a text", call(fcn_compress, DOM_LONG_BINARY, {x, std::nullopt}), 164,
         "Parameter 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.o.error, c.error) << c.o.params;
        EXPECT_FALSE(c.o.result.has_value());
        if (c.params) {
            EXPECT_EQ(c.o.params, c.params);
        }
    }
    // A NULL argument is NULL without an error.
    Outcome n = call(fcn_compress, DOM_LONG_BINARY, {std::nullopt});
    EXPECT_FALSE(n.result.has_value());
    EXPECT_EQ(n.error, 0);
}

// A compressed value of a few hundred kilobytes that inflates to 200 MB:
// the output spills into temporary pages until the connection's limit, and
// the call fails with that limit's error.
TEST_F(Compress, ABombStopsAtTheTemporarySpaceLimit) {
    std::string bomb;
    {
        z_stream z{};
        ASSERT_EQ(deflateInit(&z, 9), Z_OK);
        std::vector<uint8_t> zeros(1 << 20, 0), out(1 << 16);
        for (int mb = 0; mb < 200; ++mb) {
            z.next_in = zeros.data();
            z.avail_in = uInt(zeros.size());
            const int flush = mb == 199 ? Z_FINISH : Z_NO_FLUSH;
            int rc;
            do {
                z.next_out = out.data();
                z.avail_out = uInt(out.size());
                rc = deflate(&z, flush);
                bomb.append(reinterpret_cast<char *>(out.data()), out.size() - z.avail_out);
            } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        }
        deflateEnd(&z);
    }
    ASSERT_LT(bomb.size(), 1u << 20);
    const uint32_t limit = 64;  // pages of the temporary file
    tempspace_set_limit(db.database_number, limit);
    conn.temp_space_checked = true;
    Outcome o = decompress(bomb);
    EXPECT_EQ(o.error, 139);  // the temporary-space limit
    EXPECT_FALSE(o.result.has_value());
    EXPECT_LE(conn.temp_file_pages, limit + 1);
    tempspace_set_limit(db.database_number, 0);
    conn.temp_space_checked = false;
}

}  // namespace
