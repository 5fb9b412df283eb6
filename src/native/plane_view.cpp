#include "native/plane_view.hpp"

#include "native/ssh_handle.hpp"
#include "native/quic_runtime.hpp"
#include "native/quic_status.hpp"
#include "native/ssh_status.hpp"

namespace kestovarn::native {

nlohmann::json NativePlaneView::document() {
    std::lock_guard lock(mutex_);
    if (ssh_handle_) return ssh_native_status_json(*ssh_handle_);
    if (quic_runtime_) return quic_native_status_snapshot(*quic_runtime_);
    if (quic_) return quic_native_runtime_status(last_error_);
    return nullptr;
}

void NativePlaneView::show(std::shared_ptr<SshNativeRouteHandle> handle) {
    std::lock_guard lock(mutex_);
    ssh_handle_ = std::move(handle);
}

void NativePlaneView::show(std::shared_ptr<QuicNativeRuntime> runtime) {
    std::lock_guard lock(mutex_);
    quic_runtime_ = std::move(runtime);
}

void NativePlaneView::withdraw(std::optional<std::string> failure) {
    std::shared_ptr<SshNativeRouteHandle> handle;
    std::shared_ptr<QuicNativeRuntime> runtime;
    {
        std::lock_guard lock(mutex_);
        handle = std::move(ssh_handle_);
        runtime = std::move(quic_runtime_);
        if (failure) last_error_ = std::move(failure);
    }
    // Released outside the lock, by the run that is ending (it holds its own reference too).
}

}  // namespace kestovarn::native
