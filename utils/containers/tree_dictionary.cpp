// The 2-3 tree behind Private. An insertion first walks its path to count
// the splits it will make and takes every node they need, so a failed
// allocation is seen before anything changes and the tree stays as it was.
// A split leaves the left half in place and carries the middle entry and the
// new right half up through the overflow fields.
#include "utils/containers/tree_dictionary.h"

#include <string.h>
#include <strings.h>

#include <new>

Private::TreeNode::~TreeNode() {
    for (int i = 0; i <= key_count && i < 3; i++) delete children[i];
}

Private::Private(int32_t kind_) : kind(kind_) {}

Private *Private::create(int32_t kind_) { return new (std::nothrow) Private(kind_); }

Private::~Private() { delete root; }

bool Private::greater(uintptr_t a, uintptr_t b) const {
    switch (kind) {
    case kDictKeyTextNoCase:
        return strcasecmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) > 0;
    case kDictKeyText:
        return strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) > 0;
    default:
        return a > b;
    }
}

bool Private::equal(uintptr_t a, uintptr_t b) const {
    switch (kind) {
    case kDictKeyTextNoCase:
        return strcasecmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) == 0;
    case kDictKeyText:
        return strcmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b)) == 0;
    default:
        return a == b;
    }
}

int Private::locate(const TreeNode *n, uintptr_t k, bool *found) const {
    int i = 0;
    while (i < n->key_count && greater(k, n->keys[i])) i++;
    *found = i < n->key_count && equal(k, n->keys[i]);
    return i;
}

Private::TreeNode *Private::new_node() {
    if (fail_allocations_after == 0) return nullptr;
    if (fail_allocations_after > 0) fail_allocations_after--;
    return new (std::nothrow) TreeNode;
}

uintptr_t Private::find(uintptr_t key) {
    error = kNone;
    for (const TreeNode *n = root; n != nullptr;) {
        bool found;
        int i = locate(n, key, &found);
        if (found) return n->values[i];
        if (n->leaf()) break;
        n = n->children[i];
    }
    if (root != nullptr) error = kNotFound;
    return 0;
}

int Private::insert(uintptr_t key, uintptr_t value) {
    replace_allowed = 0;
    return put(key, value);
}

int Private::insert_or_replace(uintptr_t key, uintptr_t value) {
    replace_allowed = 1;
    int r = put(key, value);
    replace_allowed = 0;
    return r;
}

int Private::put(uintptr_t key, uintptr_t value) {
    error = kNone;
    enum { kMaxDepth = 40 };
    // Count the full nodes at the bottom of the path: each one splits.
    int full_run = 0, depth = 0;
    for (TreeNode *n = root; n != nullptr && depth < kMaxDepth; depth++) {
        bool found;
        int i = locate(n, key, &found);
        if (found) {
            if (replace_allowed) {
                n->values[i] = value;
                return 0;
            }
            error = kDuplicate;
            return 0;
        }
        full_run = n->key_count == 2 ? full_run + 1 : 0;
        if (n->leaf()) break;
        n = n->children[i];
    }
    int needed = root == nullptr ? 1 : full_run + (full_run == depth + 1 ? 1 : 0);
    TreeNode *spare[kMaxDepth + 2];
    for (int i = 0; i < needed; i++) {
        spare[i] = new_node();
        if (spare[i] == nullptr) {
            while (i > 0) delete spare[--i];
            error = kNoMemory;
            return 0;
        }
    }
    if (root == nullptr) {
        root = spare[0];
        root->key_count = 1;
        root->keys[0] = key;
        root->values[0] = value;
        return 1;
    }
    int spare_count = needed;
    if (insert_at(root, key, value, spare, &spare_count) == 0) return 0;
    // The root split: a new root above its two halves.
    TreeNode *top = spare[--spare_count];
    top->key_count = 1;
    top->keys[0] = overflow_key;
    top->values[0] = overflow_value;
    top->children[0] = root;
    top->children[1] = overflow_child;
    overflow_child = nullptr;
    root = top;
    return 1;
}

// Puts (key, value) into the subtree of n. Returns 1 when n split (the
// overflow fields then hold the middle entry and the new right node).
int Private::insert_at(TreeNode *n, uintptr_t key, uintptr_t value, TreeNode **spare, int *spare_count) {
    bool found;
    int i = locate(n, key, &found);
    TreeNode *right = nullptr;
    if (!n->leaf()) {
        if (insert_at(n->children[i], key, value, spare, spare_count) == 0) return 0;
        key = overflow_key;
        value = overflow_value;
        right = overflow_child;
        overflow_child = nullptr;
    }
    if (n->key_count < 2) {
        for (int j = n->key_count; j > i; j--) {
            n->keys[j] = n->keys[j - 1];
            n->values[j] = n->values[j - 1];
            n->children[j + 1] = n->children[j];
        }
        n->keys[i] = key;
        n->values[i] = value;
        n->children[i + 1] = right;
        n->key_count++;
        return 0;
    }
    // Three entries and four children for a moment: keep the first, move the
    // last to a new node, carry the middle one up.
    uintptr_t k[3], v[3];
    TreeNode *c[4];
    c[0] = n->children[0];
    for (int j = 0, s = 0; j < 3; j++) {
        if (j == i) {
            k[j] = key;
            v[j] = value;
            c[j + 1] = right;
        } else {
            k[j] = n->keys[s];
            v[j] = n->values[s];
            c[j + 1] = n->children[s + 1];
            s++;
        }
    }
    TreeNode *r = spare[--*spare_count];
    n->key_count = 1;
    n->keys[0] = k[0];
    n->values[0] = v[0];
    n->children[0] = c[0];
    n->children[1] = c[1];
    n->children[2] = nullptr;
    n->keys[1] = n->values[1] = 0;
    r->key_count = 1;
    r->keys[0] = k[2];
    r->values[0] = v[2];
    r->children[0] = c[2];
    r->children[1] = c[3];
    overflow_key = k[1];
    overflow_value = v[1];
    overflow_child = r;
    return 1;
}

int Private::remove(uintptr_t key) {
    error = kNone;
    if (root == nullptr) return 0;
    if (!remove_at(root, key)) return 0;
    if (root->key_count == 0) {
        TreeNode *old = root;
        root = old->children[0];
        old->children[0] = nullptr;
        delete old;
    }
    return 1;
}

bool Private::remove_at(TreeNode *n, uintptr_t key) {
    bool found;
    int i = locate(n, key, &found);
    if (n->leaf()) {
        if (!found) {
            error = kNotFound;
            return false;
        }
        for (int j = i; j + 1 < n->key_count; j++) {
            n->keys[j] = n->keys[j + 1];
            n->values[j] = n->values[j + 1];
        }
        n->key_count--;
        n->keys[n->key_count] = n->values[n->key_count] = 0;
        return true;
    }
    int child = i;
    if (found) {
        // Take the smallest entry of the right subtree in place of the key.
        const TreeNode *m = n->children[i + 1];
        while (!m->leaf()) m = m->children[0];
        n->keys[i] = m->keys[0];
        n->values[i] = m->values[0];
        key = m->keys[0];
        child = i + 1;
    }
    if (!remove_at(n->children[child], key)) return false;
    if (n->children[child]->key_count == 0) repair(n, child);
    return true;
}

// Child `index` of parent has lost its last key (it keeps at most one child):
// borrow through the parent from a sibling with two keys, else merge.
void Private::repair(TreeNode *parent, int index) {
    TreeNode *c = parent->children[index];
    TreeNode *left = index > 0 ? parent->children[index - 1] : nullptr;
    TreeNode *right = index < parent->key_count ? parent->children[index + 1] : nullptr;
    if (left != nullptr && left->key_count == 2) {
        c->keys[0] = parent->keys[index - 1];
        c->values[0] = parent->values[index - 1];
        c->children[1] = c->children[0];
        c->children[0] = left->children[2];
        c->key_count = 1;
        parent->keys[index - 1] = left->keys[1];
        parent->values[index - 1] = left->values[1];
        left->children[2] = nullptr;
        left->keys[1] = left->values[1] = 0;
        left->key_count = 1;
        return;
    }
    if (right != nullptr && right->key_count == 2) {
        c->keys[0] = parent->keys[index];
        c->values[0] = parent->values[index];
        c->children[1] = right->children[0];
        c->key_count = 1;
        parent->keys[index] = right->keys[0];
        parent->values[index] = right->values[0];
        right->keys[0] = right->keys[1];
        right->values[0] = right->values[1];
        right->children[0] = right->children[1];
        right->children[1] = right->children[2];
        right->children[2] = nullptr;
        right->keys[1] = right->values[1] = 0;
        right->key_count = 1;
        return;
    }
    int gone;  // the parent key that moves down into the merged node
    if (left != nullptr) {
        left->keys[1] = parent->keys[index - 1];
        left->values[1] = parent->values[index - 1];
        left->children[2] = c->children[0];
        left->key_count = 2;
        gone = index - 1;
    } else {
        right->keys[1] = right->keys[0];
        right->values[1] = right->values[0];
        right->keys[0] = parent->keys[0];
        right->values[0] = parent->values[0];
        right->children[2] = right->children[1];
        right->children[1] = right->children[0];
        right->children[0] = c->children[0];
        right->key_count = 2;
        gone = 0;
    }
    c->children[0] = nullptr;
    delete c;
    // The parent loses key `gone` and the emptied child `index`.
    for (int j = gone; j + 1 < parent->key_count; j++) {
        parent->keys[j] = parent->keys[j + 1];
        parent->values[j] = parent->values[j + 1];
    }
    for (int j = index; j < parent->key_count; j++) parent->children[j] = parent->children[j + 1];
    parent->children[parent->key_count] = nullptr;
    parent->key_count--;
    parent->keys[parent->key_count] = parent->values[parent->key_count] = 0;
}

int Private::check(const TreeNode *n, const uintptr_t *lo, const uintptr_t *hi) const {
    if (n->key_count < 1 || n->key_count > 2) return -1;
    for (int i = 0; i < n->key_count; i++) {
        const uintptr_t *below = i == 0 ? lo : &n->keys[i - 1];
        if (below != nullptr && !greater(n->keys[i], *below)) return -1;
    }
    if (hi != nullptr && !greater(*hi, n->keys[n->key_count - 1])) return -1;
    if (n->leaf()) {
        for (int i = 1; i < 3; i++)
            if (n->children[i] != nullptr) return -1;
        return 1;
    }
    int depth = -1;
    for (int i = 0; i <= n->key_count; i++) {
        if (n->children[i] == nullptr) return -1;
        int d = check(n->children[i], i == 0 ? lo : &n->keys[i - 1], i == n->key_count ? hi : &n->keys[i]);
        if (d < 0 || (depth >= 0 && d != depth)) return -1;
        depth = d;
    }
    return depth + 1;
}

int Private::depth_checked() const { return root == nullptr ? 0 : check(root, nullptr, nullptr); }
