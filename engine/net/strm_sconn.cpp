// The stream connection's end: its attachment record goes with it.
#include "engine/net/strm_sconn.h"

#include "utils/containers/conn_attachment.h"

c_strm_sconn::~c_strm_sconn() {
    ConnAttachment *record = attachment_;
    attachment_ = nullptr;
    conn_attachment_delete(record);
}
