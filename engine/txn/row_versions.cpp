// Row versions: recording changes, choosing the visible version, and the
// purge of entries no reader needs. The index keeps each row's entries in
// insertion order; every call holds the index's light lock while it reads
// or changes entries, so readers never see a half-made change.
#include "engine/txn/row_versions.h"

#include <unordered_map>
#include <vector>

struct RowVerIndexImpl {
  std::unordered_map<uint64_t, std::vector<RowVersionEntry>> rows;
  uint32_t count = 0;
};

namespace {

bool rolled_back(const Transaction *t) { return (t->flags & TXN_ROLLED_BACK) != 0; }
bool committed(const Transaction *t) { return (t->flags & TXN_COMMITTED) != 0; }
bool marked(const Transaction *t) { return t && (t->flags & TXN_MARKED) != 0; }

class IndexGuard {
 public:
  explicit IndexGuard(a_version_store *s) : s_(s) { tsk_lock(&s_->index_lock); }
  ~IndexGuard() { tsk_unlock(&s_->index_lock); }
  IndexGuard(const IndexGuard &) = delete;
  IndexGuard &operator=(const IndexGuard &) = delete;

 private:
  a_version_store *s_;
};

RowVerIndexImpl *index_of(a_version_store *s) {
  if (!s->index) s->index = new RowVerIndexImpl;
  return s->index;
}

void insert_entry(a_version_store *s, std::vector<RowVersionEntry> &entries, uint64_t key, Transaction *creator,
                  RowRef location) {
  RowVersionEntry e;
  e.key = key;
  e.creator = creator;
  e.location = location;
  entries.push_back(e);
  ++s->index->count;
  if (creator && s->manager) vm_count_version(s->manager, creator);
}

// Records a new version of row whose older image now lies at old_location.
void record_new(a_version_store *s, std::vector<RowVersionEntry> &entries, uint64_t key, Transaction *t, RowRef row,
                RowRef old_location) {
  if (!entries.empty() && entries.back().location == row) {
    RowVersionEntry &last = entries.back();
    last.location = old_location;
    last.kind = (last.creator && rolled_back(last.creator)) ? RVS_KIND_ROLLED_BACK_MOVED : RVS_KIND_PLAIN;
  } else if (entries.empty()) {
    insert_entry(s, entries, key, nullptr, old_location);
  }
  insert_entry(s, entries, key, t, row);
}

}  // namespace

uint64_t rvs_row_key(RowRef row) {
  uint64_t p0 = row.page & 0xFF, p1 = (row.page >> 8) & 0xFF, p2 = (row.page >> 16) & 0xFF, p3 = row.page >> 24;
  uint64_t s0 = row.slot & 0xFF, s1 = row.slot >> 8;
  return (p2 << 40) | (p3 << 32) | (p0 << 24) | (s0 << 16) | (p1 << 8) | s1;
}

a_version_store *rvs_create(void *table, RowImageCopier copier, a_version_manager *vm) {
  a_version_store *s = new a_version_store;
  s->table = table;
  s->copy_image = copier;
  s->manager = vm;
  return s;
}

void rvs_destroy(a_version_store *store) {
  if (!store) return;
  delete store->index;
  delete store;
}

bool rvs_record_update(a_version_store *s, Transaction *t, RowRef row) {
  uint64_t key = rvs_row_key(row);
  {
    IndexGuard g(s);
    auto &entries = index_of(s)->rows[key];
    if (!entries.empty() && entries.back().creator == t) {
      // t already owns the newest version: it is the row itself.
      entries.back().location = row;
      entries.back().kind = RVS_KIND_PLAIN;
      return true;
    }
  }
  RowRef copy;
  if (!s->copy_image || !s->copy_image(s->table, row, &copy)) return false;
  IndexGuard g(s);
  auto &entries = index_of(s)->rows[key];  // found again: others may have changed the index
  record_new(s, entries, key, t, row, copy);
  return true;
}

void rvs_record_insert(a_version_store *s, Transaction *t, RowRef row) {
  uint64_t key = rvs_row_key(row);
  IndexGuard g(s);
  auto &entries = index_of(s)->rows[key];
  if (!entries.empty() && entries.back().creator == t) {
    entries.back().location = row;
    entries.back().kind = RVS_KIND_PLAIN;
    return;
  }
  record_new(s, entries, key, t, row, RowRef{});
}

void rvs_record_delete(a_version_store *s, Transaction *t, RowRef row) {
  uint64_t key = rvs_row_key(row);
  IndexGuard g(s);
  auto &entries = index_of(s)->rows[key];
  if (!entries.empty() && entries.back().creator == t) {
    entries.back().location = RowRef{};
    entries.back().kind = RVS_KIND_PLAIN;
    return;
  }
  // The deleted row's image stays where it is: older readers read it there.
  if (entries.empty()) insert_entry(s, entries, key, nullptr, row);
  insert_entry(s, entries, key, t, RowRef{});
}

bool rvs_find_visible(a_version_store *s, const RowVersionReader &reader, RowRef *row) {
  IndexGuard g(s);
  if (!s->index) return false;
  auto it = s->index->rows.find(rvs_row_key(*row));
  if (it == s->index->rows.end() || it->second.empty()) return false;
  bool found = false;
  RowRef candidate;
  for (const RowVersionEntry &e : it->second) {
    if (!e.creator) {
      candidate = e.location;
      found = true;
      continue;
    }
    if (rolled_back(e.creator)) {
      if (!found) continue;
      if (e.kind == RVS_KIND_ROLLED_BACK_MOVED)
        candidate = e.location;
      else if (!candidate.IsNone() && !(candidate == *row) && e.location == *row)
        candidate = *row;
      continue;
    }
    if (committed(e.creator)) {
      if (e.creator->end_sequence > reader.snapshot_sequence) break;
      candidate = e.location;
      found = true;
      continue;
    }
    // Still active: only its own transaction sees its version.
    if (e.creator == reader.own) {
      candidate = e.location;
      found = true;
    }
    break;
  }
  if (!found) return false;
  *row = candidate;
  return true;
}

uint32_t rvs_purge_store(a_version_store *s) {
  IndexGuard g(s);
  if (!s->index) return 0;
  uint32_t dropped = 0;
  for (auto it = s->index->rows.begin(); it != s->index->rows.end();) {
    std::vector<RowVersionEntry> &entries = it->second;
    std::vector<RowVersionEntry> kept;
    for (size_t i = 0; i < entries.size(); ++i) {
      RowVersionEntry &e = entries[i];
      bool keep = true;
      if (marked(e.creator)) {
        keep = false;
      } else if (!e.creator) {
        // Look for the row's next version that a reader may still tell
        // apart; the newest finished one before it becomes the base.
        RowVersionEntry *remembered = nullptr;
        bool stopped = false;
        for (size_t j = i + 1; j < entries.size(); ++j) {
          RowVersionEntry &later = entries[j];
          if (marked(later.creator) && rolled_back(later.creator)) continue;
          if (!later.creator || marked(later.creator)) {
            remembered = &later;
            continue;
          }
          stopped = true;
          break;
        }
        if (stopped && !remembered) {
          keep = true;
        } else {
          if (remembered) remembered->creator = nullptr;
          keep = false;
        }
      }
      if (keep)
        kept.push_back(e);
      else
        ++dropped;
    }
    if (kept.empty()) {
      it = s->index->rows.erase(it);
    } else {
      entries.swap(kept);
      ++it;
    }
  }
  s->index->count -= dropped;
  return dropped;
}

uint32_t rvs_row_entries(a_version_store *s, RowRef row, RowVersionEntry *out, uint32_t max) {
  IndexGuard g(s);
  if (!s->index) return 0;
  auto it = s->index->rows.find(rvs_row_key(row));
  if (it == s->index->rows.end()) return 0;
  uint32_t n = 0;
  for (const RowVersionEntry &e : it->second) {
    if (n < max) out[n] = e;
    ++n;
  }
  return n;
}

uint32_t rvs_entry_count(a_version_store *s) {
  IndexGuard g(s);
  return s->index ? s->index->count : 0;
}
