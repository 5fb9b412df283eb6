// Byte buffers of the data path. `SharedBytes` is an immutable view into a
// reference-counted block: copying it shares the block, so a Data payload travels from
// the socket that read it to the socket that writes it without being copied.
// `ByteSlab` is the writable side: bytes are read into its tail and finished runs are
// split off as SharedBytes. A slab reuses its block once every view of it is gone, so a
// steady stream of frames allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace kestovarn::protocol {

class SharedBytes {
public:
    SharedBytes() = default;
    // One allocation holding a copy of `bytes` (tests, small payloads).
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
    static SharedBytes copy_of(std::string_view text);

    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }
    std::string_view text() const { return {reinterpret_cast<const char*>(data_), size_}; }

    // Content equality, not identity.
    friend bool operator==(const SharedBytes& a, const SharedBytes& b);

private:
    friend class ByteSlab;
    SharedBytes(std::shared_ptr<std::uint8_t[]> block, const std::uint8_t* data, std::size_t size)
        : block_(std::move(block)), data_(data), size_(size) {}

    std::shared_ptr<std::uint8_t[]> block_;
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class ByteSlab {
public:
    static constexpr std::size_t default_block_size = 1024 * 1024;  // bytes

    explicit ByteSlab(std::size_t block_size = default_block_size);

    // Bytes committed and not yet consumed or split off.
    std::span<const std::uint8_t> pending() const { return {base() + begin_, end_ - begin_}; }
    std::size_t pending_size() const { return end_ - begin_; }

    // Writable room of at least `n` bytes after the pending ones. Moves the pending bytes
    // to a fresh (or reused) block only when the current one cannot hold pending + n.
    std::span<std::uint8_t> prepare(std::size_t n);
    // Marks `n` bytes of the last prepared room as written.
    void commit(std::size_t n) { end_ += n; }

    // Drops the first `n` pending bytes.
    void consume(std::size_t n) { begin_ += n; }
    // The first `n` pending bytes as a shared view, without copying.
    SharedBytes split(std::size_t n);

private:
    std::uint8_t* base() const { return block_.get(); }
    // Another block able to hold `capacity` bytes: a retired one nobody views any more,
    // else a fresh one. The current block is retired in its place.
    void replace_block(std::size_t capacity);

    static constexpr std::size_t max_retired = 2;  // blocks kept for reuse

    std::size_t block_size_;
    std::shared_ptr<std::uint8_t[]> block_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    struct Retired {
        std::shared_ptr<std::uint8_t[]> block;
        std::size_t capacity = 0;
    };
    Retired retired_[max_retired];
};

}  // namespace kestovarn::protocol
