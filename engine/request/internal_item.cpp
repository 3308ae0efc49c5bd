// Internal request items.
#include "engine/request/internal_item.h"

#include "engine/request/request_context.h"
#include "engine/request/request_error.h"
#include "engine/txn/worker_context.h"

namespace {
// Gives the request frame a plain function to call, which turns the untyped pointer back into the
// item and runs its Execute.
void execute_body(void *item) { static_cast<RQInternalBaseItem *>(item)->Execute(); }
}  // namespace

int RQInternalBaseItem::Run(WorkerContext *context) {
    int status;
    {
        a_request request;
        RequestScope scope(&request);
        int unwound = req_run_under_frame(execute_body, this);
        status = unwound != 0 ? unwound : int(request.error.entry);
    }
    wrk_end_request(context);
    // Stored before Done, because Done may free the item.
    __atomic_store_n(&last_status_, status, __ATOMIC_RELEASE);
    Done();
    return 1;
}
