#include "protocol/bytes.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace kestovarn::protocol {

SharedBytes SharedBytes::copy_of(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(bytes.size());
    std::memcpy(block.get(), bytes.data(), bytes.size());
    const std::uint8_t* data = block.get();
    return SharedBytes(std::move(block), data, bytes.size());
}

SharedBytes SharedBytes::copy_of(std::string_view text) {
    return copy_of(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data_, b.data_, a.size_) == 0);
}

ByteSlab::ByteSlab(std::size_t block_size) : block_size_(std::max<std::size_t>(block_size, 64)) {}

namespace {

bool unique(const std::shared_ptr<std::uint8_t[]>& block) {
    if (block.use_count() != 1) return false;
    // Pairs with the release in the last view's reference drop: that thread's reads of
    // the block happen before we write into it again.
    std::atomic_thread_fence(std::memory_order_acquire);
    return true;
}

}  // namespace

void ByteSlab::replace_block(std::size_t capacity) {
    std::shared_ptr<std::uint8_t[]> fresh;
    std::size_t fresh_capacity = 0;
    for (auto& r : retired_) {
        if (r.block && r.capacity >= capacity && unique(r.block)) {
            fresh = std::move(r.block);
            fresh_capacity = r.capacity;
            break;
        }
    }
    if (!fresh) {
        fresh = std::make_shared_for_overwrite<std::uint8_t[]>(capacity);
        fresh_capacity = capacity;
    }
    const std::size_t pending = end_ - begin_;
    if (pending > 0) std::memcpy(fresh.get(), base() + begin_, pending);
    if (block_ && capacity_ <= block_size_) {
        // Keep the old block for later reuse, in place of an empty or the smallest slot.
        // An oversized one (made for one large frame) is let go: it is freed once the
        // last view of it goes, so one large frame does not stay with the link.
        Retired* slot = &retired_[0];
        for (auto& r : retired_) {
            if (!r.block) { slot = &r; break; }
            if (r.capacity < slot->capacity) slot = &r;
        }
        *slot = {std::move(block_), capacity_};
    }
    block_ = std::move(fresh);
    capacity_ = fresh_capacity;
}

std::span<std::uint8_t> ByteSlab::prepare(std::size_t n) {
    const std::size_t pending = end_ - begin_;
    // Back to the usual block size once an oversized block's large frame is through.
    if (block_ && capacity_ > block_size_ && pending + n <= block_size_) {
        replace_block(block_size_);
        begin_ = 0;
        end_ = pending;
        return {base() + end_, capacity_ - end_};
    }
    if (block_ && capacity_ - end_ >= n) return {base() + end_, capacity_ - end_};
    if (block_ && unique(block_) && capacity_ >= pending + n) {
        // Nobody else sees this block: slide the pending bytes to its start.
        if (pending > 0 && begin_ > 0) std::memmove(base(), base() + begin_, pending);
    } else {
        replace_block(std::max(block_size_, pending + n));
    }
    begin_ = 0;
    end_ = pending;
    return {base() + end_, capacity_ - end_};
}

SharedBytes ByteSlab::split(std::size_t n) {
    if (n == 0) return {};
    SharedBytes view(block_, base() + begin_, n);
    begin_ += n;
    return view;
}

}  // namespace kestovarn::protocol
