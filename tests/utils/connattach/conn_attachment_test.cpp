// Connection attachment records: links made at creation, the teardown
// order (each step observed from the presentation's destructor), the
// accepting request flagged only for a connection in state 1, a second
// detach, deletion by the stream connection, and the mirroring connection.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "engine/net/strm_sconn.h"
#include "engine/request/conn_charset.h"
#include "engine/request/conn_link.h"
#include "engine/request/connection.h"
#include "engine/store/heap.h"
#include "utils/containers/conn_attachment.h"

namespace {

// Links attachment records to a stream, a connection and a stream connection, then takes them
// apart through detach, delete or the stream connection's destructor. The fake presentation writes
// what it finds at its own destruction into a Seen owned by the test, which therefore outlives it
// and can be checked afterwards. Creation sets only some of the links, so the tests add the others
// by hand, in both directions. The last test does the same for the mirror link, whose destructor
// clears the stream's pointer.
struct Seen {
    int destroyed = 0;
    bool sconn_unlinked = false;  // what the destructor saw
    bool owner_cleared = false;
};

// Only the destructor matters here; the overrides for reading and sending are stubs that report
// failure or zero.
class FakePresentation final : public ConnPresentation {
public:
    FakePresentation(Seen *seen, c_strm_sconn *sconn) : seen_(seen), sconn_(sconn) {}
    ~FakePresentation() override {
        seen_->destroyed++;
        // The pointer is followed during teardown, so the presentation has to be destroyed while
        // the stream connection can still be queried.
        if (sconn_ != nullptr) {
            seen_->sconn_unlinked = sconn_->attachment() == nullptr;
            seen_->owner_cleared = sconn_->owner() == nullptr;
        }
    }
    bool ReadLongLength(uint32_t *) override { return false; }
    unsigned ReadValueBytes(void *, unsigned) override { return 0; }
    int SendValue(UTIStream *, int, uint32_t, uint32_t, void *) override { return 0; }

private:
    Seen *seen_;
    c_strm_sconn *sconn_;
};

// Memory comes from the current heap and placement new runs the constructor, so a plain delete
// would not match it.
FakePresentation *heap_presentation(Seen *seen, c_strm_sconn *sconn) {
    void *p = heap_alloc_current(sizeof(FakePresentation));
    return new (p) FakePresentation(seen, sconn);
}

TEST(ConnAttachment, TeardownCutsLinksInOrder) {
    for (int state : {1, 0}) {
        Connection conn;
        conn.state = state;
        Stream stream;
        c_strm_sconn *sconn = new c_strm_sconn;
        stream.sconn = sconn;
        int owner_token = 0;
        sconn->set_owner(&owner_token);
        Seen seen;
        ConnAttachment *r = conn_attachment_create(&stream, heap_presentation(&seen, sconn), &conn);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(stream.attachment, r);
        EXPECT_EQ(r->connection, &conn);
        EXPECT_EQ(r->request, nullptr);
        EXPECT_EQ(r->sconn, nullptr);
        EXPECT_EQ(r->state, 0u);
        AcceptConn request;
        request.stream = &stream;
        request.connection = &conn;
        r->request = &request;
        // Both directions are needed: the record finds the stream connection, and the destructor
        // above checks the way back.
        r->sconn = sconn;
        sconn->set_attachment(r);
        // Any nonzero value will do; it makes the reset to 0 visible.
        r->state = 5;

        // Detach cuts the links but keeps the record's memory, so r can still be read below and
        // must be deleted later.
        conn_attachment_detach(r);
        EXPECT_EQ(seen.destroyed, 1);
        EXPECT_TRUE(seen.sconn_unlinked);
        EXPECT_TRUE(seen.owner_cleared);
        EXPECT_EQ(r->sconn, nullptr);
        EXPECT_EQ(r->request, nullptr);
        EXPECT_EQ(r->presentation, nullptr);
        EXPECT_EQ(r->state, 0u);
        if (state == 1) {
            EXPECT_EQ(request.flags, 2u);
            EXPECT_EQ(request.stream, nullptr);
        } else {
            EXPECT_EQ(request.flags, 0u);
            EXPECT_EQ(request.stream, &stream);
        }
        // r->sconn is already null, so clearing this owner cannot depend on that link.
        sconn->set_owner(&owner_token);
        conn_attachment_detach(r);  // only the owner step acts again
        EXPECT_EQ(seen.destroyed, 1);
        EXPECT_EQ(sconn->owner(), nullptr);
        conn_attachment_delete(r);
        EXPECT_EQ(stream.attachment, nullptr);
        delete sconn;  // holds no record any more
    }
}

TEST(ConnAttachment, DeleteWithoutPresentationAndNone) {
    Connection conn;
    Stream stream;
    ConnAttachment *r = conn_attachment_create(&stream, nullptr, &conn);
    conn_attachment_delete(r);
    EXPECT_EQ(stream.attachment, nullptr);
    // Null is accepted and ignored.
    conn_attachment_delete(nullptr);
}

TEST(ConnAttachment, StreamConnectionDeletesItsRecord) {
    Connection conn;
    conn.state = 1;
    Stream stream;
    c_strm_sconn *sconn = new c_strm_sconn;
    stream.sconn = sconn;
    Seen seen;
    ConnAttachment *r = conn_attachment_create(&stream, heap_presentation(&seen, sconn), &conn);
    r->sconn = sconn;
    sconn->set_attachment(r);
    // This also deletes the record, so r must not be deleted or read afterwards.
    delete sconn;
    EXPECT_EQ(seen.destroyed, 1);
    EXPECT_EQ(stream.attachment, nullptr);
}

TEST(ConnAttachment, MirrorLinkBindsItselfToTheNotifier) {
    Connection conn;
    Stream stream;
    MirrorConnection *m = mirror_link_create(&stream, nullptr, &conn);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(stream.mirror, m);
    EXPECT_EQ(m->connection, &conn);
    // Placed on the heap by hand, so the destructor runs first, while the memory is valid, and
    // heap_free follows.
    m->~MirrorConnection();
    heap_free(m);
    EXPECT_EQ(stream.mirror, nullptr);
}

}  // namespace
