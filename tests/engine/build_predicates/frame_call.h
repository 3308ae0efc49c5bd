// A predicate node run as the byte-code machine runs a call of it: a call
// frame made for the node (so its FillCallInfo installs the callback), the
// argument values loaded (empty optionals are NULL), the call made; the
// truth of the frame's result (-1 UNKNOWN).
#pragma once

#include <gtest/gtest.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "engine/expr/dfe_base.h"
#include "engine/machine/dfm_call_frame.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"

inline int frame_truth(dfe_Base *node, const std::vector<std::optional<int32_t>> &arguments) {
    dfm_CallFrame frame(node);
    EXPECT_NE(frame.callback, &dfm_CallFrame::NoEval) << node->ClassName() << " installs no callback";
    EXPECT_EQ(frame.ArgCount(), arguments.size());
    frame.BeginArgs();
    for (uint32_t i = 0; i < arguments.size(); i++) {
        if (!arguments[i]) {
            frame.SetArgNull(i);
            continue;
        }
        a_value v;
        val_init(v);
        val_set_int32(v, 5, *arguments[i]);
        frame.SetArgValue(i, v);
    }
    frame.EndArgs();
    dfm_CallContext context{nullptr, nullptr, nullptr, 0, {}};
    val_init(context.scratch);
    frame.Call(&context);
    return frame.result.null ? -1 : int(frame.result.word0 & 0xFF);
}
