// The native plane of a daemon route as its runs show it to the node status. Each run
// makes its own ssh-native handle or quic-native runtime and shows it here while it runs;
// the status builds the plane's document under the view's lock without taking a
// reference, so the run is always the one that releases its plane (a shared ssh-native
// handle released after its listener has ended crashes in the SSH session teardown).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config/words.hpp"

namespace kestovarn::native {

struct SshNativeRouteHandle;
struct QuicNativeRuntime;

class NativePlaneView {
public:
    explicit NativePlaneView(config::TransportMode mode) : quic_(mode == config::TransportMode::QuicNative) {}

    // ssh-native: the handle's status document, null while no run shows one. quic-native:
    // the live pool's snapshot, else the document of a runtime without a pool carrying the
    // failure of the last run that ended in one.
    nlohmann::json document();

    void show(std::shared_ptr<SshNativeRouteHandle> handle);
    void show(std::shared_ptr<QuicNativeRuntime> runtime);
    // The run's plane is gone; a `failure` replaces the one recorded before.
    void withdraw(std::optional<std::string> failure);

private:
    std::mutex mutex_;  // held only while a document is built or the plane changes
    bool quic_ = false;
    std::shared_ptr<SshNativeRouteHandle> ssh_handle_;
    std::shared_ptr<QuicNativeRuntime> quic_runtime_;
    std::optional<std::string> last_error_;
};

// Withdraws the plane of a run however the run ends, cancellation included.
class ShownPlane {
public:
    explicit ShownPlane(std::shared_ptr<NativePlaneView> view) : view_(std::move(view)) {}
    ShownPlane(const ShownPlane&) = delete;
    ShownPlane& operator=(const ShownPlane&) = delete;
    ~ShownPlane() {
        if (view_) view_->withdraw(std::nullopt);
    }

private:
    std::shared_ptr<NativePlaneView> view_;
};

}  // namespace kestovarn::native
