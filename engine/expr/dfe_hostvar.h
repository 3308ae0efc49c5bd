// Host-variable expressions as the host-variable lists see them: each
// answers its host-variable number and carries the typed domain of its
// result, which a list retypes when it converts the variable's value.
#pragma once

#include "engine/expr/dfe_domain.h"

class dfe_HostVariable {
public:
    virtual ~dfe_HostVariable() = default;
    virtual unsigned HostvarNumber() const = 0;
    virtual const a_dfe_domain &ResultDomain() const = 0;
    virtual void SetResultDomain(const a_dfe_domain &d) = 0;
};

// What a host-variable list needs of the expression builder: its build
// options (option 1 chooses how client data is converted) and one
// host-variable expression per value.
class dfe_HostvarBuilder {
public:
    virtual ~dfe_HostvarBuilder() = default;
    virtual int BuildOption(int option) const = 0;
    virtual dfe_HostVariable *NewHostVariable(unsigned number, const a_dfe_domain &declared) = 0;
};
enum : int { DFE_OPTION_CLIENT_DATA_MODE = 1 };
