// Set-up and ordered teardown of connection attachment records.
#include "utils/containers/conn_attachment.h"

#include <string.h>

#include <new>

#include "engine/net/strm_sconn.h"
#include "engine/request/conn_charset.h"
#include "engine/request/conn_link.h"
#include "engine/request/connection.h"
#include "engine/store/heap.h"

// Creates attachment records and mirroring connections in zeroed heap memory and takes records
// apart again. Creation links only the stream back to the record; request and sconn start null, so
// detach tests each link before following it. Detach leaves the stream field set, because delete
// needs it afterwards to clear the stream's own pointer.
ConnAttachment *conn_attachment_create(Stream *stream, ConnPresentation *presentation, Connection *connection) {
    ConnAttachment *r = static_cast<ConnAttachment *>(heap_alloc(nullptr, HEAP_TAG_MISC, sizeof(ConnAttachment)));
    memset(r, 0, sizeof *r);
    r->connection = connection;
    r->stream = stream;
    r->presentation = presentation;
    if (stream != nullptr) stream->attachment = r;
    return r;
}

MirrorConnection *mirror_link_create(Stream *stream, ConnPresentation *presentation, Connection *connection) {
    void *p = heap_alloc(nullptr, HEAP_TAG_MISC, sizeof(MirrorConnection));
    memset(p, 0, sizeof(MirrorConnection));
    return new (p) MirrorConnection(stream, presentation, connection);
}

void conn_attachment_detach(ConnAttachment *r) {
    if (r->sconn != nullptr) {
        r->sconn->set_attachment(nullptr);
        r->sconn = nullptr;
    }
    // A request whose connection is in another state keeps its flags and stream; the record drops
    // its pointer to the request either way.
    if (r->request != nullptr && r->request->connection != nullptr && r->request->connection->state == 1) {
        r->request->flags |= AcceptConn::kLinkDetached;
        r->request->stream = nullptr;
    }
    r->request = nullptr;
    if (r->stream != nullptr && r->stream->sconn != nullptr) r->stream->sconn->set_owner(nullptr);
    if (r->presentation != nullptr) {
        ConnPresentation *p = r->presentation;
        // Cleared first so that a repeated detach does not destroy the object twice. The
        // destructor is called by hand because the memory goes back through heap_free, not delete.
        r->presentation = nullptr;
        p->~ConnPresentation();
        heap_free(p);
    }
    r->state = 0;
}

void conn_attachment_delete(ConnAttachment *r) {
    if (r == nullptr) return;
    conn_attachment_detach(r);
    // The notifier must not keep a link to freed memory.
    if (r->stream != nullptr && r->stream->attachment == r) r->stream->attachment = nullptr;
    heap_free(r);
}
