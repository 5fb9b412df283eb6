#include "common/channel.hpp"

#include <algorithm>

namespace kestovarn::common::detail {

QueueWaitService::QueueWaitService(boost::asio::execution_context& context)
    : service(context), alive_(std::make_shared<int>(0)) {}

std::weak_ptr<const void> QueueWaitService::track(std::weak_ptr<ParkedWaits> queue) {
    std::lock_guard lock(mutex_);
    if (!alive_) return {};
    const auto* key = queue.lock().get();
    if (!key) return alive_;
    // Queues that are gone are dropped now and then, not one by one.
    if (queues_.size() >= prune_at_) {
        std::erase_if(queues_, [](const auto& entry) { return entry.second.expired(); });
        prune_at_ = std::max<std::size_t>(64, 2 * queues_.size());
    }
    queues_.insert_or_assign(key, std::move(queue));
    return alive_;
}

void QueueWaitService::shutdown() {
    std::vector<std::shared_ptr<ParkedWaits>> queues;
    {
        std::lock_guard lock(mutex_);
        alive_.reset();
        for (auto& [key, weak] : queues_)
            if (auto queue = weak.lock()) queues.push_back(std::move(queue));
        queues_.clear();
    }
    for (auto& queue : queues) {
        std::vector<WakeHandler> waits;
        queue->take_waits_of(context(), waits);
        // Destroying a wait destroys its coroutine's frames, which may park nothing
        // (they never resume) but may end other queues or post to this context.
        waits.clear();
    }
}

}  // namespace kestovarn::common::detail
