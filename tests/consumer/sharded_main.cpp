// vorn::ShardedIndex from the installed package's mpi component: one rank
// (the program started on its own), 200 vectors, the nearest five of one.
#include <mpi.h>
#include <vorn/sharded.h>

#include <cstdint>
#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    // Declared outside the block so that it outlives the index, which is destroyed at the closing
    // brace, before MPI_Finalize.
    int status = 0;
    {
        vorn::Params params = vorn::Params::fromString(
            "r=1\nw=4\nk=3\nl=4\nsize=512\ndimension=4\noffset=2\nmax_steps=100\n");
        vorn::ShardedIndex index(MPI_COMM_WORLD, params);
        std::vector<std::uint64_t> ids;
        std::vector<float> rows;
        for (std::uint64_t id = 0; id < 200; ++id) {
            // The ids fill a grid 20 wide and 10 high: id 83 gives x = 3, y = 4 and the row {3, 4,
            // 7, -1}.
            const float x = static_cast<float>(id % 20);
            const float y = static_cast<float>(id / 20);
            ids.push_back(id);
            rows.insert(rows.end(), {x, y, x + y, x - y});
        }
        const std::size_t stored = index.addBatch(ids.size(), ids.data(), rows.data(), 1);
        // The exact nearest row is id 83, at squared distance 0.04 + 0.01 + 0.09 + 0.01 = 0.15.
        const std::vector<float> query = {3.2F, 4.1F, 7.3F, -0.9F};
        const vorn::ShardedResults answers = index.searchBatch(1, query.data(), 5, {.probes = 4}, 1);
        std::printf("%zu vectors on %d ranks, nearest %llu\n", stored, index.ranks(),
                    static_cast<unsigned long long>(answers.results.ids.at(0)));
        // Only the stored count sets the exit status; the printed id is not compared.
        if (stored != 200) status = 1;
    }
    MPI_Finalize();
    return status;
}
