// What the property tests share: the server's message catalog loaded from
// the build's message file for a scope.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "utils/messages/msg_catalog.h"
#include "utils/messages/msg_output.h"
#include "utils/messages/tres_res_file.h"

namespace prop_test {

struct ServerMessages {
    UTTresResFile res;
    msg_catalog catalog;
    msg_catalog *previous = msg_server_catalog();
    bool loaded = false;
    ServerMessages() {
        const char *b = std::getenv("ORV_BINARY_DIR");
        loaded = res.open((std::string(b ? b : ".") + "/res/orvlgen10.res").c_str()) == 1;
        msg_catalog_init(&catalog, nullptr);
        UTResFile *files[] = {&res};
        if (loaded) msg_catalog_set_files(&catalog, files, 1);
        msg_set_server_catalog(&catalog);
    }
    ~ServerMessages() {
        msg_set_server_catalog(previous);
        msg_catalog_destroy(&catalog);
    }
};

}  // namespace prop_test
