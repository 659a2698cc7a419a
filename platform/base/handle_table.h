#pragma once
// A table of live objects by handle. Handles count up from 1 and are never
// given out twice, so a stale handle (one closed since) finds nothing instead
// of a newer object. Thread-safe: every member takes the table's lock.
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <utility>

template <class T>
class HandleTable {
public:
    // A handle not given out before; Insert puts the object under it.
    uintptr_t NewHandle()
    {
        std::lock_guard lock(mutex_);
        return ++last_;
    }
    void Insert(uintptr_t handle, T value)
    {
        std::lock_guard lock(mutex_);
        items_.emplace(handle, std::move(value));
    }
    uintptr_t Add(T value)
    {
        std::lock_guard lock(mutex_);
        items_.emplace(++last_, std::move(value));
        return last_;
    }
    // A copy of the object under handle, or T{} when there is none.
    T Find(uintptr_t handle) const
    {
        std::lock_guard lock(mutex_);
        auto it = items_.find(handle);
        return it == items_.end() ? T{} : it->second;
    }
    // Runs f on the object with the lock held, so that it cannot be removed
    // meanwhile. False when there is none.
    template <class F>
    bool Visit(uintptr_t handle, F&& f) const
    {
        std::lock_guard lock(mutex_);
        auto it = items_.find(handle);
        if (it == items_.end())
            return false;
        f(it->second);
        return true;
    }
    // Removes the object and hands it over; T{} when there is none.
    T Take(uintptr_t handle)
    {
        std::lock_guard lock(mutex_);
        auto it = items_.find(handle);
        if (it == items_.end())
            return T{};
        T value = std::move(it->second);
        items_.erase(it);
        return value;
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<uintptr_t, T> items_;
    uintptr_t last_ = 0;
};
