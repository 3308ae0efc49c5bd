// Histogram value makers (see dom_hist.h).
#include "engine/builtins/dom_hist.h"

#include "engine/values/compare_convert.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/etc/collation.h"

// Turns histogram boundaries back into values through stateless makers. class_hist_maker picks one
// of three shared constants by storage class, and the virtual call on it then converts the number
// directly, rebuilds text from it, or leaves the output untouched.
void dom_Hist::ValueFromBoundary(double boundary, a_value &out, int domain) const {
    val_set_from_double(out, domain, boundary);
}

void dom_Hist_string::ValueFromBoundary(double boundary, a_value &out, int) const {
    // Seven characters, one per base-256 digit of the boundary.
    char text[8] = {};
    const UTCollationImplementationBase *c = val_current_collations().database;
    // Passing 7 keeps the last zero byte of the buffer as the terminator; without a database
    // collation the value is the empty string.
    if (c != nullptr) c->SortValueText(boundary, 0, text, sizeof text - 1);
    val_set_cstring(out, nullptr, text, 15);
}

namespace {

class NumericMaker final : public dom_Hist {};
class StringMaker final : public dom_Hist_string {};
class BogusMaker final : public dom_Hist_bogus {};

const NumericMaker kNumeric;
const StringMaker kString;
const BogusMaker kBogus;

}  // namespace

const dom_Hist *class_hist_maker(int class_id) {
    if (class_id < 0 || class_id > 21) return nullptr;
    if (class_id == 0 || class_id == 19) return &kBogus;
    if ((class_id >= 12 && class_id <= 15) || class_id >= 20) return &kString;
    return &kNumeric;
}
