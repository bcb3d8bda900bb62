#include "controller/link_round_trip.hpp"

#include <cmath>

namespace {

// TCP's gains: the mean follows a sample by an eighth, the spread by a
// quarter, and the allowance is the mean and four spreads.
constexpr double kMeanGain = 1.0 / 8.0;
constexpr double kSpreadGain = 1.0 / 4.0;
constexpr double kSpreadsAllowed = 4.0;

std::chrono::milliseconds WholeMs(double ms) {
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(ms)));
}

}  // namespace

void LinkRoundTrip::Sample(Duration round_trip) {
    const double ms = std::chrono::duration<double, std::milli>(round_trip).count();
    const double sample = ms > 0.0 ? ms : 0.0;
    if (!mean_ms_) {
        mean_ms_ = sample;
        spread_ms_ = sample / 2.0;
        return;
    }
    spread_ms_ += kSpreadGain * (std::abs(*mean_ms_ - sample) - spread_ms_);
    *mean_ms_ += kMeanGain * (sample - *mean_ms_);
}

void LinkRoundTrip::Forget() {
    mean_ms_.reset();
    spread_ms_ = 0.0;
}

std::chrono::milliseconds LinkRoundTrip::Mean() const { return WholeMs(mean_ms_.value_or(0.0)); }

std::chrono::milliseconds LinkRoundTrip::Spread() const { return WholeMs(mean_ms_ ? spread_ms_ : 0.0); }

std::chrono::milliseconds LinkRoundTrip::Allowance() const {
    if (!mean_ms_) return std::chrono::milliseconds{0};
    return WholeMs(*mean_ms_ + kSpreadsAllowed * spread_ms_);
}
