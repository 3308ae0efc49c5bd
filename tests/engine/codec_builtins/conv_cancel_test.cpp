// CAST routines that stream a long value (a binary's bits into a bit
// string and back, CHAR text into the NCHAR character set) poll the
// request's cancel state as they copy: a value copies whole while the
// request runs, and the copy ends with the interrupt (535) once the request
// is cancelled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/builtins/conv_type_callbacks.h"
#include "engine/txn/worker_context.h"
#include "engine/txn/worker_wait.h"
#include "engine/values/compare_convert.h"
#include "tests/engine/codec_builtins/call_support.h"
#include "tests/engine/value_strings/value_test_support.h"

namespace {

enum : int { DOM_LONG_VARBIT = 32, ERR_INTERRUPT = 535 };

class ConvCancel : public CallFixture {};

TEST_F(ConvCancel, LongCopiesEndWhenTheRequestIsCancelled) {
    WorkerContext *worker = wrk_current();
    ASSERT_NE(worker, nullptr);
    value_test::Latin1AndUtf8 sets;
    // 200000 bytes: 50000 words of bits, past the 32768 between polls.
    const std::string bytes = pattern(200000, 7);
    const Outcome bits_of_binary = call(conv_binary_to_varbit, DOM_LONG_VARBIT, {bytes}, {DOM_LONG_BINARY});
    ASSERT_EQ(bits_of_binary.error, 0);
    ASSERT_TRUE(bits_of_binary.result);
    const std::string latin1(200000, char(0xE9));  // é, two bytes in UTF-8
    const struct {
        const char *name;
        int (*routine)(dfm_CallFrame *);
        int result, argument;
        std::string input;
        size_t length;  // of the whole result
    } cases[] = {
        {"binary to bits", conv_binary_to_varbit, DOM_LONG_VARBIT, DOM_LONG_BINARY, bytes, bits_of_binary.result->size()},
        {"bits to binary", conv_varbit_to_binary, DOM_LONG_BINARY, DOM_LONG_VARBIT, *bits_of_binary.result,
         bytes.size()},
        {"char to nchar", conv_string_to_nstring, DOM_LONG_NVARCHAR, DOM_LONG_VARCHAR, latin1, 2 * latin1.size()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome whole = call(c.routine, c.result, {c.input}, {c.argument});
        EXPECT_EQ(whole.error, 0) << whole.params;
        ASSERT_TRUE(whole.result);
        EXPECT_EQ(whole.result->size(), c.length);
        wrk_cancel(worker);
        const Outcome cut = call(c.routine, c.result, {c.input}, {c.argument});
        EXPECT_EQ(cut.error, ERR_INTERRUPT);
        EXPECT_FALSE(cut.result && cut.result->size() == c.length);
        wrk_take_cancel_pending(worker);
        __atomic_store_n(&worker->cancel, 0, __ATOMIC_SEQ_CST);
    }
}

}  // namespace
