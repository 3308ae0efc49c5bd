// Value locations and their printed form (see dfe_value_location.h).
#include "engine/build/dfe_value_location.h"

#include <stdio.h>
#include <string.h>

#include "engine/expr/dfe_base.h"
#include "utils/streams/ut_stream.h"

// Formats a value location as a short text and writes it to the stream in one call. The kind
// chooses the form and the used flag the case of the second letter, while kinds without a case of
// their own, unbound included, share the "oob" form.
void dfe_location_print(UTBufferedOStream *out, const dfe_ValueLocation &l) {
    char buf[80];
    // Keeps the low 32 bits so that eight digits suffice: 0x1234567890 prints as 0x34567890.
    const uint32_t p = uint32_t(uintptr_t(l.object));
    const char used = l.Used() ? 'C' : 'c';
    switch (l.Kind()) {
    case DFE_LOC_VALUE:
        snprintf(buf, sizeof buf, "e%c[val-0x%08x]", used, p);
        break;
    case DFE_LOC_ROW_COLUMN:
        snprintf(buf, sizeof buf, "e%c[row-%u:0x%08x]", used, l.Index(), p);
        break;
    case DFE_LOC_BUFFER_COLUMN:
        snprintf(buf, sizeof buf, "e%c[buffer-%u:0x%08x]", used, l.Index(), p);
        break;
    case DFE_LOC_CONSTANT: {
        const auto *node = static_cast<const dfe_Base *>(l.object);
        // A constant location without a node prints as "const-e-1".
        snprintf(buf, sizeof buf, "e%c[const-e%d]", used, node != nullptr ? int(node->nodeNumber) : -1);
        break;
    }
    case DFE_LOC_LAZY_OUTPUT:
        snprintf(buf, sizeof buf, "e%c[lazy-%u: of 0x%08x]", used, l.Index(), p);
        break;
    default:
        snprintf(buf, sizeof buf, "e%c[oob-]", used);
        break;
    }
    out->Write(buf, unsigned(strlen(buf)));
}
