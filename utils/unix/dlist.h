// A circular list of links (prev, next); a detached link points to itself.
// Used where a ring of plain records needs no class hierarchy.
#pragma once

struct dlist_link {
    dlist_link *prev;
    dlist_link *next;
};

inline void dlist_init(dlist_link *l) { l->prev = l->next = l; }

// Joins the link's neighbours and answers the link that followed it; the
// removed link's own pointers are left as they were.
inline dlist_link *dlist_remove(dlist_link *l) {
    l->prev->next = l->next;
    l->next->prev = l->prev;
    return l->next;
}

// Puts `l` between the anchor's previous link and the anchor; answers the old
// previous link.
inline dlist_link *dlist_insert_before(dlist_link *anchor, dlist_link *l) {
    dlist_link *before = anchor->prev;
    l->prev = before;
    l->next = anchor;
    before->next = l;
    anchor->prev = l;
    return before;
}

// Removes and answers the link after the head; null when the list is empty.
inline dlist_link *dlist_pop_next(dlist_link *head) {
    dlist_link *l = head->next;
    if (l == head) return nullptr;
    dlist_remove(l);
    return l;
}
