// A database with its temporary file and a small page cache, a connection
// whose spilled values go to that temporary file, and a current request on
// it: the ground on which temporary strings spill into pages, are evicted
// from the cache and read back.
#pragma once

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/store/fileset.h"
#include "engine/store/tarrow_store.h"
#include "engine/values/dbstr_ops.h"
#include "engine/values/temp_string.h"
#include "tests/engine/fileset/store_fixture.h"

class TempStringFixture : public StoreFixture {
protected:
    void SetUp() override {
        StoreFixture::SetUp();
        main_path = make_file(0, "main.odb", 41);
        make_cache(cache_entries());
        ASSERT_FALSE(osf_failed(tarrow_store()->OpenMainFiles(&db, main_path.c_str())));
        finish_recovery(&db);
        conn.store_database = &db;
        request.connection = &conn;
        scope = new RequestScope(&request);
    }
    void TearDown() override {
        delete scope;
        db.unclean_close_allowed = true;
        fileset_delete_all(&db);
        fileset_free_all(&db);
        StoreFixture::TearDown();
    }
    virtual uint32_t cache_entries() { return 32; }

    // Deterministic bytes: position and seed mixed, so a misplaced byte shows.
    static std::string pattern(size_t n, uint32_t seed) {
        std::string s(n, '\0');
        uint32_t x = seed * 2654435761u + 1;
        for (size_t i = 0; i < n; ++i) {
            x = x * 1103515245u + 12345u;
            s[i] = char('!' + (x >> 16) % 90);
        }
        return s;
    }
    // A new temporary string holding the text, appended in pieces of the
    // given size.
    static DbTempString *temp_with(const std::string &text, size_t piece = 7001) {
        DbTempString *s = dbstr_new_temp(nullptr, 100, 1, nullptr, nullptr, false);
        for (size_t at = 0; at < text.size(); at += piece) {
            size_t n = text.size() - at < piece ? text.size() - at : piece;
            EXPECT_TRUE(dbstr_append_bytes(s, reinterpret_cast<const uint8_t *>(text.data() + at), uint32_t(n)));
        }
        return s;
    }
    static std::string read_range(a_string *s, uint32_t offset, uint32_t n) {
        std::string out(n, '\0');
        uint32_t got = dbstr_read(s, offset, reinterpret_cast<uint8_t *>(&out[0]), n);
        out.resize(got);
        return out;
    }
    static std::string read_all(a_string *s) { return read_range(s, 0, s->length + 16); }

    Connection conn;
    a_request request;
    RequestScope *scope = nullptr;
};
