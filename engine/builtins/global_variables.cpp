// The global variables' table, look-up and description.
#include "engine/builtins/global_variables.h"

#include <string.h>

#include "engine/builtins/global_variables_gen.h"
#include "engine/request/conn_services.h"
#include "engine/request/connection.h"
#include "engine/request/request_context.h"
#include "engine/server/database.h"

namespace {

enum : uint32_t { DOMAIN_VARCHAR = 15, VARCHAR_LENGTH = 128 };

}  // namespace

int global_variable_find(const char *text) {
    if (text == nullptr || text[0] != '@' || text[1] != '@') return -1;
    const Connection *c = conn_current();
    const Database *db = c != nullptr ? c->database : nullptr;
    for (uint32_t i = 0; blt_global_variables[i].name != nullptr; i++)
        if (db_compare_names(text + 2, blt_global_variables[i].name, db) == 0) return int(i);
    return -1;
}

uint32_t global_variable_name(uint32_t index, char *buffer, size_t size) {
    if (index >= BLT_GLOBAL_VARIABLE_COUNT || buffer == nullptr || size == 0) return 0;
    const char *name = blt_global_variables[index].name;
    size_t n = 2 + strlen(name);
    if (n > size - 1) n = size - 1;
    for (size_t i = 0; i < n; i++) buffer[i] = i < 2 ? '@' : name[i - 2];
    buffer[n] = '\0';
    return uint32_t(n);
}

int global_variable_describe(const char *text, a_variable_domain *out) {
    const int row = global_variable_find(text);
    if (row < 0) return 0;
    const uint32_t domain = blt_global_variables[row].domain;
    out->code = domain;
    out->size = domain == DOMAIN_VARCHAR ? uint32_t(VARCHAR_LENGTH) : 0u;
    out->scale = 0;
    return 1;
}

void blt_install_global_variables() { conn_set_global_variable_describer(global_variable_describe); }
