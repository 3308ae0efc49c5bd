// Host-variable expressions as the host-variable lists see them: each
// answers its host-variable number and carries the typed domain of its
// result, which a list retypes when it converts the variable's value. The
// host-variable node (dfe_HostVariable, engine/expr/dfe_const.h) implements
// it; the lists never need the node classes.
#pragma once

#include "engine/expr/dfe_domain.h"

class dfe_HostvarExpr {
public:
    virtual unsigned HostvarNumber() const = 0;
    virtual const a_dfe_domain &ResultDomain() const = 0;
    virtual void SetResultDomain(const a_dfe_domain &d) = 0;

protected:
    ~dfe_HostvarExpr() = default;
};

// What a host-variable list needs of the expression builder: its build
// options (option 1 chooses how client data is converted) and one
// host-variable expression per value.
class dfe_HostvarBuilder {
public:
    virtual ~dfe_HostvarBuilder() = default;
    virtual int BuildOption(int option) const = 0;
    virtual dfe_HostvarExpr *NewHostVariable(unsigned number, const a_dfe_domain &declared) = 0;
};
enum : int { DFE_OPTION_CLIENT_DATA_MODE = 1 };
