#include "common/workers.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace kestovarn::common {
namespace {

// Marks a worker's context with its group, so a task running on it can place new work.
class Membership : public asio::execution_context::service {
public:
    using key_type = Membership;
    static inline asio::execution_context::id id;
    explicit Membership(asio::execution_context& ctx) : service(ctx) {}
    WorkerGroup* group = nullptr;

private:
    void shutdown() override {}
};

}  // namespace

WorkerGroup::WorkerGroup(std::size_t workers) {
    contexts_.reserve(workers);
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
        contexts_.push_back(std::make_unique<WorkerContext>());
        asio::use_service<Membership>(*contexts_.back()).group = this;
        // Made now, the reactor's descriptors (epoll, eventfd, timerfd) exist before the
        // process can run out of them; made lazily they would fail a connection at EMFILE.
        asio::steady_timer reactor_made(*contexts_.back());
    }
}

WorkerGroup::~WorkerGroup() {
    stop();
    // A task's frame on one worker may hold sockets and timers of another: first every
    // context drops its pending handlers (frames), only then are the services destroyed.
    for (auto& ctx : contexts_) ctx->shutdown();
    contexts_.clear();
}

asio::io_context& WorkerGroup::next() {
    return *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
}

void WorkerGroup::start() {
    for (auto& ctx : contexts_) {
        guards_.push_back(asio::make_work_guard(*ctx));
        threads_.emplace_back([&ctx = *ctx] { ctx.run(); });
    }
}

void WorkerGroup::stop() {
    guards_.clear();
    for (auto& ctx : contexts_) ctx->stop();
    threads_.clear();
}

asio::any_io_executor worker_executor(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* strand = ex.target<asio::strand<IoExecutor>>()) return strand->get_inner_executor();
    if (const auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
        return worker_executor(strand->get_inner_executor());
    return ex;
}

bool same_worker(const asio::any_io_executor& a, const asio::any_io_executor& b) {
    return &asio::query(a, asio::execution::context) == &asio::query(b, asio::execution::context);
}

asio::any_io_executor sibling_strand(const asio::any_io_executor& ex) {
    const auto inner = worker_executor(ex);
    if (const auto* plain = inner.target<asio::io_context::executor_type>()) return asio::make_strand(*plain);
    return asio::make_strand(inner);
}

asio::any_io_executor spread_strand(const asio::any_io_executor& ex) {
    auto& context = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
    if (asio::has_service<Membership>(context))
        return asio::make_strand(asio::use_service<Membership>(context).group->next().get_executor());
    return sibling_strand(ex);
}

HomeSlot HomeSlot::take(std::shared_ptr<const void> owner, std::atomic<std::uint32_t>& count, std::uint32_t limit) {
    HomeSlot slot;
    if (count.fetch_add(1, std::memory_order_relaxed) >= limit) {
        count.fetch_sub(1, std::memory_order_relaxed);
        return slot;
    }
    slot.owner_ = std::move(owner);
    slot.count_ = &count;
    return slot;
}

HomeSlot& HomeSlot::operator=(HomeSlot&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = std::move(other.owner_);
        count_ = std::exchange(other.count_, nullptr);
    }
    return *this;
}

void HomeSlot::reset() {
    if (count_) std::exchange(count_, nullptr)->fetch_sub(1, std::memory_order_relaxed);
    owner_.reset();
}

}  // namespace kestovarn::common
