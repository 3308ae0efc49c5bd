// The server's services object for loaded modules: made with the server
// object and answering through the server's request operations (the
// current request's connection, a module's error report as row 533 of the
// current request, cut to 200 bytes with its NUL), statements refused while there are
// no internal statements.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/server_object.h"

namespace {

TEST(ServerEngineServices, AnswerThroughTheCurrentRequest) {
    Server *server = srv_current();
    ASSERT_NE(server, nullptr);
    IORVAEngineSupport *support = nullptr;
    ASSERT_TRUE(server->engine_support.QueryInterface(&kIORVAEngineSupportId, reinterpret_cast<void **>(&support)));
    EXPECT_EQ(support->CurrentConnection(), nullptr) << "no request runs";

    Connection connection;
    a_request request;
    request.connection = &connection;
    {
        RequestScope scope(&request);
        EXPECT_EQ(support->CurrentConnection(), &connection);

        support->ReportError("store 1", "the volume is gone");
        EXPECT_EQ(request.error.entry, uint32_t(ENGSUP_ERR_MODULE_REPORTED));
        EXPECT_STREQ(req_error_param(&request.error, 0), "store 1: the volume is gone");
        req_clear_error(&request.error);

        std::string long_text(300, 'x');
        support->ReportError(long_text.c_str(), "tail");
        EXPECT_EQ(strlen(req_error_param(&request.error, 0)), size_t(ENGSUP_ERROR_TEXT) - 1);
        req_clear_error(&request.error);

        void *statement = &connection;
        EXPECT_FALSE(support->PrepareStatement("select 1", 1, &statement));
        EXPECT_EQ(statement, nullptr);
        EXPECT_FALSE(support->ExecuteStatement(1, "commit"));
        EXPECT_FALSE(req_error_pending(&request.error));
    }
    EXPECT_EQ(support->CurrentConnection(), nullptr);
}

}  // namespace
