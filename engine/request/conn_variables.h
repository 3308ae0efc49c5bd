// A connection's variables as the statement passes see them: each by name
// (and the qualifier it was made under, or none) with its declared type. The
// values belong to the procedure runtime; what is kept here is what name
// resolution and typing ask.
//
// Names are compared as the connection's database compares identifiers
// (exactly while no database is bound). A connection's variables are made,
// read and dropped only by its own request, so they have no lock.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

class UTCollationImplementationBase;

// A variable's declared type: the data-type code, the size (or the
// precision of codes 9 and 10) and the scale.
struct a_variable_domain {
    uint32_t code = 0;
    uint32_t size = 0;
    uint32_t scale = 0;
};

struct a_conn_variable {
    std::string qualifier;  // empty: none
    std::string name;
    a_variable_domain domain;
};

class a_conn_variables {
public:
    // False (nothing changed) when a variable of that name and qualifier
    // exists already, or the name is empty.
    bool Create(const UTCollationImplementationBase *names, const char *name, const char *qualifier,
                const a_variable_domain &domain);
    // False when there is no such variable.
    bool Drop(const UTCollationImplementationBase *names, const char *name, const char *qualifier);
    // The variable of that name under that qualifier (none: an unqualified
    // one); null when there is none.
    const a_conn_variable *Find(const UTCollationImplementationBase *names, const char *name,
                                const char *qualifier) const;
    size_t Count() const { return list_.size(); }

private:
    std::vector<a_conn_variable> list_;
};
