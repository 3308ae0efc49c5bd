// Making and finding presentations: the presentation of a new client
// connection by its protocol number, its release, the presentation of a
// link (or the server's default one for work without a link), and the
// presentation of statements whose result stays in the server.
#pragma once

#include "engine/protocol/stub_pres.h"

class c_strm_sconn;

// Protocol 1: a CmdSeqPres, protocol 2 a TDSPres, protocol 3 (a mirroring
// partner or an arbiter's peer) a MirrorPres, each bound to the connection
// at once.
void *pres_create_for_protocol(c_strm_sconn *connection, int protocol);
void pres_release(void *presentation);
// The presentation of the link, or the server's default one.
Pres *conn_link_presentation(c_strm_sconn *link);
// The presentation of work that has no client link: it sends nothing.
Pres *srv_default_pres();

// Runs a statement whose result stays in the server: a column described
// with a length below 0x4000 marks that the statement has a result.
class HasResultPres : public StubPres {
public:
    int DescribeColumn(void *link, const char *name, uint32_t name_length, const char *qualifier1,
                       const char *qualifier2, const char *qualifier3, uint32_t wire_type, uint32_t user_type,
                       uint32_t length, uint32_t size, uint8_t precision, uint8_t scale, uint32_t flags) override;
    bool has_result = false;
};
