// Procedure-call row sources: a system procedure that produces rows, opened
// with its argument row and fetched one row at a time into a result row,
// and the table of internal procedures whose row sources are made by a
// create function registered at its index.
//
// Answers: Open 0 (open) or 3 (error raised on the current request); Fetch
// 0 (a row is in the result row), 2 (no more rows) or 3 (error).
#pragma once
#include <stdint.h>

class dfv_Row;

enum : int { DF_PROC_OK = 0, DF_PROC_END = 2, DF_PROC_ERROR = 3 };

class df_ProcCall {
public:
    virtual ~df_ProcCall() = default;
    // Whether a second open gives the same rows (1) or not (0).
    virtual int IsRepeatable() { return 1; }
    // Whether the rows must be kept (materialised) by the consumer.
    virtual int NeedsMaterialize() { return 0; }
    // The base open marks the source open; procedures call it last.
    virtual int Open(const dfv_Row *arguments);
    // Close, then open again with the arguments.
    virtual int Reopen(const dfv_Row *arguments);
    // Fetches into the row; rows fill a buffer one by one.
    virtual int Fetch(dfv_Row *result) = 0;
    virtual int FillBuffer(dfv_Row *result) { return Fetch(result); }
    virtual void Close();
    virtual int WantsLargeBatches() { return 0; }
    bool IsOpen() const { return open_; }

    // Argument access: count (0 for none), null test, 32-bit integer, text
    // (null for a null argument; the pointer lives as long as the row's value).
    static unsigned ArgumentCount(const dfv_Row *arguments);
    static bool ArgumentIsNull(const dfv_Row *arguments, unsigned n);
    static int32_t ArgumentInt32(const dfv_Row *arguments, unsigned n);
    static const char *ArgumentString(const dfv_Row *arguments, unsigned n);
    // Result columns.
    static void SetString(dfv_Row *row, unsigned n, const char *text, uint32_t length);
    static void SetCString(dfv_Row *row, unsigned n, const char *text);
    static void SetInt32(dfv_Row *row, unsigned n, int32_t value);
    static void SetUInt64(dfv_Row *row, unsigned n, uint64_t value);
    static void SetInt64(dfv_Row *row, unsigned n, int64_t value);
    static void SetTimestamp(dfv_Row *row, unsigned n, uint32_t minutes, uint32_t micros);
    static void SetNull(dfv_Row *row, unsigned n);

private:
    bool open_ = false;
};

typedef df_ProcCall *(*df_ProcCallCreate)();

enum : int { DF_PROC_INTERNAL_SLOTS = 16 };

// Registers create at index of the internal-procedure table (replacing an
// earlier one); an index out of range is ignored.
class df_ProcCallInternalFactory {
public:
    df_ProcCallInternalFactory(int index, df_ProcCallCreate create);
};
void df_proc_register_internal(int index, df_ProcCallCreate create);
// The row source of the internal procedure at index, or null.
df_ProcCall *df_proc_create_internal(int index);
// The name of the internal procedure at index ("ov_locks" at 0 ...), or null.
const char *df_proc_internal_name(int index);
// The index of a name, or -1.
int df_proc_internal_index(const char *name);
