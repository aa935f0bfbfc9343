// ThreadPool's hand-off cost beside a bare mutex-and-condition-variable
// hand-off measured the same way: the floor any queue of closures pays.
#pragma once

namespace bench {

struct HandOffFigures {
    // Median microseconds from enqueue to the closure starting on a worker
    // that was waiting for work.
    double poolLatency = 0;
    double bareLatency = 0;
    // Microseconds per hop of a token bounced between two single-worker
    // pools (each hop enqueued by the other pool's worker); median of rounds.
    double poolHop = 0;
    double bareHop = 0;
    // Microseconds per closure when one thread queues a burst of empty
    // closures and the worker drains them: the cost of a hand-off when the
    // worker is mostly awake; median of rounds.
    double poolBurst = 0;
    double bareBurst = 0;
};

HandOffFigures measureHandOff(int iterations);

}  // namespace bench
