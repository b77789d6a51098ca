#pragma once
// Time seam: real sleeps on the workstation, virtual time in tests so that a
// two-second pause costs nothing.

#include <cstdint>

namespace k7q {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::int64_t nowMs() const = 0;
    virtual void sleepMs(int ms) = 0;
};

class SteadyClock final : public Clock {
public:
    std::int64_t nowMs() const override;
    void sleepMs(int ms) override;
};

class VirtualClock final : public Clock {
public:
    std::int64_t nowMs() const override { return now_; }
    void sleepMs(int ms) override {
        if (ms > 0) now_ += ms;
    }

private:
    std::int64_t now_ = 0;
};

}  // namespace k7q
