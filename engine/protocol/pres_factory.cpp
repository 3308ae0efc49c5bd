// The presentation factory, the default presentation and HasResultPres.
#include "engine/protocol/pres_factory.h"

#include <new>

#include "engine/net/strm_sconn.h"
#include "engine/protocol/cmdseq_pres.h"
#include "engine/protocol/mirror_pres.h"
#include "engine/protocol/tds/tds_pres.h"

// The pointer handed back is a `Pres *` turned into `void *`, which is why pres_release and
// conn_link_presentation may cast it straight back to `Pres *`. An unknown protocol number or a
// failed allocation gives null, and nothing is attached then.
void *pres_create_for_protocol(c_strm_sconn *connection, int protocol) {
    Pres *p = nullptr;
    if (protocol == c_strm_sconn::PROTO_CMDSEQ)
        p = new (std::nothrow) CmdSeqPres;
    else if (protocol == c_strm_sconn::PROTO_TDS)
        p = new (std::nothrow) TDSPres;
    else if (protocol == c_strm_sconn::PROTO_MIRROR)
        p = new (std::nothrow) MirrorPres;
    if (p != nullptr) p->AttachLink(connection);
    return p;
}

void pres_release(void *presentation) { delete static_cast<Pres *>(presentation); }

Pres *conn_link_presentation(c_strm_sconn *link) {
    if (link != nullptr && link->presentation != nullptr) return static_cast<Pres *>(link->presentation);
    return srv_default_pres();
}

Pres *srv_default_pres() {
    // Made once and kept for the process: work without a link may send
    // until the very end.
    static Pres *shared = new StubPres;
    return shared;
}

int HasResultPres::DescribeColumn(void *, const char *, uint32_t, const char *, const char *, const char *, uint32_t,
                                  uint32_t, uint32_t length, uint32_t, uint8_t, uint8_t, uint32_t) {
    // The flag is only ever set here, so one matching column among several is enough: 0x3FFF sets
    // it, while 0x4000 leaves it as it was.
    if (length < 0x4000) has_result = true;
    return 1;
}
