// The network stream connection as far as the connection records need it:
// the engine object that owns it and the connection's attachment record.
// The stream connection holds the record: destroying it deletes the record
// (conn_attachment_delete), which cuts the record's links first.
#pragma once

struct ConnAttachment;

class c_strm_sconn {
public:
    c_strm_sconn() = default;
    c_strm_sconn(const c_strm_sconn &) = delete;
    c_strm_sconn &operator=(const c_strm_sconn &) = delete;
    virtual ~c_strm_sconn();

    // Records the engine object that owns the stream connection (none: no owner).
    void set_owner(void *owner) { owner_ = owner; }
    void *owner() const { return owner_; }
    void set_attachment(ConnAttachment *record) { attachment_ = record; }
    ConnAttachment *attachment() const { return attachment_; }

private:
    void *owner_ = nullptr;
    ConnAttachment *attachment_ = nullptr;
};
