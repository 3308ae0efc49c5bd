// LIKE compilation and matching. The matcher simulates the program's states
// over the value's characters; each list holds a position at most once, so a
// list never holds more than the program's length (<= 255) positions and
// fixed stack lists of 256 entries cannot overflow, whatever the pattern.
#include "utils/etc/like.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <cstring>
#include <string>
#include <typeinfo>

#include "engine/request/request_error.h"
#include "engine/txn/worker_context.h"
#include "engine/values/value.h"
#include "engine/values/value_string.h"
#include "utils/etc/collation.h"
#include "utils/locale/charset_tables.h"
#include "utils/streams/ut_stream.h"

namespace {

size_t char_len(const UTCollationImplementationBase *c, const uint8_t *p, const uint8_t *end) {
    size_t n = 1 + c->Trail(*p);
    return n > size_t(end - p) ? size_t(end - p) : n;
}

struct Emitter {
    uint8_t *out;
    size_t size;
    size_t at = 1;  // byte 0: the state count
    unsigned states = 0;
    bool Put(const uint8_t *bytes, size_t n) {
        if (at + n > size || at + n > kLikeProgramMax) {
            err_raise(ERR_PATTERN_TOO_LONG);
            return false;
        }
        memcpy(out + at, bytes, n);
        at += n;
        return true;
    }
    bool Put1(uint8_t b) { return Put(&b, 1); }
};

}  // namespace

size_t like_prefix_length(const UTCollationImplementationBase *c, const uint8_t *p, size_t length, int escape) {
    size_t i = 0;
    while (i < length) {
        uint8_t b = p[i];
        if (b == '%' || b == '_' || b == '[' || int(b) == escape) break;
        i += char_len(c, p + i, p + length);
    }
    return i;
}

int like_compile(const UTCollationImplementationBase *c, const uint8_t *pattern, size_t length, int escape,
                 uint8_t *out, size_t outsize, bool search_mode, size_t *outlen, int *simple) {
    *outlen = 0;
    *simple = 0;
    if (outsize == 0) return 0;
    const uint8_t *p = pattern;
    const uint8_t *end = pattern + length;
    if (search_mode) {
        if (p < end && *p == '%') {
            while (p < end && *p == '%') ++p;
        } else {
            p += like_prefix_length(c, pattern, length, escape);
        }
    }
    *simple = c->multibyte ? 0 : 1;
    Emitter e{out, outsize};
    while (p < end) {
        uint8_t b = *p;
        if (b == '%' || b == '_') {
            bool any_run = false;
            for (; p < end && (*p == '%' || *p == '_'); ++p) {
                if (*p == '%') {
                    any_run = true;
                    continue;
                }
                *simple = 0;
                if (!e.Put1(kLikeAny1)) return 0;
                e.states += 1;
            }
            if (any_run) {
                if (!e.Put1(kLikeAnyRun)) return 0;
                e.states += 2;
            }
            continue;
        }
        if (b == '[') {
            *simple = 0;
            ++p;
            if (p >= end) return 0;
            if (*p == ']') {  // an empty set: the pattern matches nothing
                *outlen = 0;
                return 1;
            }
            size_t first = char_len(c, p, end);
            if (p + first < end && p[first] == ']') {  // "[x]" is the literal x
                uint8_t lit[5] = {uint8_t(first)};
                memcpy(lit + 1, p, first);
                if (!e.Put(lit, first + 1)) return 0;
                e.states += 1;
                p += first + 1;
                continue;
            }
            bool negated = *p == '^';
            if (negated) ++p;
            uint8_t members[256];
            size_t nmembers = 0;
            uint8_t ranges[256];
            size_t nranges = 0;
            for (;;) {
                if (p >= end) return 0;
                if (*p == ']') {
                    ++p;
                    break;
                }
                size_t n = char_len(c, p, end);
                const uint8_t *q = p + n;
                if (q < end && *q == '-' && q + 1 < end && q[1] != ']') {
                    size_t m = char_len(c, q + 1, end);
                    if (nranges + 1 + n + m > sizeof ranges) {
                        err_raise(ERR_PATTERN_TOO_LONG);
                        return 0;
                    }
                    ranges[nranges++] = uint8_t(kLikeRange | (n + m));
                    memcpy(ranges + nranges, p, n);
                    memcpy(ranges + nranges + n, q + 1, m);
                    nranges += n + m;
                    p = q + 1 + m;
                    continue;
                }
                if (nmembers + n > 255) {
                    err_raise(ERR_PATTERN_TOO_LONG);
                    return 0;
                }
                memcpy(members + nmembers, p, n);
                nmembers += n;
                p = q;
            }
            if (!e.Put1(negated ? kLikeNotSet : kLikeSet)) return 0;
            if (nmembers > 0 && nmembers <= 31) {
                if (!e.Put1(uint8_t(0x60 | nmembers))) return 0;
            } else if (nmembers > 31) {
                if (!e.Put1(0x60) || !e.Put1(uint8_t(nmembers))) return 0;
            }
            if (!e.Put(members, nmembers) || !e.Put(ranges, nranges) || !e.Put1(kLikeSetEnd)) return 0;
            e.states += 1;
            continue;
        }
        if (escape >= 0 && int(b) == escape) {
            *simple = 0;
            if (p + 1 >= end) {
                char text[2] = {char(b), 0};
                err_raise(ERR_BAD_ESCAPE_SEQUENCE, text);
                return 0;
            }
            uint8_t next = p[1];
            if (next != '%' && next != '_' && next != '[' && int(next) != escape) {
                char text[3] = {char(b), char(next), 0};
                err_raise(ERR_BAD_ESCAPE_SEQUENCE, text);
                return 0;
            }
            uint8_t lit[2] = {1, next};
            if (!e.Put(lit, 2)) return 0;
            e.states += 1;
            p += 2;
            continue;
        }
        size_t n = char_len(c, p, end);
        uint8_t lit[5] = {uint8_t(n)};
        memcpy(lit + 1, p, n);
        if (!e.Put(lit, n + 1)) return 0;
        e.states += 1;
        p += n;
    }
    out[0] = uint8_t(e.states > 255 ? 255 : e.states);
    *outlen = e.at;
    return 1;
}

namespace {

// Position after the element at pos.
size_t next_element(const uint8_t *prog, size_t pos, size_t plen) {
    uint8_t b = prog[pos];
    if (b >= 0x01 && b <= 0x04) return pos + 1 + b;
    if (b == kLikeSet || b == kLikeNotSet) {
        size_t i = pos + 1;
        while (i < plen && prog[i] != kLikeSetEnd) ++i;
        return i + 1;
    }
    return pos + 1;
}

bool set_matches(const UTCollationImplementationBase *c, const uint8_t *prog, size_t pos, size_t plen,
                 const uint8_t *ch, size_t clen) {
    bool negated = prog[pos] == kLikeNotSet;
    bool hit = false;
    size_t i = pos + 1;
    const uint8_t *cend = ch + clen;
    while (i < plen && prog[i] != kLikeSetEnd && !hit) {
        uint8_t item = prog[i];
        if ((item & 0xE0) == 0x60) {
            size_t n = item & 0x1F;
            ++i;
            if (n == 0) n = prog[i++];
            const uint8_t *m = prog + i;
            const uint8_t *mend = m + n;
            while (m < mend) {
                const uint8_t *mn;
                if (c->CompareChar(ch, cend, nullptr, m, mend, &mn) == 0) {
                    hit = true;
                    break;
                }
                m = mn;
            }
            i += n;
        } else if ((item & 0xE0) == kLikeRange) {
            size_t total = item & 0x1F;
            const uint8_t *lo = prog + i + 1;
            const uint8_t *lend = prog + i + 1 + total;
            size_t n1 = char_len(c, lo, lend);
            const uint8_t *hi = lo + n1;
            if (c->CompareChar(ch, cend, nullptr, lo, hi, nullptr) >= 0 &&
                c->CompareChar(ch, cend, nullptr, hi, lend, nullptr) <= 0)
                hit = true;
            i += 1 + total;
        } else {
            break;  // malformed program: no match
        }
    }
    return hit != negated;
}

struct StateList {
    uint8_t pos[256];
    unsigned n = 0;
    bool seen[256];
    StateList() { memset(seen, 0, sizeof seen); }
    void Add(size_t p) {
        if (p > 255 || seen[p]) return;
        seen[p] = true;
        pos[n++] = uint8_t(p);
    }
    void Clear() {
        for (unsigned i = 0; i < n; ++i) seen[pos[i]] = false;
        n = 0;
    }
};

// The ranked form of a program and a value: when the collation ranks its
// one-byte characters and the program holds only runs, '_' and one-byte
// literals, and the whole value lies in memory as ranked one-byte
// characters, the program becomes an array of ranks and each value
// character is compared by rank, so matching compares integers instead of
// asking the collation for every pair. A search for a literal below 0x80
// whose rank no more than two bytes below 0x80 hold, a single bit apart (a
// letter and its other case), compares 16 value bytes at a time under that
// bit, taking bytes from 0x80 as candidates too when some of them hold the
// rank (a candidate is then held to the rank). That search serves values
// longer than kRankedUnpolled bytes (wide matches); over shorter ones a
// byte at a time is as quick, and the literals' bytes are not kept. Every
// element but a run consumes exactly one character, so the segments between
// runs match at fixed lengths (ranked_match).
enum : int32_t { kRankedRun = -1, kRankedAny1 = -2 };
// Values up to kRankedUnpolled bytes match without asking whether the
// request was cancelled; a longer one is asked before its match and then
// every kRankedPollUnits units (value bytes a search passed, one per element
// of a segment tried), as the simulation asks every 50 characters.
constexpr size_t kRankedUnpolled = 256;
constexpr size_t kRankedPollUnits = 4096;
struct RankedForm {
    int32_t rank[kLikeProgramMax];  // kRankedRun, kRankedAny1 or the literal's rank
    uint8_t byte[kLikeProgramMax];  // the literal's byte (wide matches)
    size_t n = 0;
    template <bool kWide>
    bool Literal(size_t k, const uint16_t *ranks, uint8_t b) {
        rank[k] = ranks[b];
        if (kWide) byte[k] = b;
        return ranks[b] != kCollNoRank;
    }
};

// The program as a ranked form; false when it has elements of another kind.
template <bool kWide>
bool ranked_program(const uint16_t *ranks, const uint8_t *prog, size_t plen, RankedForm *f) {
    size_t k = 0;
    for (size_t s = 1; s < plen; ++k) {
        uint8_t el = prog[s];
        if (el == kLikeAnyRun) {
            f->rank[k] = kRankedRun;
            ++s;
        } else if (el == kLikeAny1) {
            f->rank[k] = kRankedAny1;
            ++s;
        } else if (el == 0x01 && s + 1 < plen && f->Literal<kWide>(k, ranks, prog[s + 1])) {
            s += 2;
        } else {
            return false;
        }
    }
    f->n = k;
    return true;
}

// Asks, while a long value is matched, whether the request was cancelled.
struct CancelPoll {
    size_t units = 0;
    // True, with the interrupt raised, when it was.
    bool Cancelled() {
        units = 0;
        if (!wrk_check_cancel(1)) return false;
        err_raise(ERR_INTERRUPTED);
        return true;
    }
    bool Spend(size_t n) {
        units += n;
        return units >= kRankedPollUnits && Cancelled();
    }
};

// Where the one-character elements el[0, n) match the characters at v + i,
// each by its rank.
bool ranked_segment_at(const int32_t *el, size_t n, const uint16_t *ranks, const uint8_t *v, size_t i) {
    for (size_t k = 0; k < n; ++k)
        if (el[k] != kRankedAny1 && el[k] != int32_t(ranks[v[i + k]])) return false;
    return true;
}

// The first place in [j, last] holding the character of literal byte b of
// rank r, else last + 1; j <= last.
inline __attribute__((always_inline)) size_t ranked_find(const uint16_t *ranks, int32_t r, uint8_t b, const uint8_t *v,
                                                         size_t j, size_t last) {
#ifdef __SSE2__
    // The rank's bytes below 0x80 by their mask; bytes from 0x80 are
    // candidates held to the rank when some of them have it too.
    const uint8_t m = last >= 15 ? coll_rank_mask(ranks, b) : 0xFF;
    if (m != 0xFF) {
        const bool then_rank = (m & 0x80) != 0;
        const uint8_t bit = uint8_t(m & 0x7F);
        const __m128i vm = _mm_set1_epi8(char(bit)), vx = _mm_set1_epi8(char(b | bit));
        for (;;) {
            // Blocks of 16 from j; the last block ends at last, its bytes
            // before j masked off.
            const size_t at = last - j >= 15 ? j : last - 15;
            const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + at));
            unsigned hits = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_or_si128(w, vm), vx)));
            if (then_rank) hits |= unsigned(_mm_movemask_epi8(w));
            hits &= ~0u << (j - at);
            for (; hits != 0; hits &= hits - 1) {
                const size_t k = at + unsigned(__builtin_ctz(hits));
                if (!then_rank || int32_t(ranks[v[k]]) == r) return k;
            }
            if (at + 15 >= last) return last + 1;
            j = at + 16;
        }
    }
#endif
    while (j <= last && int32_t(ranks[v[j]]) != r) ++j;
    return j;
}

// The runs cut the elements into segments of one-character elements: the
// first is held to the value's start, the last to its end, and each one
// between takes its leftmost place after the one before. Leftmost places
// lose nothing: every segment consumes a fixed number of characters, so a
// later place leaves the segments after it only less room. A search skips
// to the next character of the segment's first element that is not '_' (the
// place shifted back by the '_' before it). Every byte of v is ranked.
// Wide matches search 16 bytes at a time and, given a poll, answer 0 with
// the interrupt raised when it finds the request cancelled.
template <bool kWide>
int ranked_match(const RankedForm &f, const uint16_t *ranks, const uint8_t *v, size_t nv, CancelPoll *poll) {
    const int32_t *el = f.rank;
    const size_t ne = f.n;
    size_t head = 0;
    while (head < ne && el[head] != kRankedRun) ++head;
    if (head == ne) return ne == nv && ranked_segment_at(el, ne, ranks, v, 0) ? 1 : 0;
    size_t tail_start = ne;
    while (el[tail_start - 1] != kRankedRun) --tail_start;
    size_t tail = ne - tail_start;
    if (head + tail > nv || !ranked_segment_at(el, head, ranks, v, 0) ||
        !ranked_segment_at(el + tail_start, tail, ranks, v, nv - tail))
        return 0;
    size_t vi = head, limit = nv - tail;  // the middle segments lie in [vi, limit)
    for (size_t e = head; e < tail_start;) {
        if (el[e] == kRankedRun) {
            ++e;
            continue;
        }
        size_t n = 0;
        while (el[e + n] != kRankedRun) ++n;  // the run before the tail ends it
        size_t lead = 0;
        while (lead < n && el[e + lead] == kRankedAny1) ++lead;
        for (;;) {
            if (n > limit - vi) return 0;
            const size_t from = vi;
            if (lead < n) {  // to the next character of the first element
                size_t j = vi + lead;
                const size_t last = limit - n + lead;
                if (!kWide) {
                    const uint16_t r = uint16_t(el[e + lead]);
                    while (j <= last && ranks[v[j]] != r) ++j;
                    if (j > last) return 0;
                } else {
                    for (;;) {  // a poll's units at a time
                        const size_t stop =
                            poll != nullptr && last - j > kRankedPollUnits ? j + kRankedPollUnits : last;
                        j = ranked_find(ranks, el[e + lead], f.byte[e + lead], v, j, stop);
                        if (j <= stop) break;
                        if (stop == last || poll->Cancelled()) return 0;
                    }
                }
                vi = j - lead;
            }
            if (ranked_segment_at(el + e, n, ranks, v, vi)) break;
            ++vi;
            if (kWide && poll != nullptr && poll->Spend(vi - from + n)) return 0;
        }
        vi += n;
        e += n;
    }
    return 1;
}

bool all_ranked(const uint16_t *ranks, const uint8_t *v, size_t nv) {
    const uint16_t below = ranks[kCollRankedBelow];
    if (below >= 256) return true;
    if (below >= 0x80) {  // ranked when no top bit is set: 16 bytes at a time
        size_t i = 0;
        uint32_t bits = 0;
#ifdef __SSE2__
        __m128i any = _mm_setzero_si128();
        for (; i + 16 <= nv; i += 16)
            any = _mm_or_si128(any, _mm_loadu_si128(reinterpret_cast<const __m128i *>(v + i)));
        bits = unsigned(_mm_movemask_epi8(any));
#endif
        for (; i < nv; ++i) bits |= v[i] & 0x80u;
        if (bits == 0) return true;
    }
    uint32_t unranked = 0;  // kCollNoRank + 1 is the only rank + 1 reaching bit 16
    for (size_t i = 0; i < nv; ++i) unranked |= uint32_t(ranks[v[i]]) + 1;
    return (unranked >> 16) == 0;
}

// 1 or 0 when the ranked form applies, -1 (nothing read) when it does not.
int like_match_ranked(const UTCollationImplementationBase *c, UTIStream *value, const uint8_t *prog, size_t plen,
                      bool check_cancel) {
    const uint16_t *ranks = c->CharRanks();
    // Memory blocks only (their exact type, which a type compare answers
    // cheaper than a cast).
    if (ranks == nullptr || typeid(*value) != typeid(UTBufIStream) || !value->buffered_) return -1;
    auto *in = static_cast<UTBufIStream *>(value);
    const uint8_t *v = in->cur_;
    size_t nv = size_t(in->end_ptr_ - v);
    RankedForm f;
    if (nv <= kRankedUnpolled) {
        if (!ranked_program<false>(ranks, prog, plen, &f) || !all_ranked(ranks, v, nv)) return -1;
        in->cur_ = in->end_ptr_;  // the value is read, as by the state simulation
        return ranked_match<false>(f, ranks, v, nv, nullptr);
    }
    if (!ranked_program<true>(ranks, prog, plen, &f) || !all_ranked(ranks, v, nv)) return -1;
    in->cur_ = in->end_ptr_;
    if (!check_cancel) return ranked_match<true>(f, ranks, v, nv, nullptr);
    CancelPoll poll;
    return poll.Cancelled() ? 0 : ranked_match<true>(f, ranks, v, nv, &poll);
}

// The '%'-and-literal pattern of like_match_simple by ranks, with the value
// in place; -1 when a byte of either is unranked or the pattern is longer
// than a program.
int like_match_simple_ranked(const UTCollationImplementationBase *c, const uint8_t *v, size_t nv, const uint8_t *p,
                             size_t plength) {
    const uint16_t *ranks = c->CharRanks();
    if (ranks == nullptr || plength > kLikeProgramMax) return -1;
    RankedForm f;
    const bool wide = nv > kRankedUnpolled;
    for (size_t i = 0; i < plength; ++i) {
        if (p[i] == '%') {
            f.rank[i] = kRankedRun;
        } else if (!(wide ? f.Literal<true>(i, ranks, p[i]) : f.Literal<false>(i, ranks, p[i]))) {
            return -1;
        }
    }
    f.n = plength;
    if (!all_ranked(ranks, v, nv)) return -1;
    return wide ? ranked_match<true>(f, ranks, v, nv, nullptr) : ranked_match<false>(f, ranks, v, nv, nullptr);
}

}  // namespace

int like_match(const UTCollationImplementationBase *c, UTIStream *value, const uint8_t *prog, size_t plen,
               bool check_cancel) {
    if (plen == 0) return 0;
    int ranked = like_match_ranked(c, value, prog, plen, check_cancel);
    if (ranked >= 0) return ranked;
    StateList lists[2];
    StateList *cur = &lists[0];
    StateList *next = &lists[1];
    cur->Add(1);
    uint8_t ch[4];
    unsigned steps = 0;
    for (;;) {
        // Read one character: its length from the class byte of its first byte.
        size_t clen = 0;
        if (ut_read_inline(value, ch, 1) == 1) {
            clen = 1;
            for (unsigned t = c->multibyte ? c->Trail(ch[0]) : 0; t > 0; --t) {
                if (ut_read_inline(value, ch + clen, 1) != 1) break;
                ++clen;
            }
        }
        bool have = clen > 0;
        for (unsigned k = 0; k < cur->n; ++k) {
            size_t s = cur->pos[k];
            for (;;) {
                if (s >= plen) {
                    if (!have) return 1;
                    break;
                }
                uint8_t el = prog[s];
                if (el == kLikeAnyRun) {
                    next->Add(s);
                    if (s + 1 >= plen) return 1;
                    ++s;
                    continue;  // the same character against what follows the '%'
                }
                if (!have) break;
                if (el == kLikeAny1) {
                    next->Add(s + 1);
                } else if (el >= 0x01 && el <= 0x04) {
                    if (c->CompareChar(ch, ch + clen, nullptr, prog + s + 1, prog + s + 1 + el, nullptr) == 0)
                        next->Add(s + 1 + el);
                } else if (el == kLikeSet || el == kLikeNotSet) {
                    if (set_matches(c, prog, s, plen, ch, clen)) next->Add(next_element(prog, s, plen));
                }
                break;
            }
        }
        if (!have || next->n == 0) return 0;
        if (check_cancel && ++steps % 50 == 0 && wrk_check_cancel(1)) {
            err_raise(ERR_INTERRUPTED);
            return 0;
        }
        StateList *t = cur;
        cur = next;
        next = t;
        next->Clear();
    }
}

int like_match_simple(const UTCollationImplementationBase *c, const uint8_t *v, size_t vlen, const uint8_t *p,
                      size_t plength) {
    if (plength == 0) return vlen == 0 ? 1 : 0;
    int ranked = like_match_simple_ranked(c, v, vlen, p, plength);
    if (ranked >= 0) return ranked;
    size_t pi = 0, vi = 0;
    bool star = false;
    size_t star_p = 0, resume_v = 0;
    bool partial = false;
    for (;;) {
        if (pi < plength && p[pi] == '%') {
            while (pi < plength && p[pi] == '%') ++pi;
            if (pi >= plength) return 1;
            star = true;
            star_p = pi;
            partial = false;
            resume_v = vi;
            continue;
        }
        if (pi >= plength && vi >= vlen) return 1;
        if (pi < plength && vi < vlen &&
            c->CompareChar(v + vi, v + vi + 1, nullptr, p + pi, p + pi + 1, nullptr) == 0) {
            if (!partial) {
                partial = true;
                resume_v = vi;
            }
            ++pi;
            ++vi;
            continue;
        }
        if (vi >= vlen && pi < plength) return 0;
        if (!star) return 0;
        // Back to the last '%': resume one byte after where the attempt began.
        vi = (partial ? resume_v : vi) + 1;
        if (vi > vlen) return 0;
        partial = false;
        pi = star_p;
    }
}

int like_find(const UTCollationImplementationBase *c, const uint8_t *value, size_t vlen, const uint8_t *prog,
              size_t plen, const uint8_t *pattern, size_t pattern_len, int escape, uint32_t *position,
              bool check_cancel) {
    *position = 0;
    if (pattern != nullptr && !(pattern_len > 0 && pattern[0] == '%')) {
        size_t pre = like_prefix_length(c, pattern, pattern_len, escape);
        const uint8_t *v = value;
        const uint8_t *vend = value + vlen;
        const uint8_t *q = pattern;
        const uint8_t *qend = pattern + pre;
        while (q < qend) {
            if (v >= vend) return 0;
            const uint8_t *vn, *qn;
            if (c->CompareChar(v, vend, &vn, q, qend, &qn) != 0) return 0;
            v = vn;
            q = qn;
        }
        if (plen == 0 && pre == pattern_len) return 1;  // the pattern was all literal
        UTBufIStream rest(v, unsigned(vend - v));
        return like_match(c, &rest, prog, plen, check_cancel);
    }
    size_t start = 0;
    for (uint32_t chars = 0;; ++chars) {
        if (start >= vlen && !(vlen == 0 && chars == 0)) return 0;
        UTBufIStream in(value + start, unsigned(vlen - start));
        if (like_match(c, &in, prog, plen, check_cancel)) {
            *position = chars;
            return 1;
        }
        if (check_cancel && (chars + 1) % 50 == 0 && wrk_check_cancel(1)) {
            err_raise(ERR_INTERRUPTED);
            return 0;
        }
        if (start >= vlen) return 0;
        start += char_len(c, value + start, value + vlen);
    }
}

size_t like_prefix_scan(const UTCollationImplementationBase *c, const uint8_t *p, size_t length, int escape,
                        uint32_t *count, int *residual) {
    size_t i = 0;
    *count = 0;
    while (i < length) {
        uint8_t b = p[i];
        if (b == '%' || b == '_' || b == '[' || int(b) == escape) break;
        i += char_len(c, p + i, p + length);
        ++*count;
    }
    size_t j = i;
    while (j < length && p[j] == '%') ++j;
    if (j < length || j == i) *residual = 1;
    return i;
}

namespace {

// The bytes of a string value: in place when they lie contiguously, else
// read into the holder.
const uint8_t *string_bytes(a_string *s, std::string *holder, size_t *length) {
    uint32_t count = 0;
    const uint8_t *p = s->contiguous_data(&count);
    if (p && count >= s->length) {
        *length = s->length;
        return p;
    }
    holder->assign(s->length, '\0');
    uint32_t got = s->length ? dbstr_read(s, 0, reinterpret_cast<uint8_t *>(&(*holder)[0]), s->length) : 0;
    holder->resize(got);
    *length = got;
    return reinterpret_cast<const uint8_t *>(holder->data());
}

}  // namespace

int like_prefix_value(uint32_t context_flags, const UTCollationImplementationBase *c, const void *owner,
                      const a_value &pattern, const a_value &escape, a_value &out, int *exact, int *residual) {
    *exact = 0;
    *residual = ((c && c->definition && c->definition->kind == 'I') || (context_flags & 1)) ? 1 : 0;
    a_string *p = val_string(pattern);
    if (p == nullptr) return 0;
    int esc = -1;
    if (a_string *e = val_string(escape)) {
        if (e->length) esc = e->first_byte();
    }
    std::string holder;
    size_t length = 0;
    const uint8_t *bytes = string_bytes(p, &holder, &length);
    uint32_t count = 0;
    size_t n = like_prefix_scan(c, bytes, length, esc, &count, residual);
    if (n == 0) return 0;
    if (n == p->length) {
        *exact = 1;
        val_assign(out, pattern);
        return 1;
    }
    a_string *prefix = p->substring(owner, 0, count, c);
    if (prefix == nullptr) return 0;
    val_set_string(out, prefix, pattern.domain);
    return 1;
}
