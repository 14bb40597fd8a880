// progress.cpp: the progress bar of vorn_eval's long steps.
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace {

// Renders a one-line bar as text and redraws it in place on standard error. Progress keeps the
// label, total and start time; update passes them with the current count to renderProgress and
// prints the result after a carriage return. Once finish has run, which the destructor also sees
// to, nothing more is drawn.
constexpr int kBarWidth = 30;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::string renderProgress(const std::string& label, uint64_t done, uint64_t total,
                           double elapsed_seconds) {
    // Clamping keeps filled within kBarWidth; 250 of 1000 gives 7.5, cut to 7 cells, and 25%.
    const uint64_t shown = std::min(done, total);
    const double fraction =
        total == 0 ? 1.0 : static_cast<double>(shown) / static_cast<double>(total);
    const int filled = static_cast<int>(fraction * kBarWidth);
    std::string bar(static_cast<size_t>(kBarWidth), ' ');
    for (int i = 0; i < filled; ++i) bar[static_cast<size_t>(i)] = '=';
    // A full bar has no cell left for the tip.
    if (filled < kBarWidth) bar[static_cast<size_t>(filled)] = '>';
    char tail[96];
    std::snprintf(tail, sizeof tail, "] %3d%%  %llu/%llu  %.1fs", static_cast<int>(fraction * 100.0),
                  static_cast<unsigned long long>(shown), static_cast<unsigned long long>(total),
                  elapsed_seconds);
    return label + " [" + bar + tail;
}

// last_draw_ starts a second in the past so that the first update draws at once; start_ must stay
// declared before it.
Progress::Progress(std::string label, uint64_t total)
    : label_(std::move(label)),
      total_(total),
      enabled_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - std::chrono::seconds(1)) {}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t done) {
    if (!enabled_ || finished_) return;
    const auto now = std::chrono::steady_clock::now();
    if (done < total_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    // The trailing blanks wipe what a longer earlier line left behind.
    std::fprintf(stderr, "\r%s   ", renderProgress(label_, done, total_, secondsSince(start_)).c_str());
    std::fflush(stderr);
}

void Progress::finish() {
    if (!enabled_ || finished_) return;
    finished_ = true;
    std::fprintf(stderr, "\r%s   \n", renderProgress(label_, total_, total_, secondsSince(start_)).c_str());
    std::fflush(stderr);
}
