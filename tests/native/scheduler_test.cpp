// The session scheduler: when the pool grows, which session a CONNECT takes, and the
// figures that steer it (score, failure penalty, first-byte histogram, pool size).
#include <gtest/gtest.h>

#include <limits>

#include "native/ssh_handle.hpp"
#include "native/ssh_status.hpp"

namespace kestovarn::native {
namespace {

constexpr auto u64_max = std::numeric_limits<std::uint64_t>::max();

struct ActionCase {
    std::size_t sessions, pending;
    std::uint64_t min_active, limit;
    PoolAction expected;
};

TEST(PoolAction, GrowsLazilyAndOnlyWithinTheLimit) {
    const ActionCase cases[] = {
        {0, 0, 0, 2, PoolAction::Grow},            // empty pool connects session 1
        {0, 1, 0, 2, PoolAction::Join},            // a connect is already under way
        {1, 0, 1, 2, PoolAction::PickSuppressed},  // warm primary keeps a second flow
        {1, 0, 0, 2, PoolAction::Pick},
        {1, 0, 2, 2, PoolAction::Grow},            // pressure reached: session 2
        {1, 1, 2, 2, PoolAction::Pick},            // the second session is connecting already
        {2, 0, 5, 2, PoolAction::Pick},            // limit reached
        {2, 0, 1, 2, PoolAction::Pick},
        {1, 0, 1, 1, PoolAction::Pick},            // no room: nothing suppressed
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_pool_action(c.sessions, c.pending, c.min_active, c.limit), c.expected)
            << c.sessions << " sessions, " << c.pending << " pending, min " << c.min_active;
}

TEST(SessionScore, BusierSessionLosesAndTiesGoToTheEarlier) {
    SessionFigures busy, light;
    busy.active_channels = 3;
    light.active_channels = 1;
    EXPECT_EQ(ssh_native_session_score(busy, 0), 30000u);
    EXPECT_EQ(ssh_native_session_score(light, 0), 10000u);
    EXPECT_EQ(pick_session({busy, light}, 0), 1u);
    EXPECT_EQ(pick_session({light, light}, 0), 0u);
}

TEST(SessionScore, RecentFailurePenaltyFadesAfterThirtySeconds) {
    SessionFigures f;
    f.open_failures = 1;
    f.last_failure_mark = 1000 + 1;  // failed at 1000 ms
    EXPECT_EQ(score_components(f, 11000).recent_failure_penalty, 30000u);
    EXPECT_EQ(ssh_native_session_score(f, 11000), 31000u);
    EXPECT_EQ(ssh_native_session_score(f, 31000), 1000u);
    EXPECT_EQ(failure_age_ms(f.last_failure_mark, 31000), 30000u);
    EXPECT_EQ(failure_age_ms(f.last_failure_mark, 500), 0u);  // clock before the mark
    EXPECT_EQ(failure_age_ms(0, 500), std::nullopt);
}

TEST(SessionScore, CapsLatenciesCountsMebibytesAndSaturates) {
    SessionFigures f;
    f.last_open_latency_ms = 9000;
    f.last_first_byte_ms = 7000;
    EXPECT_EQ(ssh_native_session_score(f, 0), 5000u);  // first byte counts only with samples
    f.first_byte_samples = 1;
    f.bytes_client_to_remote = 3u << 20;
    f.bytes_remote_to_client = 1u << 20;
    EXPECT_EQ(ssh_native_session_score(f, 0), 10000u + 4u);
    f.active_channels = u64_max;
    EXPECT_EQ(ssh_native_session_score(f, 0), u64_max);
}

TEST(FirstByte, BucketsAreInclusiveUpperBounds) {
    EXPECT_EQ(first_byte_bucket(0), 0u);
    EXPECT_EQ(first_byte_bucket(10), 0u);
    EXPECT_EQ(first_byte_bucket(12), 1u);
    EXPECT_EQ(first_byte_bucket(5000), 7u);
    EXPECT_EQ(first_byte_bucket(5001), 8u);
}

TEST(FirstByte, PercentilesWalkTheBoundedBuckets) {
    FirstByteStats stats;
    for (auto ms : {8u, 30u, 7000u}) stats.record(ms);
    std::array<std::uint64_t, first_byte_bucket_count> buckets{};
    for (std::size_t i = 0; i < buckets.size(); ++i) buckets[i] = stats.buckets[i].load();
    EXPECT_EQ(first_byte_percentile(buckets, 3, 50), 50u);
    EXPECT_EQ(first_byte_percentile(buckets, 3, 95), u64_max);
    EXPECT_EQ(first_byte_percentile(buckets, 0, 50), std::nullopt);
    EXPECT_EQ(stats.max_ms.load(), 7000u);
    EXPECT_EQ(stats.sum_ms.load(), 7038u);
}

TEST(PoolSize, DefaultsFollowTheRouteShape) {
    records::ProxyArgs args;
    EXPECT_EQ(ssh_session_pool_size_for(args), 2u);
    args.tcp_target = config::TcpTarget{"127.0.0.1", 80};
    EXPECT_EQ(ssh_session_pool_size_for(args), 1u);
    args.ssh_session_pool_size = 0;
    EXPECT_EQ(ssh_session_pool_size_for(args), 1u);
    args.ssh_session_pool_size = 5;
    EXPECT_EQ(new_route_handle(args)->pool_size, 5u);
}

TEST(ChannelError, ZeroTimeoutNamesOneSecond) {
    records::ProxyArgs args;
    args.connect_timeout_secs = 0;
    auto handle = new_route_handle(args);
    EXPECT_EQ(ssh_native_channel_error(*handle, "example.com", 443),
              "ssh-native direct-tcpip to example.com:443 timed out after 1s");
}

}  // namespace
}  // namespace kestovarn::native
