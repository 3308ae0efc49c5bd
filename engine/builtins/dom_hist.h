// Histogram value makers: one stateless object per storage class that
// answers whether values of the class keep histograms and turns a
// histogram boundary (a double) back into a value of a data type. The
// storage-class table of engine/expr takes each class's maker from
// class_hist_maker when it is built.
//
// dom_Hist serves bit through double and the time, date and timestamp
// classes (the boundary converted to the data type's class);
// dom_Hist_string the string classes (the boundary's text under the
// current database's collation, as varchar); dom_Hist_bogus any and
// record id (no histograms, no value).
#pragma once

struct a_value;

class dom_Hist {
public:
    virtual bool SupportsHistograms() const { return true; }
    virtual void ValueFromBoundary(double boundary, a_value &out, int domain) const;

protected:
    ~dom_Hist() = default;
};

class dom_Hist_string : public dom_Hist {
public:
    void ValueFromBoundary(double boundary, a_value &out, int domain) const override;

protected:
    ~dom_Hist_string() = default;
};

class dom_Hist_bogus : public dom_Hist {
public:
    bool SupportsHistograms() const override { return false; }
    void ValueFromBoundary(double, a_value &, int) const override {}

protected:
    ~dom_Hist_bogus() = default;
};

// The maker of a storage class (0 to 21); none outside.
const dom_Hist *class_hist_maker(int class_id);
