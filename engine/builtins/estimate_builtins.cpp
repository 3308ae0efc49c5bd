// The estimate built-ins' build-time work (see estimate_builtins.h).
#include "engine/builtins/estimate_builtins.h"

#include <string.h>

#include <atomic>
#include <string>

#include "engine/builtins/value_conversion.h"
#include "engine/request/request_error.h"
#include "engine/values/value.h"
#include "engine/values/value_convert.h"
#include "utils/containers/portability.h"

namespace {

// Answers a call by asking the installed service for a selectivity and turning the record it fills
// into a percentage, a source name or the NULL constant. blt_estimate_build checks the arguments,
// maps the operator text to a code, picks the service call and then filters the record's source by
// built-in. The service pointer is the only mutable state kept between calls; it is atomic, and a
// build loads it once, so one build stays with one service throughout.
std::atomic<IEstimateService *> g_service{nullptr};

constexpr int kLike = 128;
constexpr int kStringClass = 12;

struct OperatorText {
    const char *text;
    uint8_t code;
};
constexpr OperatorText kOperators[] = {
    {">", 1}, {"=", 2}, {">=", 3}, {"!<", 3}, {"~<", 3}, {"<", 4}, {"<>", 5},
    {"!=", 5}, {"~=", 5}, {"<=", 6}, {"!>", 6}, {"~>", 6},
};

const char *builtin_name(int id) {
    switch (id) {
    case BLT_ID_ESTIMATE: return "estimate";
    case BLT_ID_ESTIMATE_SOURCE: return "estimate_source";
    case BLT_ID_EXPERIENCE_ESTIMATE: return "experience_estimate";
    case BLT_ID_INDEX_ESTIMATE: return "index_estimate";
    default: return "";
    }
}

// The sources each built-in reports: estimate and estimate_source every
// method, experience_estimate column densities and statistics (4 | 8),
// index_estimate index statistics (16).
uint16_t source_mask(int id) {
    switch (id) {
    case BLT_ID_EXPERIENCE_ESTIMATE: return 12;
    case BLT_ID_INDEX_ESTIMATE: return 16;
    default: return 255;
    }
}

bool is_null(const a_value *v) { return v == nullptr || v->null; }

}  // namespace

void blt_set_estimate_service(IEstimateService *service) { g_service.store(service); }
IEstimateService *blt_estimate_service() { return g_service.load(); }

int blt_estimate_operator(const char *text) {
    if (text == nullptr) return 2;
    const size_t n = strlen(text);
    // The length of the given text bounds the comparison, so "Li" matches and an empty text,
    // comparing no characters, matches too; "likes" has five characters and goes on to the table,
    // which gives -1.
    if (n <= 4 && txt_nicmp(text, "like", n) == 0) return kLike;
    for (const OperatorText &o : kOperators)
        if (strcmp(text, o.text) == 0) return o.code;
    return -1;
}

a_estimate_answer blt_estimate_build(int id, const a_estimate_call &call) {
    a_estimate_answer answer;
    IEstimateService *service = g_service.load();
    if (call.column == nullptr || call.arguments > 3 || service == nullptr) return answer;
    const char *name = builtin_name(id);
    if (call.value != nullptr && !call.value_folded) {
        err_raise3(BLT_ERR_NOT_CONSTANT, name, "2", "UNKNOWN");
        return answer;
    }
    if (call.op != nullptr && !call.op_folded) {
        err_raise3(BLT_ERR_NOT_CONSTANT, name, "3", "UNKNOWN");
        return answer;
    }
    int op = 2;
    if (call.op != nullptr) {
        if (call.op->null) {
            err_raise1(BLT_ERR_BAD_OPERATOR, "NULL");
            answer.kind = a_estimate_answer::NULL_CONSTANT;
            return answer;
        }
        // The operator as varchar text.
        a_value text;
        val_init(text);
        val_copy(text, *call.op);
        // A failed conversion leaves the answer at its initial kind, so nothing is built, unlike a
        // bad operator, which gives the NULL constant.
        if (val_class_of_domain(text.domain) != kStringClass && !val_convert_to_type(text, kStringClass, nullptr)) {
            val_release(text);
            return answer;
        }
        // The text is copied out before the release, since the pointer belongs to the value.
        const std::string t(val_get_cstr(text) ? val_get_cstr(text) : "");
        val_release(text);
        op = blt_estimate_operator(t.c_str());
        if (op < 0) {
            err_raise1(BLT_ERR_BAD_OPERATOR, t.c_str());
            answer.kind = a_estimate_answer::NULL_CONSTANT;
            return answer;
        }
    }
    // The NULL constant counts as no value.
    const a_value *value = is_null(call.value) ? nullptr : call.value;
    a_estimate_record r;
    if (op == kLike) {
        // A NULL pattern reaches the service as a null pointer; it does not take the
        // zero-selectivity branch below.
        service->EstimateLikeSelectivity(call.column, value, r);
    } else if (value == nullptr && op != 2 && op != 5) {
        // No value to compare with: none of the rows.
        service->EstimateSelectivity(call.column, 2, nullptr, r);
        // The call with code 2 is made for the source it records, which the mask below needs; its
        // selectivity is then replaced. So "<" against NULL gives 0 percent if the source passes
        // the mask.
        r.selectivity = 0;
    } else {
        service->EstimateSelectivity(call.column, uint8_t(op), value, r);
    }
    // The built-in's sources; the bounded mark stays with them.
    const uint16_t masked = uint16_t(r.source & source_mask(id));
    // A source of 8 passes the mask 12 of experience_estimate but gives 0 under the mask 16 of
    // index_estimate, which then answers NULL.
    if (masked == 0) {
        answer.kind = a_estimate_answer::NULL_CONSTANT;
        return answer;
    }
    if (id == BLT_ID_ESTIMATE_SOURCE) {
        a_estimate_record shown = r;
        // The masks reach no higher than 255, so the 0x200 bit has to be put back from the
        // unmasked source.
        shown.source = uint16_t(masked | (r.source & 0x200));
        answer.text = service->EstimateSourceName(shown);
        answer.kind = answer.text ? a_estimate_answer::TEXT : a_estimate_answer::NULL_CONSTANT;
        return answer;
    }
    answer.kind = a_estimate_answer::PERCENT;
    answer.percent = static_cast<float>(r.selectivity * 100.0);
    return answer;
}
