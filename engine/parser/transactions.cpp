// Transaction-control statement records, from the parse's heap.
#include "engine/parser/transactions.h"

#include "engine/parser/parser.h"
#include "engine/store/heap.h"

// Makes transaction-control records on the parse's heap, assigning name, kind and flags one by
// one; the named form is the same record with one flag added.
pa_TransactionRecord *pa_transaction_record(pa_ParseContext *context, int kind, char *name) {
    pa_TransactionRecord *r =
        static_cast<pa_TransactionRecord *>(heap_alloc(context->heap, PA_TAG_TRANSACTION, sizeof(pa_TransactionRecord)));
    r->name = name;
    r->kind = kind;
    // Must start at 0, since pa_transaction_record_named only adds its bit.
    r->flags = 0;
    return r;
}

pa_TransactionRecord *pa_transaction_record_named(pa_ParseContext *context, int kind, char *name) {
    pa_TransactionRecord *r = pa_transaction_record(context, kind, name);
    r->flags |= PA_TRANSACTION_NAMED_FORM;
    return r;
}

char *pa_savepoint_name(pa_ParseContext *, char *name) { return name; }
