// Ordered tree dictionary: a map from keys to opaque words kept in a 2-3
// tree (every node holds one or two keys, every leaf at the same depth), so
// a lookup visits at most log2(n) + 1 nodes. Keys are unsigned 32-bit words
// (or pointers) or NUL-ended texts compared with or without ASCII case;
// neither keys nor values are owned. Outcomes are reported only through
// last_error(): 0 none, 1 a node could not be allocated (the tree is then
// exactly as before the call), 2 the key is already present, 3 the key is not
// present. One owner at a time: nothing here locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

class Dictionary {
public:
    enum Error : uint32_t { kNone = 0, kNoMemory = 1, kDuplicate = 2, kNotFound = 3 };
    virtual ~Dictionary() = default;
    // The return values of insert and insert_or_replace say only whether the
    // change reached the root level; callers read last_error.
    virtual int insert(uintptr_t key, uintptr_t value) = 0;
    virtual int remove(uintptr_t key) = 0;  // 1 removed, 0 otherwise
    virtual uintptr_t find(uintptr_t key) = 0;
    virtual int insert_or_replace(uintptr_t key, uintptr_t value) = 0;
    virtual uint32_t last_error() = 0;
};

// Key kinds.
enum : int32_t { kDictKeyNumber = 0, kDictKeyTextNoCase = 1, kDictKeyText = 2 };

class Private final : public Dictionary {
public:
    struct TreeNode {
        virtual ~TreeNode();  // deletes children 0 .. key_count
        int32_t key_count = 0;
        uintptr_t keys[2] = {0, 0};
        uintptr_t values[2] = {0, 0};
        TreeNode *children[3] = {nullptr, nullptr, nullptr};  // a leaf has no first child
        bool leaf() const { return children[0] == nullptr; }
    };

    explicit Private(int32_t kind);
    // The creating form: null when the object cannot be allocated.
    static Private *create(int32_t kind);
    ~Private() override;
    Private(const Private &) = delete;
    Private &operator=(const Private &) = delete;

    int insert(uintptr_t key, uintptr_t value) override;
    int remove(uintptr_t key) override;
    uintptr_t find(uintptr_t key) override;
    int insert_or_replace(uintptr_t key, uintptr_t value) override;
    uint32_t last_error() override { return error; }

    // For tests and checks: the depth of the tree (0 when empty), or -1 when
    // a node breaks the 2-3 shape (key count, order or leaf depth).
    int depth_checked() const;

    // Test hook: the number of node allocations that succeed before every
    // further one fails (-1, the default, never fails).
    int32_t fail_allocations_after = -1;

private:
    bool greater(uintptr_t a, uintptr_t b) const;
    bool equal(uintptr_t a, uintptr_t b) const;
    // Index of the first key not below k in the node; found tells equality.
    int locate(const TreeNode *n, uintptr_t k, bool *found) const;
    int put(uintptr_t key, uintptr_t value);
    TreeNode *new_node();
    int insert_at(TreeNode *n, uintptr_t key, uintptr_t value, TreeNode **spare, int *spare_count);
    bool remove_at(TreeNode *n, uintptr_t key);
    void repair(TreeNode *parent, int index);
    int check(const TreeNode *n, const uintptr_t *lo, const uintptr_t *hi) const;

    TreeNode *root = nullptr;
    uint8_t replace_allowed = 0;
    int32_t kind;
    uint32_t error = 0;
    // The entry pushed up by a split: the middle key, its value and the new
    // right-hand node, carried from a child to its parent.
    uintptr_t overflow_key = 0;
    uintptr_t overflow_value = 0;
    TreeNode *overflow_child = nullptr;
};
