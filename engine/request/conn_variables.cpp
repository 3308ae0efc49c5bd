// A connection's variables by name with their declared types.
#include "engine/request/conn_variables.h"

#include <string.h>

#include "utils/etc/collation.h"

namespace {

// Without a collation the comparison is byte by byte, so "Abc" and "abc" are then two names; with
// one, its Compare decides which spellings are equal.
bool same(const UTCollationImplementationBase *names, const std::string &a, const char *b) {
    return names != nullptr ? names->Compare(a.c_str(), b) == 0 : strcmp(a.c_str(), b) == 0;
}

bool matches(const UTCollationImplementationBase *names, const a_conn_variable &v, const char *name,
             const char *qualifier) {
    bool qualified = qualifier != nullptr && *qualifier != '\0';
    // A null and an empty qualifier both mean none. An unqualified lookup does not find a variable
    // made under a qualifier, nor the other way round.
    if (qualified != !v.qualifier.empty()) return false;
    if (qualified && !same(names, v.qualifier, qualifier)) return false;
    return same(names, v.name, name);
}

}  // namespace

bool a_conn_variables::Create(const UTCollationImplementationBase *names, const char *name, const char *qualifier,
                              const a_variable_domain &domain) {
    // This lookup keeps each name and qualifier pair unique, which lets Drop stop at its first
    // match.
    if (name == nullptr || *name == '\0' || Find(names, name, qualifier) != nullptr) return false;
    a_conn_variable v;
    v.qualifier = qualifier != nullptr ? qualifier : "";
    v.name = name;
    v.domain = domain;
    list_.push_back(std::move(v));
    return true;
}

bool a_conn_variables::Drop(const UTCollationImplementationBase *names, const char *name, const char *qualifier) {
    if (name == nullptr) return false;
    for (auto i = list_.begin(); i != list_.end(); ++i) {
        if (!matches(names, *i, name, qualifier)) continue;
        list_.erase(i);
        return true;
    }
    return false;
}

const a_conn_variable *a_conn_variables::Find(const UTCollationImplementationBase *names, const char *name,
                                              const char *qualifier) const {
    if (name == nullptr) return nullptr;
    // The pointer answered points into the vector, so a later Create or Drop may invalidate it;
    // copy what is needed before changing the list.
    for (const a_conn_variable &v : list_)
        if (matches(names, v, name, qualifier)) return &v;
    return nullptr;
}
