// Build an index, add vectors, search it; the README's C++ example.
#include <vorn/index.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main() {
    vorn::Params params = vorn::Params::fromString(
        "r=1\nw=4\nk=3\nl=4\nsize=512\ndimension=4\noffset=2\nmax_steps=100\n");
    vorn::Index index(params);

    // 200 vectors on a grid, stored under the ids 0 to 199.
    for (std::uint64_t id = 0; id < 200; ++id) {
        const float x = static_cast<float>(id % 20);
        const float y = static_cast<float>(id / 20);
        const std::vector<float> v = {x, y, x + y, x - y};
        if (!index.add(id, v)) std::printf("no slot for %llu\n", static_cast<unsigned long long>(id));
    }

    // The five stored vectors nearest one query, nearest first.
    const std::vector<float> query = {3.2F, 4.1F, 7.3F, -0.9F};
    for (const vorn::Neighbor& n : index.search(query, 5, {.probes = 4})) {
        std::printf("%llu %.2f\n", static_cast<unsigned long long>(n.id), static_cast<double>(n.distance));
    }

    // Bad input is a vorn::Error whose message says what was wrong.
    try {
        static_cast<void>(index.search(std::vector<float>{1.0F}, 5));
        return 1;
    } catch (const vorn::Error& e) {
        std::printf("error: %s\n", e.what());
    }
    std::printf("%zu vectors, library %s\n", index.size(), vorn::version());
    return 0;
}
