// Transaction-control statement records: what COMMIT, ROLLBACK and PREPARE
// TO COMMIT ask for, kept as the body of their statement nodes. The
// savepoint forms carry the savepoint name alone.
#pragma once

#include <stdint.h>

struct pa_ParseContext;

enum : uint16_t { PA_TAG_TRANSACTION = 92 };

enum : int32_t {
    PA_TRANSACTION_END = 0,      // COMMIT or ROLLBACK
    PA_TRANSACTION_PREPARE = 2,  // PREPARE TO COMMIT, PREPARE TRANSACTION
};

enum : uint8_t { PA_TRANSACTION_NAMED_FORM = 0x01 };  // written COMMIT / ROLLBACK TRANSACTION

struct pa_TransactionRecord {
    char *name;  // the transaction name written after TRANSACTION, or none
    int32_t kind;
    uint8_t flags;
};

pa_TransactionRecord *pa_transaction_record(pa_ParseContext *context, int kind, char *name);
// The same record in the TRANSACTION form.
pa_TransactionRecord *pa_transaction_record_named(pa_ParseContext *context, int kind, char *name);
// The name itself: a savepoint statement has no record of its own.
char *pa_savepoint_name(pa_ParseContext *context, char *name);
