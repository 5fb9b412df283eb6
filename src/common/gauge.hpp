// Lowering a gauge of live things (connections, channels, streams) shown in a status.
#pragma once

#include <atomic>

namespace kestovarn::common {

// Subtracts 1 unless the gauge is already 0, so an extra release cannot wrap it around.
// Relaxed: a gauge is a statistic that orders no other memory; the compare-exchange alone
// keeps concurrent decrements from taking it below zero.
template <class T>
void decrement_gauge(std::atomic<T>& gauge) {
    T v = gauge.load(std::memory_order_relaxed);
    while (v > 0 && !gauge.compare_exchange_weak(v, v - 1, std::memory_order_relaxed)) {
    }
}

// Lowers `gauge` when it goes: the count of a live thing held for as long as a scope runs,
// however it ends.
template <class T>
class GaugeHold {
public:
    explicit GaugeHold(std::atomic<T>& gauge) : gauge_(gauge) {}
    ~GaugeHold() { decrement_gauge(gauge_); }
    GaugeHold(const GaugeHold&) = delete;
    GaugeHold& operator=(const GaugeHold&) = delete;

private:
    std::atomic<T>& gauge_;
};

}  // namespace kestovarn::common
