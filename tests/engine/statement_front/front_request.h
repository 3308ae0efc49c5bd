// A connection with a request made current for the length of a test block.
#pragma once

#include <memory>

#include "engine/request/connection.h"
#include "engine/request/request_context.h"

struct FrontRequest {
    Connection conn;
    a_request req;
    std::unique_ptr<RequestScope> scope;
    FrontRequest() {
        req.connection = &conn;
        scope = std::make_unique<RequestScope>(&req);
    }
};
