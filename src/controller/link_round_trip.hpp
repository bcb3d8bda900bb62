#pragma once

#include <chrono>
#include <optional>

// The round trip of the serial link to the board, as the status requests
// measure it: from a request's write to the arrival of the report that
// answers it, for every request whose answer the driver can place. A
// wireless serial bridge or a busy computer may make it take seconds.
//
// Kept as TCP keeps the round trip for its retransmission timer: the first
// sample sets the mean, and half of it the spread; every later one moves the
// mean by an eighth and the spread by a quarter of its distance to the mean.
// The allowance, the mean and four times the spread, is what a wait that
// needs an answer from the board adds for the answer's way.
//
// Not thread-safe: StatusRequests keeps one under the controller's lock.
class LinkRoundTrip {
public:
    using Duration = std::chrono::steady_clock::duration;

    // A measured round trip.
    void Sample(Duration round_trip);
    // A new link: nothing is known of it.
    void Forget();

    // At least one sample was taken.
    bool Known() const { return mean_ms_.has_value(); }
    // The smoothed round trip and its spread; 0 while nothing is known.
    std::chrono::milliseconds Mean() const;
    std::chrono::milliseconds Spread() const;
    // The mean plus four times the spread; 0 while nothing is known.
    std::chrono::milliseconds Allowance() const;

private:
    std::optional<double> mean_ms_;
    double spread_ms_ = 0.0;
};
