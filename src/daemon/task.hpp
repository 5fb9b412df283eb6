// A spawned daemon task that can be aborted without waiting for it: its cancellation
// signal, its completion flag, and the strand it runs on. The daemon's task list, the
// profile-instance table and the listeners' connections hold these.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace kestovarn::daemon {

class TaskHandle {
public:
    TaskHandle() = default;

    // Runs `task` on a new strand of `ex`. `on_error` sees the error the task ended
    // with (not its cancellation).
    template <class OnError>
    static TaskHandle spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<void> task,
                            OnError on_error) {
        TaskHandle handle;
        handle.state_ = std::make_shared<State>(boost::asio::make_strand(ex));
        auto state = handle.state_;
        boost::asio::co_spawn(state->strand, std::move(task),
                              boost::asio::bind_cancellation_slot(
                                  state->signal.slot(), [state, on_error = std::move(on_error)](std::exception_ptr e) {
                                      state->finished.store(true);
                                      if (e && !state->aborted.load()) on_error(e);
                                  }));
        return handle;
    }

    bool valid() const { return state_ != nullptr; }
    bool finished() const { return state_ && state_->finished.load(); }
    // Requests cancellation: a running task stops at its next suspension point.
    void abort() const {
        if (!state_) return;
        state_->aborted.store(true);
        auto state = state_;
        boost::asio::post(state->strand, [state] { state->signal.emit(boost::asio::cancellation_type::all); });
    }

private:
    struct State {
        explicit State(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
        boost::asio::strand<boost::asio::any_io_executor> strand;
        boost::asio::cancellation_signal signal;
        std::atomic<bool> finished{false};
        std::atomic<bool> aborted{false};
    };
    std::shared_ptr<State> state_;
};

}  // namespace kestovarn::daemon
