// The store files of the daemon's data directory: reading one at start (a missing file is
// an empty store, a damaged one is set aside under a dated name), and the guarded
// in-memory document every store keeps: one asynchronous mutex held from a change through
// the rewrite of the whole file, the rewrite running on the blocking pool.
#pragma once

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "common/async.hpp"

namespace kestovarn::daemon {

namespace asio = boost::asio;

// Other quarantines of one store within one second, after which the next one fails.
inline constexpr unsigned quarantine_name_tries = 1000;

// Renames a store file whose contents do not parse to "{name}.corrupt-{unix seconds}" in
// its directory ("state.json" standing in for a name that is not UTF-8), or, when that
// name is taken, to the same with "-1", "-2" ... appended: an earlier quarantined file is
// never replaced. Does nothing when the file cannot be examined (missing, for one). Throws
// "failed to quarantine corrupt store {path}" with the operating-system error when the
// rename fails.
void quarantine_corrupt_store(const std::filesystem::path& path);

// The whole file as text, or none when it does not exist. Any other failure (a directory,
// a device, FIFO or socket, more than config::store_file_limit bytes, no permission, bytes
// that are not UTF-8) throws "failed to read {path}" with the cause.
std::optional<std::string> read_store_text(const std::filesystem::path& path);

// Logs "quarantining corrupt daemon state store" for `error` and quarantines the file;
// throws when the rename fails.
void quarantine_after_parse_failure(const std::filesystem::path& path, const std::exception& error);

// Loads one of the daemon state, session and peer stores: `empty()` when the file is
// missing, `parse(text)` when it reads, and `empty()` after quarantine when it does not
// parse. A read failure or a refused quarantine throws.
template <class Parse, class Empty>
auto load_store_file(const std::filesystem::path& path, Parse parse, Empty empty) -> decltype(empty()) {
    auto text = read_store_text(path);
    if (!text) return empty();
    try {
        return parse(*text);
    } catch (const std::exception& e) {
        quarantine_after_parse_failure(path, e);
    }
    return empty();
}

// One store's document behind its mutex, with the path it is saved to and the pool the
// saves run on. Readers get copies; nobody keeps a reference across the lock.
template <class Document>
class StoreFile {
public:
    // Writes the whole document to the path (synchronous; throws the save error).
    using Save = void (*)(const std::filesystem::path&, const Document&);

    StoreFile(std::filesystem::path path, Document document, Save save, asio::any_io_executor blocking)
        : path_(std::move(path)),
          mutex_(std::make_unique<common::AsyncMutex>()),
          document_(std::move(document)),
          save_(save),
          blocking_(std::move(blocking)) {}

    const std::filesystem::path& path() const { return path_; }

    // Runs `read` on the document under the lock; it must return copies, not references.
    template <class F>
    auto read(F read) -> asio::awaitable<std::invoke_result_t<F&, const Document&>> {
        auto guard = co_await mutex_->lock();
        co_return read(std::as_const(document_));
    }

    // Runs `change` on the document and saves it, all under the lock; the save runs on the
    // blocking pool. A failed save is thrown; the change stays in memory and reaches the
    // file with the next successful save.
    template <class F>
    auto change(F change) -> asio::awaitable<std::invoke_result_t<F&, Document&>> {
        using Result = std::invoke_result_t<F&, Document&>;
        auto guard = co_await mutex_->lock();
        if constexpr (std::is_void_v<Result>) {
            change(document_);
            co_await save_now();
        } else {
            Result result = change(document_);
            co_await save_now();
            co_return result;
        }
    }

private:
    asio::awaitable<void> save_now() {
        co_await common::run_blocking(blocking_, [this] { save_(path_, document_); });
    }

    std::filesystem::path path_;
    std::unique_ptr<common::AsyncMutex> mutex_;  // held, so the store can move before it is shared
    Document document_;
    Save save_;
    asio::any_io_executor blocking_;
};

}  // namespace kestovarn::daemon
