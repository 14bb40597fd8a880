// progress.h: a one-line progress bar on standard error for the long steps
// of vorn_eval (loading, ground truth, building, querying). It draws only
// when standard error is a terminal, so logs and pipes stay clean.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// The bar's text for done of total after elapsed seconds, without the
// carriage return: "label [=====>    ]  42%  420/1000  1.3s".
[[nodiscard]] std::string renderProgress(const std::string& label, uint64_t done, uint64_t total,
                                         double elapsed_seconds);

class Progress {
public:
    // A bar for total units of work; drawn only when stderr is a terminal.
    Progress(std::string label, uint64_t total);
    // Completes the line if it was drawn.
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Redraws at most ten times a second, and always for the last unit.
    void update(uint64_t done);
    // Draws the full bar and ends the line; later updates draw nothing.
    void finish();
    // Whether the bar is drawn at all.
    [[nodiscard]] bool shown() const { return enabled_; }

private:
    std::string label_;
    uint64_t total_;
    bool enabled_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
};
