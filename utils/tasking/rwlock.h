// Read/write locks for tasks: one 32-bit word (state and newest waiter), the
// exclusive owner's id and a recursion count. Waiters sleep with reason 64
// and every release wakes them all to compete again. Queued waiters block new
// readers (a waiting writer is not starved) unless the reader's task has the
// bypass flag. Each hold (shared, exclusive, recursive) raises the task's
// held lock count by one and each release lowers it.
#pragma once
#include <stdint.h>

// state: 0x8000 free; 0x8000 + n held shared by n holds; 0 held exclusively
// by the task named in owner. The owner id is kept apart from the state so
// that every task id 1..65535 is an owner (ids from 0x8000 up are not
// mistaken for shared counts).
struct TaskRwLock {
    uint32_t word;       // bits 0-15 state, 16-31 newest waiting task id
    uint16_t owner;      // exclusive owner's id while state is 0
    uint16_t recursion;  // extra holds of the exclusive owner
};

constexpr uint16_t RW_FREE = 0x8000;
constexpr uint16_t RW_EXCLUSIVE = 0;

void tsk_rwlock_init(TaskRwLock *lock);
void tsk_rwlock_shared(TaskRwLock *lock, int *counter = nullptr);
int tsk_rwlock_try_shared(TaskRwLock *lock);
void tsk_rwlock_exclusive(TaskRwLock *lock, int *counter = nullptr);
int tsk_rwlock_try_exclusive(TaskRwLock *lock);
void tsk_rwlock_release(TaskRwLock *lock);
int tsk_rwlock_try_upgrade(TaskRwLock *lock);
// 1 when upgraded in place; 0 when the lock was released in between (the
// caller re-validates what it read).
int tsk_rwlock_upgrade(TaskRwLock *lock, int *counter = nullptr);
void tsk_rwlock_downgrade(TaskRwLock *lock);

inline uint16_t tsk_rwlock_state(const TaskRwLock *l) {
    return static_cast<uint16_t>(__atomic_load_n(&l->word, __ATOMIC_SEQ_CST) & 0xFFFF);
}
