// vexa_mapper_bench: what one planning pass of the graph mapper costs as a
// device manager grows: 8, 64 and 256 devices with as many graphs, two
// graphs per device allowed. Every round moves one graph's demand and tasks
// far enough that the pass plans anew (a pass without a change costs
// nothing); only mapGraph is timed. Printed per size: the median and 90th
// percentile per pass, the ratio to the 8-device median and the cost per
// device. The planner is quadratic in the items, so the per-device cost is
// expected to grow with the size.
//
// Then the demand feed that comes before every pass: the device scheduler
// hands each graph it holds its sample (one updateGraph each), with 100,
// 1,000 and 10,000 graphs held on 4 devices. Its cost per graph should stay
// flat; a step log that is off must cost nothing there.
//
// Last the planner's share of one graph load + unload beside 100, 1,000 and
// 10,000 idle graphs held on one device, fed as the device scheduler feeds
// them (a graph the planner settled is not fed again until its demand
// moves): add, a pass, remove, a pass, each pass taking the pending-state
// changes. Beside the same with 100 held (goal: 10,000 within 1.5x).
#include <cstdio>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "benchmarks/BenchTiming.h"
#include "service/src/GraphMapper.h"

namespace bench {
namespace {

struct Figure {
    unsigned devices = 0;
    Summary perPass;  // microseconds
};

// Demands spread over whole and fractional shares, so that every stage of
// the planner (whole devices, pairs, leftovers, spare devices) has work.
float startDemand(unsigned i) {
    return 0.2f + static_cast<float>(i % 7) * 0.3f;
}

Figure measure(unsigned n, double budgetSeconds) {
    vexa::GraphMapper mapper;
    mapper.setMaxGraphNumPerDevice(2);
    for (unsigned i = 1; i <= n; ++i) {
        mapper.addDevice(i, 4096, "dev" + std::to_string(i));
    }
    for (unsigned i = 1; i <= n; ++i) {
        mapper.addGraph(i, 100, 1, "graph" + std::to_string(i));
        mapper.updateGraph(i, startDemand(i), 100, 1);
    }
    mapper.mapGraph();

    std::vector<double> samples;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budgetSeconds));
    for (unsigned round = 0; samples.size() < 20 || (Clock::now() < end && samples.size() < 5000); ++round) {
        // One graph swings between low and high demand and between 1 and 20
        // waiting tasks: a change the planner must answer with a new plan.
        const unsigned graph = 1 + round % n;
        const bool high = (round / n) % 2 == 0;
        mapper.updateGraph(graph, high ? 4.0f : 0.2f, 100, high ? 20 : 1);
        const Clock::time_point start = Clock::now();
        const bool mapped = mapper.mapGraph();
        const Clock::time_point stop = Clock::now();
        if (!mapped) {
            std::fprintf(stderr, "mapGraph failed with %u devices\n", n);
            break;
        }
        samples.push_back(microsBetween(start, stop));
    }
    Figure figure;
    figure.devices = n;
    figure.perPass = summarize(samples);
    return figure;
}

struct FeedFigure {
    unsigned graphs = 0;
    Summary perPass;  // microseconds
};

FeedFigure measureFeed(unsigned graphs, double budgetSeconds) {
    vexa::GraphMapper mapper;
    mapper.setMaxGraphNumPerDevice(2);
    for (unsigned i = 1; i <= 4; ++i) {
        mapper.addDevice(i, 1U << 20, "dev" + std::to_string(i));
    }
    for (unsigned i = 1; i <= graphs; ++i) {
        mapper.addGraph(i, 1, 0, "graph" + std::to_string(i));
    }
    std::vector<double> samples;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budgetSeconds));
    while (samples.size() < 5 || (Clock::now() < end && samples.size() < 1000)) {
        const Clock::time_point start = Clock::now();
        for (unsigned i = 1; i <= graphs; ++i) {
            mapper.updateGraph(i, 0.0f, 1, 0);
        }
        samples.push_back(microsBetween(start, Clock::now()));
    }
    FeedFigure figure;
    figure.graphs = graphs;
    figure.perPass = summarize(samples);
    return figure;
}

struct CycleFigure {
    unsigned held = 0;
    Summary perCycle;  // microseconds
};

// One pass as the device scheduler makes it: feed the graphs not settled,
// map, take the pending-state changes.
void pass(vexa::GraphMapper& mapper, std::set<vexa::GraphMapper::GraphKey>& fed, vexa::GraphMapper::GraphKey extra) {
    for (auto key = fed.begin(); key != fed.end();) {
        bool settled = false;
        mapper.updateGraph(*key, 0.0f, 1, 0, &settled);
        key = settled ? fed.erase(key) : std::next(key);
    }
    if (extra != 0) {
        mapper.updateGraph(extra, 1.0f, 1, 1);
    }
    mapper.mapGraph();
    mapper.takePendingStateChanges();
}

CycleFigure measureCycle(unsigned held, double budgetSeconds) {
    vexa::GraphMapper mapper;
    mapper.addDevice(1, 1U << 20, "dev1");
    std::set<vexa::GraphMapper::GraphKey> fed;
    for (unsigned i = 1; i <= held; ++i) {
        mapper.addGraph(i, 1, 0, "held" + std::to_string(i));
        fed.insert(i);
    }
    // Idle passes until every held graph is settled.
    for (int round = 0; round < 200; ++round) {
        pass(mapper, fed, 0);
    }
    const vexa::GraphMapper::GraphKey cycled = held + 1;
    std::vector<double> samples;
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(budgetSeconds));
    while (samples.size() < 20 || (Clock::now() < end && samples.size() < 2000)) {
        const Clock::time_point start = Clock::now();
        mapper.addGraph(cycled, 1, 1, "cycled");
        pass(mapper, fed, 0);
        pass(mapper, fed, cycled);
        mapper.removeGraph(cycled);
        pass(mapper, fed, 0);
        samples.push_back(microsBetween(start, Clock::now()));
    }
    CycleFigure figure;
    figure.held = held;
    figure.perCycle = summarize(samples);
    return figure;
}

}  // namespace
}  // namespace bench

int main() {
    const unsigned sizes[] = {8, 64, 256};
    std::vector<bench::Figure> figures;
    for (unsigned n : sizes) {
        figures.push_back(bench::measure(n, 0.5));
    }
    const double base = figures.front().perPass.median;
    std::printf("graph mapper: one planning pass, as many graphs as devices, 2 graphs per device\n");
    std::printf("%8s %8s %14s %14s %12s %16s\n", "devices", "graphs", "median us", "p90 us", "x 8-dev",
                "us per device");
    for (const bench::Figure& f : figures) {
        std::printf("%8u %8u %14.2f %14.2f %12.2f %16.3f\n", f.devices, f.devices, f.perPass.median, f.perPass.p90,
                    base > 0 ? f.perPass.median / base : 0.0, f.perPass.median / f.devices);
    }

    std::printf("\ngraph mapper: demand feed of one pass (every graph held), 4 devices\n");
    std::printf("%8s %14s %14s %16s\n", "graphs", "median us", "p90 us", "us per graph");
    for (unsigned graphs : {100u, 1000u, 10000u}) {
        const bench::FeedFigure f = bench::measureFeed(graphs, 0.5);
        std::printf("%8u %14.2f %14.2f %16.3f\n", f.graphs, f.perPass.median, f.perPass.p90,
                    f.perPass.median / f.graphs);
    }

    std::printf("\ngraph mapper: one graph load + unload (3 passes) beside idle graphs held, 1 device\n");
    std::printf("%8s %14s %14s %12s\n", "held", "median us", "p90 us", "x 100 held");
    double cycleBase = 0;
    for (unsigned held : {100u, 1000u, 10000u}) {
        const bench::CycleFigure f = bench::measureCycle(held, 0.5);
        if (cycleBase == 0) {
            cycleBase = f.perCycle.median;
        }
        std::printf("%8u %14.2f %14.2f %12.2f\n", f.held, f.perCycle.median, f.perCycle.p90,
                    cycleBase > 0 ? f.perCycle.median / cycleBase : 0.0);
    }
    return 0;
}
