#pragma once
// What the benchmarks that compare two figures share: a clock for the timed
// region and a reporter that prints the ratio of two medians.

#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace k7q::bench {

// CPU time of the calling thread: the machines we measure on are shared, and
// wall time would count the other jobs' turns on the cores too.
inline double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Console output as usual, plus the median time of each benchmark run with
// repetitions, so that the ratio of two medians can be printed: one slow or
// fast repetition does not move it.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians_[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // "<what>: <numerator> takes <ratio> x the time of <denominator> (medians)".
    void printRatio(const char* what, const std::string& numerator, const std::string& denominator) const {
        const auto n = medians_.find(numerator);
        const auto d = medians_.find(denominator);
        if (n == medians_.end() || d == medians_.end() || d->second <= 0) return;
        std::printf("%s: %s takes %.2f x the time of %s (medians)\n", what, numerator.c_str(), n->second / d->second,
                    denominator.c_str());
    }

private:
    std::map<std::string, double> medians_;
};

}  // namespace k7q::bench
