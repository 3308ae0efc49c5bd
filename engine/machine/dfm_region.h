// The region a byte-code machine computes, as a region visitor asks it
// (engine/build/dfe_policy.h): whether a node lies inside. The machine
// implements it when it is built; tests use stand-ins.
#pragma once

class dfe_Base;

class dfm_Region {
public:
    virtual bool InRegion(dfe_Base *node) const = 0;

protected:
    ~dfm_Region() = default;
};
