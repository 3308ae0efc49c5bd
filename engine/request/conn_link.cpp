// The mirroring link's connection object binds itself to its notifier.
#include "engine/request/conn_link.h"

MirrorConnection::MirrorConnection(Stream *stream_, ConnPresentation *presentation_, Connection *connection_)
    : stream(stream_), presentation(presentation_), connection(connection_) {
    if (stream != nullptr) stream->mirror = this;
}

MirrorConnection::~MirrorConnection() {
    if (stream != nullptr && stream->mirror == this) stream->mirror = nullptr;
}
