// The cost record every costing of the plan search fills: disk read, disk
// write and CPU time in microseconds and the pages read and written, all
// 32-bit floats as the costings compute them; a level code combined by
// maximum (2 for an operation that sees all its input before its first
// output row); a row count; two further figures. Costs compare by the sum
// of the three times; an infeasible plan has the largest float as its CPU
// time.
//
// The index estimate adds what an index access knows: its row estimate
// (never at or below 0: such a value becomes 1e-6), the equality columns
// matched, the selectivity, its source bits, the local bit and the probe
// figures.
#pragma once
#include <float.h>
#include <stdint.h>

class qog_Estimate {
public:
    qog_Estimate() = default;
    virtual ~qog_Estimate() = default;
    qog_Estimate(const qog_Estimate &) = default;
    qog_Estimate &operator=(const qog_Estimate &) = default;

    float readTime = 0, writeTime = 0, cpuTime = 0;
    float pagesRead = 0, pagesWritten = 0;
    int32_t level = 0;
    double rows = 0;
    float extra1 = 0, extra2 = 0;

    // Every figure 0.
    void Zero() {
        readTime = writeTime = cpuTime = pagesRead = pagesWritten = 0;
        level = 0;
        rows = 0;
        extra1 = extra2 = 0;
    }
    void CopyFrom(const qog_Estimate &o) { *this = o; }
    // The five float figures of a and b added in, the level the largest.
    void Add(const qog_Estimate &o) {
        readTime += o.readTime;
        writeTime += o.writeTime;
        cpuTime += o.cpuTime;
        pagesRead += o.pagesRead;
        pagesWritten += o.pagesWritten;
        if (o.level > level) level = o.level;
    }
    // The five float figures multiplied by k.
    void Scale(double k) {
        readTime = static_cast<float>(readTime * k);
        writeTime = static_cast<float>(writeTime * k);
        cpuTime = static_cast<float>(cpuTime * k);
        pagesRead = static_cast<float>(pagesRead * k);
        pagesWritten = static_cast<float>(pagesWritten * k);
    }
    double Total() const { return double(readTime) + double(writeTime) + double(cpuTime); }
    void SetInfeasible() { cpuTime = FLT_MAX; }

    virtual void SetEstimate(double r) { rows = r; }
    virtual double GetEstimate() const { return rows; }
    virtual bool IsIndexEstimate() const { return false; }
    virtual bool LocalBit() const { return false; }
    virtual uint32_t EqualityColumns() const { return 0; }
    virtual double Selectivity() const { return 1.0; }
};

// target's five figures += a's and b's; its level the largest of the three.
void qog_add_estimates(qog_Estimate &target, const qog_Estimate &a, const qog_Estimate &b);

class qog_IndexEstimate final : public qog_Estimate {
public:
    qog_IndexEstimate() = default;

    uint32_t equalityColumns = 0;
    double selectivity = 1.0;
    uint16_t source = 0;
    const void *statistics = nullptr;
    bool local = true;
    float probePages = 0, orderedProbes = 0;

    void SetEstimate(double r) override { rows = r <= 0 ? 1e-6 : r; }
    bool IsIndexEstimate() const override { return true; }
    bool LocalBit() const override { return local; }
    uint32_t EqualityColumns() const override { return equalityColumns; }
    double Selectivity() const override { return selectivity; }
};
