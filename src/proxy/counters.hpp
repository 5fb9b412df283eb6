// Relaxed atomic counters and gauges of the proxy's statistics: no counter orders
// anything else, so additions and reads need no fence.
#pragma once

#include <atomic>

namespace kestovarn::proxy {

template <class T>
void add(std::atomic<T>& counter, T n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}
template <class T>
T load(const std::atomic<T>& counter) {
    return counter.load(std::memory_order_relaxed);
}
template <class T>
void store(std::atomic<T>& counter, T v) {
    counter.store(v, std::memory_order_relaxed);
}

}  // namespace kestovarn::proxy
