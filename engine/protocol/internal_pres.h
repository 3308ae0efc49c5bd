// The presentation of an internal request: a statement carried out on
// another worker while the issuing connection's task waits for it. It has no
// link: it borrows the character sets, language, catalogs and converters of
// a target presentation (the issuing connection's, or the server's default)
// and hands every message the internal request sends over to the waiting
// issuing task, which sends it to its own client. Everything else goes to
// the harmless defaults.
//
// Two tasks meet here, under the light lock: the issuing task in
// RelayMessages and the internal request's worker (SendMessage,
// EndInternalRequest). Messages go one at a time: a second SendMessage waits
// until the first was delivered. RelayMessages returns only after
// EndInternalRequest, so the object (on the issuing task's stack) is never
// touched after it returns. A cancel of the issuing task reaches the
// internal request: its worker is cancelled (the interrupt, 535) as soon as
// it is known, and its next message is refused.
#pragma once

#include "engine/protocol/pres.h"
#include "utils/tasking/light_lock.h"

struct WorkerContext;

class InternalPres : public IStubPres {
public:
    explicit InternalPres(Pres *target);
    ~InternalPres() override = default;
    InternalPres(const InternalPres &) = delete;
    InternalPres &operator=(const InternalPres &) = delete;

    int SendMessage(uint8_t kind, int32_t code, const char *text) override;
    int ReadTwoTexts(PresItem &first, PresItem &second) override;
    const CharsetDef *CharSet() override;
    const CharsetDef *NcharCharSet() override;
    int32_t Language() override;
    msg_catalog *Messages() override;
    msg_catalog *DatabaseMessages() override;
    void SetCharSet(const CharsetDef *) override {}
    void SetNcharCharSet(const CharsetDef *) override {}
    void AttachDatabase(Database *) override {}
    void SetLanguage(int32_t) override {}
    ConnectionConverterSet *Converters() override;
    void ReportFatalError(const a_request_error_state *record) override;
    void EndInternalRequest() override;

    // The issuing task, after queuing the internal request: delivers its
    // messages until it has ended.
    void RelayMessages();
    // The internal request's worker, before its work: the worker a cancel
    // of the issuing task interrupts.
    void AttachWorker(WorkerContext *worker);

private:
    LightLock lock_ = 0;
    TaskQueue relay_queue_ = nullptr;
    TaskQueue sender_queue_ = nullptr;
    uint8_t kind_ = 0;
    int32_t code_ = 0;
    const char *text_ = nullptr;
    int result_ = 0;
    int pending_ = 0;
    Pres *target_;
    int relay_cancelled_ = 0;
    TaskQueue cancelled_queue_ = nullptr;
    WorkerContext *worker_ = nullptr;
};
