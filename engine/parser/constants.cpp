// Constant nodes, chains of pieces, the token text stream and the source copy.
#include "engine/parser/constants.h"

#include <string.h>

#include <vector>

#include "engine/parser/keywords.h"
#include "engine/parser/parser.h"
#include "engine/store/heap.h"
#include "utils/etc/collation.h"

namespace {

pa_Constant *alloc_constant(pa_ParseContext *context, uint32_t kind, const void *text, size_t length, uint8_t flags) {
    pa_check_heap_limit(context);
    size_t size = PA_CONSTANT_TEXT_OFFSET + length + 1;
    pa_Constant *c = static_cast<pa_Constant *>(heap_alloc(context->heap, PA_TAG_TEXT_LEAF, size));
    memset(c, 0, PA_CONSTANT_TEXT_OFFSET);
    c->type = kind;
    c->text_len = uint16_t(length);
    c->text_flags = flags;
    if (length) memcpy(c->text, text, length);
    c->text[length] = '\0';
    return c;
}

// Order of the constant tree: kind, length, national flag, bytes.
// Without `bytes`, texts of the same kind, length and national flag are
// never equal and the new one is the higher.
int compare_constant(const pa_Constant *node, uint32_t kind, const void *text, size_t length, bool national,
                     bool *count_string, bool bytes) {
    if (kind != node->type) return kind < node->type ? -1 : 1;
    *count_string = kind == E_STRING;
    if (length != node->text_len) return length < node->text_len ? -1 : 1;
    bool node_national = (node->text_flags & PA_TEXT_NATIONAL) != 0;
    if (national != node_national) return national ? 1 : -1;
    if (!bytes || (node->text_flags & PA_TEXT_NOT_SHARED)) return 1;  // passed over: never equal
    int c = memcmp(text, node->text, length);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

namespace {

// The constant tree is kept balanced the scapegoat way, with no field of
// its own in the nodes: an insertion deeper than about twice the binary
// logarithm of the node count rebuilds, perfectly balanced, the lowest
// subtree on its path whose one side holds more than 70% of it. A text
// after another in order (a0, a1, ... of a long select list) so costs a
// logarithmic time, not a walk along a chain. The order of the nodes, and
// so every answer of a lookup, stays the same.
constexpr int kMaxPath = 128;

size_t tree_size(const pa_Constant *node) {
    size_t n = 0;
    std::vector<const pa_Constant *> todo;
    if (node != nullptr) todo.push_back(node);
    while (!todo.empty()) {
        const pa_Constant *c = todo.back();
        todo.pop_back();
        ++n;
        if (c->next_piece != nullptr) todo.push_back(c->next_piece);
        if (c->last_piece != nullptr) todo.push_back(c->last_piece);
    }
    return n;
}

pa_Constant *balanced(pa_Constant **nodes, size_t n) {
    if (n == 0) return nullptr;
    size_t mid = n / 2;
    pa_Constant *c = nodes[mid];
    c->next_piece = balanced(nodes, mid);
    c->last_piece = balanced(nodes + mid + 1, n - mid - 1);
    return c;
}

void rebuild(pa_Constant **slot, size_t size) {
    std::vector<pa_Constant *> nodes;
    nodes.reserve(size);
    std::vector<pa_Constant *> stack;
    for (pa_Constant *c = *slot; c != nullptr || !stack.empty();) {
        if (c != nullptr) {
            stack.push_back(c);
            c = c->next_piece;
        } else {
            c = stack.back();
            stack.pop_back();
            nodes.push_back(c);
            c = c->last_piece;
        }
    }
    *slot = balanced(nodes.data(), nodes.size());
}

// The deepest an insertion may go before a subtree is rebuilt.
int depth_limit(size_t count) {
    int bits = 0;
    while ((size_t(1) << bits) <= count && bits < 31) ++bits;
    return 2 * bits + 2;
}

// After the new node went in at path[depth]: rebuild the scapegoat when the
// node lies too deep.
void rebalance(pa_Constant **path[], int depth, size_t count) {
    if (depth <= depth_limit(count)) return;
    const pa_Constant *child = *path[depth];
    size_t child_size = 1;
    for (int i = depth - 1; i >= 0; --i) {
        const pa_Constant *node = *path[i];
        const pa_Constant *sibling = node->next_piece == child ? node->last_piece : node->next_piece;
        size_t size = child_size + 1 + tree_size(sibling);
        if (10 * child_size > 7 * size) {
            rebuild(path[i], size);
            return;
        }
        child = node;
        child_size = size;
    }
}

}  // namespace

char *pa_constant_intern(pa_ParseContext *context, uint32_t kind, const void *text, size_t length, bool national) {
    if (context->root == nullptr || text == nullptr) return nullptr;
    if (context->counted_tree != context->root) {
        context->counted_tree = context->root;
        context->constant_count = tree_size(context->root->constants);
    }
    pa_Constant **path[kMaxPath];
    int depth = 0;
    pa_Constant **slot = &context->root->constants;
    // Past the limit of string comparisons a string is no longer looked for:
    // it goes in after every string of its length and kind that it meets,
    // unshared, without comparing bytes. (Putting it in the place of the
    // first string met, above that string, would chain such strings, and
    // every later lookup of a name would walk the chain.)
    bool blind = false;
    while (*slot != nullptr) {
        pa_Constant *node = *slot;
        if (kind == node->type && kind == E_STRING && !blind) {
            if (context->string_comparisons > PA_STRING_COMPARISON_LIMIT) blind = true;
            else context->string_comparisons++;
        }
        bool counted = false;
        int c = compare_constant(node, kind, text, length, national, &counted, !blind);
        if (c == 0) return node->text;
        if (depth < kMaxPath) path[depth] = slot;
        ++depth;
        slot = c < 0 ? &node->next_piece : &node->last_piece;
    }
    pa_Constant *n = alloc_constant(context, kind, text, length, national ? PA_TEXT_NATIONAL : 0);
    *slot = n;
    context->constant_count++;
    if (depth < kMaxPath) {
        path[depth] = slot;
        rebalance(path, depth, context->constant_count);
    }
    return n->text;
}

pa_Constant *pa_constant_new(pa_ParseContext *context, uint32_t kind, const void *text, size_t length, bool chained,
                             bool national) {
    uint8_t flags = uint8_t((chained ? PA_TEXT_CHAINED : 0) | (national ? PA_TEXT_NATIONAL : 0));
    return alloc_constant(context, chained ? uint32_t(E_STRING_PIECES) : kind, text, length, flags);
}

pa_Constant *pa_chain_append(pa_ParseContext *context, pa_Constant *chain, const void *text, size_t length,
                             bool national) {
    if (chain != nullptr && length == 0) return chain;
    pa_Constant *piece = pa_constant_new(context, E_STRING_PIECES, text, length, true, national);
    if (chain == nullptr) {
        piece->last_piece = piece;
        return piece;
    }
    chain->last_piece->next_piece = piece;
    chain->last_piece = piece;
    return chain;
}

pa_Constant *pa_chain_prepend(pa_ParseContext *context, pa_Constant *chain, const void *text, size_t length,
                              bool national) {
    pa_Constant *head = pa_constant_new(context, E_STRING_PIECES, text, length, true, national);
    head->next_piece = chain;
    head->last_piece = chain != nullptr ? chain->last_piece : head;
    if (chain != nullptr) chain->last_piece = nullptr;
    return head;
}

void pa_chain_free(pa_ParseContext *, pa_Constant *chain) {
    while (chain != nullptr) {
        pa_Constant *next = chain->next_piece;
        heap_free(chain);
        chain = next;
    }
}

size_t pa_chain_length(const pa_Constant *constant) {
    if (constant == nullptr) return 0;
    if (!(constant->text_flags & PA_TEXT_CHAINED)) return constant->text_len;
    size_t n = 0;
    for (const pa_Constant *p = constant; p != nullptr; p = p->next_piece) n += p->text_len;
    return n;
}

void pa_chain_write(const pa_Constant *constant, UTOStream *out) {
    if (constant == nullptr) return;
    if (!(constant->text_flags & PA_TEXT_CHAINED)) {
        out->Write(constant->text, constant->text_len);
        return;
    }
    for (const pa_Constant *p = constant; p != nullptr; p = p->next_piece) out->Write(p->text, p->text_len);
}

bool pa_constant_equal(const pa_Constant *a, const pa_Constant *b) {
    const uint8_t kept = PA_TEXT_NATIONAL | PA_TEXT_NOT_SHARED;
    return a->text_len == b->text_len && (a->text_flags & kept) == (b->text_flags & kept) &&
           memcmp(a->text, b->text, a->text_len) == 0;
}

// ---- YYOStream ----------------------------------------------------------

void YYOStream::SetError() {
    failed_ = 1;
    end_ptr_ = cur_;
}

void YYOStream::Drain() {
    if (copy_mode_) {
        chain_ = pa_chain_append(context_, chain_, buffer_, Length(), national_ != 0);
        cur_ = buffer_;
        end_ptr_ = buffer_ + context_->constant_piece_limit - 1;
        return;
    }
    SetError();
    overflow_ = 1;
}

void YYOStream::Bind(pa_ParseContext *context, uint8_t *buffer, size_t capacity) {
    context_ = context;
    buffer_ = buffer;
    capacity_ = capacity;
    chain_ = nullptr;
    Empty();
}

void YYOStream::Empty() {
    if (chain_ != nullptr) {
        pa_chain_free(context_, chain_);
        chain_ = nullptr;
    }
    overflow_ = copy_mode_ = national_ = 0;
    failed_ = 0;
    cur_ = buffer_;
    // Normal writing stops one byte short, so the text can always end in NUL.
    end_ptr_ = buffer_ != nullptr ? buffer_ + capacity_ - 1 : nullptr;
}

void YYOStream::EnterCopyMode(bool national) {
    Empty();
    copy_mode_ = 1;
    national_ = national ? 1 : 0;
    end_ptr_ = buffer_ + context_->constant_piece_limit - 1;
}

pa_Constant *YYOStream::LeaveCopyMode() {
    copy_mode_ = 0;
    pa_Constant *chain = chain_;
    if (chain != nullptr) {
        chain = pa_chain_append(context_, chain, buffer_, Length(), national_ != 0);
        chain_ = nullptr;  // the caller owns it now
        cur_ = buffer_;
    }
    end_ptr_ = buffer_ + capacity_ - 1;
    return chain;
}

void YYOStream::DropLeading(unsigned n) {
    const UTCollationImplementationBase *coll = context_->collation;
    uint8_t *p = buffer_;
    for (unsigned i = 0; i < n && p < cur_; ++i) p += 1 + (coll != nullptr ? coll->Trail(*p) : 0);
    if (p > cur_) p = cur_;
    size_t rest = size_t(cur_ - p);
    memmove(buffer_, p, rest);
    cur_ = buffer_ + rest;
}

void YYOStream::Replace(const void *bytes, size_t n) {
    if (n > capacity_ - 1) n = capacity_ - 1;
    memmove(buffer_, bytes, n);
    cur_ = buffer_ + n;
    // A failed stream stays failed: its window stays empty.
    end_ptr_ = failed_ ? cur_ : buffer_ + capacity_ - 1;
}

const char *YYOStream::Text() {
    if (buffer_ == nullptr) return "";
    *cur_ = '\0';
    return reinterpret_cast<const char *>(buffer_);
}

// ---- SourceCopyOStream ---------------------------------------------------

SourceCopyOStream::~SourceCopyOStream() { Reset(); }

void SourceCopyOStream::Drain() {
    if (buffer_ == nullptr) {
        SetError();
        return;
    }
    chain_ = pa_chain_append(context_, chain_, buffer_, size_t(cur_ - buffer_), false);
    cur_ = buffer_;
    end_ptr_ = buffer_ + size_;
}

void SourceCopyOStream::AllocateBuffer() {
    size_ = context_->constant_piece_limit;
    buffer_ = static_cast<uint8_t *>(heap_alloc(context_->heap, PA_TAG_TOKEN_BUFFER, size_));
    cur_ = buffer_;
    end_ptr_ = buffer_ + size_;
}

void SourceCopyOStream::Reset() {
    // The pieces live in the statement heap and go with it; only the
    // references are dropped here.
    chain_ = nullptr;
    cur_ = buffer_;
    end_ptr_ = buffer_ != nullptr ? buffer_ + size_ : nullptr;
}

void SourceCopyOStream::Release() {
    Reset();
    if (buffer_ != nullptr) heap_free(buffer_);
    buffer_ = cur_ = end_ptr_ = nullptr;
}

pa_Constant *SourceCopyOStream::Finish() {
    if (buffer_ == nullptr) return chain_;
    auto is_blank = [](uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (cur_ > buffer_ && is_blank(cur_[-1])) --cur_;
    size_t n = size_t(cur_ - buffer_);
    if (n > 0 && cur_[-1] == ';')
        --cur_;
    else if (n >= 3 && memcmp(cur_ - 3, "\ngo", 3) == 0)
        cur_ -= 3;
    if (cur_ == buffer_ && chain_ == nullptr) return nullptr;
    Write("}", 1);
    Drain();
    pa_Constant *chain = chain_;
    chain_ = nullptr;
    return chain;
}

// ---- the source copy of a statement --------------------------------------

void pa_source_copy_begin(pa_Lexer *lexer, bool materialized) {
    pa_ParseContext *context = lexer->context;
    if (!(context->options->flags & PA_OPT_KEEP_SOURCE)) return;
    lexer->flags |= PA_LEX_SOURCE_COPY;
    SourceCopyOStream &copy = lexer->source_copy;
    if (!copy.HasBuffer()) copy.AllocateBuffer();
    if (!copy.Empty()) return;
    auto put = [&copy](const char *s, size_t n) { copy.Write(s, unsigned(n)); };
    const char *name = pa_token_text(lexer);
    size_t name_len = pa_token_length(lexer);
    bool handler = strlen(lexer->previous_keyword) == 7 && strncasecmp(lexer->previous_keyword, "handler", 7) == 0;
    if (!handler) {
        put("create ", 7);
        if (materialized) put("materialized ", 13);
        // The keyword as the table spells it, whatever case was typed.
        const char *keyword = lexer->previous_keyword;
        int token = pa_keyword_lookup(keyword, strlen(keyword), nullptr);
        if (const char *own = token != PA_TOK_IDENTIFIER ? pa_keyword_text_of(token) : nullptr) keyword = own;
        put(keyword, strlen(keyword));
        put(" ", 1);
        if (pa_needs_quotes(name, context->collation)) {
            put("\"", 1);
            put(name, name_len);
            put("\"", 1);
            return;
        }
    }
    put(name, name_len);
    uint8_t c = lexer->ch_len ? lexer->ch[0] : 0;
    bool glued = lexer->ch_class == PA_CC_SPACE || lexer->ch_class == PA_CC_LINE_END || c == '.' || c == '(';
    if (!glued) put(" ", 1);
}

pa_Constant *pa_source_copy_finish(pa_Lexer *lexer) { return lexer->source_copy.Finish(); }

void pa_source_copy_reset(pa_Lexer *lexer) {
    lexer->source_copy.Reset();
    lexer->flags &= uint8_t(~PA_LEX_SOURCE_COPY);
}
