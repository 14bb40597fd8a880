// Tests of vorn_eval's metrics: the angular benchmark's data, --metric in
// the ground truth, the peers and the vorn rows, and the neighbours an
// ann-benchmarks HDF5 file lists taken as the ground truth.
#include <cmath>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#ifdef VORN_EVAL_WITH_HDF5
#include <hdf5.h>
#endif

#include <gtest/gtest.h>

#include "angular.h"
#include "datasets.h"
#include "groundtruth.h"
#include "program_runner.h"
#include "vector_files.h"

namespace {

const std::string kVornEval = VORN_EVAL_BIN;
const std::string kVornAngular = VORN_ANGULAR_BIN;

double norm(const float* row, int32_t dimension) {
    return std::sqrt(-negatedInnerProduct(row, row, dimension));
}

// The same spec gives the same vectors; the rows are unit vectors (or of
// varied norms with norm_spread), the queries none of the base vectors,
// and the vectors cluster: a query's nearest base vector is far nearer
// than a random one.
TEST(AngularMixtureTest, ReproducibleUnitVectorsInClustersWithQueriesApart) {
    AngularSpec spec;
    spec.dimension = 24;
    spec.count = 2000;
    spec.clusters = 20;
    const Dataset base = angularMixture(spec, false);
    EXPECT_EQ(angularMixture(spec, false).values, base.values);
    ASSERT_EQ(base.count(), 2000U);
    for (size_t i = 0; i < base.count(); ++i) ASSERT_NEAR(norm(base.row(i), 24), 1.0, 1e-6) << "row " << i;
    AngularSpec query_spec = spec;
    query_spec.count = 50;
    const Dataset queries = angularMixture(query_spec, true);
    ASSERT_EQ(queries.count(), 50U);
    const std::vector<int32_t> nearest = computeGroundTruth(base, queries, 1, 2, Metric::kIp);
    double nearest_cosine = 0.0;
    double random_cosine = 0.0;
    for (size_t q = 0; q < queries.count(); ++q) {
        for (size_t i = 0; i < base.count(); ++i) {
            ASSERT_NE(std::vector<float>(queries.row(q), queries.row(q) + 24),
                      std::vector<float>(base.row(i), base.row(i) + 24));
        }
        nearest_cosine += -negatedInnerProduct(queries.row(q), base.row(static_cast<size_t>(nearest[q])), 24);
        random_cosine += -negatedInnerProduct(queries.row(q), base.row(q * 37), 24);
    }
    EXPECT_GT(nearest_cosine / 50.0, 0.8);
    EXPECT_LT(random_cosine / 50.0, 0.4);
    spec.seed = 2;
    EXPECT_NE(angularMixture(spec, false).values, base.values);
    spec.norm_spread = 0.5;
    const Dataset scaled = angularMixture(spec, false);
    double low = 1.0;
    double high = 1.0;
    for (size_t i = 0; i < scaled.count(); ++i) {
        low = std::min(low, norm(scaled.row(i), 24));
        high = std::max(high, norm(scaled.row(i), 24));
    }
    EXPECT_LT(low, 0.6);
    EXPECT_GT(high, 1.6);
}

class MetricProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        writeFile(path("vorn.conf"),
                  "r=1\nw=40\nk=3\nl=2\nsize=64\noffset=1\nmax_steps=20\np=1\nlsh_type=e\noptimize_kickout=on\n");
    }
    // The recall of every row of method in out.
    static std::vector<std::string> recalls(const std::string& out, const std::string& method) {
        std::vector<std::string> found;
        const std::regex row("\n" + method + " +[0-9]+ .* ([0-9]\\.[0-9]{4}) +[0-9]+ +[^\n]*");
        for (std::sregex_iterator it(out.begin(), out.end(), row), end; it != end; ++it) found.push_back((*it)[1]);
        return found;
    }
};

// vorn_angular writes the same bytes on every run, to files whose
// contents read back as the mixture.
TEST_F(MetricProgramTest, AngularDataIsTheSameOnEveryRun) {
    const std::string command = "'" + kVornAngular + "' --dimension 16 --count 300 --queries 7 --clusters 5";
    ASSERT_EQ(runIn(command + " --base-out a.fvecs --queries-out q.fvecs").status, 0);
    ASSERT_EQ(runIn(command + " --base-out b.fvecs --queries-out r.fvecs").status, 0);
    EXPECT_EQ(slurp(path("a.fvecs")), slurp(path("b.fvecs")));
    EXPECT_EQ(slurp(path("q.fvecs")), slurp(path("r.fvecs")));
    Dataset read;
    ASSERT_EQ(loadVectors(path("a.fvecs").string(), LoadOptions{}, &read), "");
    AngularSpec spec;
    spec.dimension = 16;
    spec.count = 300;
    spec.clusters = 5;
    EXPECT_EQ(read.values, angularMixture(spec, false).values);
    const RunResult same = runIn(command + " --base-out a.fvecs --queries-out a.fvecs");
    EXPECT_NE(same.status, 0);
    EXPECT_EQ(same.err, "--base-out and --queries-out name the same file a.fvecs.\n");
}

// Every metric's ground truth, and the rows that rank every vector, agree:
// recall 1 for the cells family scanning every cell, for a classic LSH
// whose one bucket holds everything and for FAISS's flat index, under l2,
// ip (of vectors of varied norms) and cosine.
TEST_F(MetricProgramTest, RowsThatRankEverythingScoreRecallOneInEveryMetric) {
    ASSERT_EQ(runIn("'" + kVornAngular +
                    "' --dimension 8 --count 400 --queries 20 --clusters 6 --norm-spread 0.4 "
                    "--base-out base.fvecs --queries-out queries.fvecs")
                  .status,
              0);
    for (const char* metric : {"l2", "ip", "cosine"}) {
        SCOPED_TRACE(metric);
        const RunResult result = runIn("'" + kVornEval + "' --base base.fvecs --queries queries.fvecs --metric " +
                                       metric + " --no-vorn --cells 4 --sweep nprobe=4 --peer faiss-flat --k 5 "
                                       "--peer classic-lsh:key=full,l=1,w=1e30");
        ASSERT_EQ(result.status, 0) << result.err;
        // The header names any metric but the default one.
        EXPECT_EQ(result.out.find(std::string("; metric ") + metric + ";") != std::string::npos,
                  std::string(metric) != "l2")
            << result.out;
#ifdef VORN_EVAL_WITH_FAISS
        EXPECT_EQ(recalls(result.out, "faiss-flat"), std::vector<std::string>{"1.0000"}) << result.out;
#endif
        EXPECT_EQ(recalls(result.out, "classic-lsh"), std::vector<std::string>{"1.0000"}) << result.out;
        EXPECT_EQ(recalls(result.out, "vorn-cells"), std::vector<std::string>{"1.0000"}) << result.out;
    }
    const RunResult bad = runIn("'" + kVornEval + "' --base base.fvecs --queries queries.fvecs --metric angular");
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("option --metric needs l2, ip or cosine, not 'angular'."), std::string::npos) << bad.err;
    writeFile(path("zero.fvecs"), fvecs({{1, 2, 3, 4, 5, 6, 7, 8}, {0, 0, 0, 0, 0, 0, 0, 0}}));
    const RunResult zero = runIn("'" + kVornEval + "' --base zero.fvecs --queries queries.fvecs --metric cosine --k 1");
    EXPECT_NE(zero.status, 0);
    EXPECT_EQ(zero.err, "zero.fvecs: vector 1 is all zeros, which has no direction to compare by cosine.\n");
}

// Under sign hashing the classic LSH stands on the index's own hyperplanes,
// a row per probes value: probing all 2^k keys of every table lists every
// vector, so recall is 1; one probe lists fewer.
TEST_F(MetricProgramTest, ClassicSignRowsProbeTheIndexsKeys) {
    ASSERT_EQ(runIn("'" + kVornAngular +
                    "' --dimension 8 --count 400 --queries 20 --clusters 6 --base-out base.fvecs --queries-out q.fvecs")
                  .status,
              0);
    writeFile(path("sign.conf"), "family=lsh\nk=2\nl=2\nsize=2048\noffset=8\nmax_steps=50\n");
    const RunResult result = runIn("'" + kVornEval + "' --config sign.conf --set lsh_type=s --base base.fvecs "
                                   "--queries q.fvecs --metric cosine --k 5 --sweep probes=1,4 --peer classic-lsh");
    ASSERT_EQ(result.status, 0) << result.err;
    const std::vector<std::string> classic = recalls(result.out, "classic-sign");
    ASSERT_EQ(classic.size(), 2U) << result.out;
    EXPECT_EQ(classic[1], "1.0000");
    EXPECT_LT(std::stod(classic[0]), 1.0);
    EXPECT_EQ(recalls(result.out, "vorn-search").size(), 2U) << result.out;
}

#ifdef VORN_EVAL_WITH_HDF5
// An ann-benchmarks file in the glove-100-angular layout: train and test
// as float32, neighbors as int32, the distance attribute "angular". The
// neighbours it lists for the first query take 9 for 1, tied with it, so
// that the rows show which ground truth was used.
class AngularHdf5Test : public MetricProgramTest {
protected:
    static void writeDataset(hid_t file, const char* name, hid_t type, hsize_t rows, hsize_t columns,
                             const void* data) {
        const hsize_t shape[2] = {rows, columns};
        const hid_t space = H5Screate_simple(2, shape, nullptr);
        const hid_t dataset = H5Dcreate2(file, name, type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        ASSERT_GE(dataset, 0);
        ASSERT_GE(H5Dwrite(dataset, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), 0);
        H5Dclose(dataset);
        H5Sclose(space);
    }
    static void writeDistance(hid_t file, const char* value) {
        const hid_t type = H5Tcopy(H5T_C_S1);
        H5Tset_size(type, H5T_VARIABLE);
        const hid_t space = H5Screate(H5S_SCALAR);
        const hid_t attribute = H5Acreate2(file, "distance", type, space, H5P_DEFAULT, H5P_DEFAULT);
        ASSERT_GE(H5Awrite(attribute, type, &value), 0);
        H5Aclose(attribute);
        H5Sclose(space);
        H5Tclose(type);
    }
    void writeFileOf(const std::string& name, const char* distance, const std::vector<int32_t>& neighbors) {
        const hid_t file = H5Fcreate(path(name).c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
        ASSERT_GE(file, 0);
        writeDataset(file, "train", H5T_NATIVE_FLOAT, train_.size() / 2, 2, train_.data());
        writeDataset(file, "test", H5T_NATIVE_FLOAT, test_.size() / 2, 2, test_.data());
        writeDataset(file, "neighbors", H5T_NATIVE_INT32, test_.size() / 2, neighbors.size() / (test_.size() / 2),
                     neighbors.data());
        if (distance != nullptr) writeDistance(file, distance);
        H5Fclose(file);
    }
    // Ten base vectors around the circle, two queries.
    std::vector<float> train_ = {1, 0, 0.8F, 0.6F, 0.6F, 0.8F, 0, 1, -0.6F, 0.8F,
                                 -1, 0, -0.8F, -0.6F, 0, -1, 0.6F, -0.8F, 0.8F, -0.6F};
    std::vector<float> test_ = {2, 0, -0.1F, -3};
};

TEST_F(AngularHdf5Test, ListedNeighboursAreTheGroundTruthWhenTheirDistanceIsTheMetric) {
    // The 2 nearest by cosine: 0, then 1 and 9 tied, for the first query
    // (the smaller id first: 0 and 1), 7 and 8 for the second. The file
    // lists 0, 9 and 7, 8: exact, up to the tie.
    writeFileOf("glove.hdf5", "angular", {0, 9, 5, 7, 8, 1});
    std::vector<int32_t> listed;
    std::string distance;
    ASSERT_EQ(readHdf5Neighbours(path("glove.hdf5").string(), 2, 2, 10, &listed, &distance), "");
    EXPECT_EQ(listed, (std::vector<int32_t>{0, 9, 7, 8}));
    EXPECT_EQ(distance, "angular");
    EXPECT_EQ(readHdf5Neighbours(path("glove.hdf5").string(), 2, 4, 10, &listed, &distance),
              path("glove.hdf5").string() + " lists 3 neighbours for each of 2 queries, not 4 for 2.");
    EXPECT_TRUE(listed.empty());
    EXPECT_EQ(readHdf5Neighbours(path("glove.hdf5").string(), 2, 3, 8, &listed, &distance),
              path("glove.hdf5").string() + ": neighbour 1 of query 0 is 9, not a base vector (0 to 7).");

    const std::string command = "'" + kVornEval +
                                "' --base glove.hdf5 --queries glove.hdf5 --no-vorn --cells 1 --k 2 --metric ";
    // The listed neighbours pass the check of the exact ones and are the
    // truth: the index, ranking 1 before 9, scores 3 of 4.
    for (const char* gt : {"", " --gt glove.hdf5"}) {
        SCOPED_TRACE(gt);
        const std::string before = slurp(path("glove.hdf5"));
        const RunResult cosine = runIn(command + "cosine" + gt);
        ASSERT_EQ(cosine.status, 0) << cosine.err;
        EXPECT_NE(cosine.out.find("# ground truth the neighbors of glove.hdf5 (angular), 2 queries checked; metric "
                                  "cosine;"),
                  std::string::npos)
            << cosine.out;
        EXPECT_EQ(recalls(cosine.out, "vorn-cells"), (std::vector<std::string>{"0.7500", "0.7500", "0.7500"}))
            << cosine.out;
        EXPECT_EQ(slurp(path("glove.hdf5")), before);  // --gt naming it reads it, never writes it
        EXPECT_FALSE(std::filesystem::exists(path("glove.hdf5.key")));
    }
    // Neighbours that are not the exact ones are found out and computed again.
    writeFileOf("wrong.hdf5", "angular", {0, 5, 1, 7, 4, 8});
    const RunResult wrong = runIn("'" + kVornEval +
                                  "' --base wrong.hdf5 --queries wrong.hdf5 --no-vorn --cells 1 --k 2 --metric cosine");
    ASSERT_EQ(wrong.status, 0) << wrong.err;
    EXPECT_NE(wrong.err.find("wrong.hdf5 lists neighbours that are not the exact ones (neighbour 1 of query 0 is 5 "
                             "at distance "),
              std::string::npos)
        << wrong.err;
    EXPECT_NE(wrong.err.find("where the exact one is 1 at -0.8"), std::string::npos) << wrong.err;
    EXPECT_EQ(recalls(wrong.out, "vorn-cells"), (std::vector<std::string>{"1.0000", "1.0000", "1.0000"}))
        << wrong.out;
    // By l2 the listed neighbours do not hold: computed, and every row exact.
    const RunResult l2 = runIn(command + "l2");
    ASSERT_EQ(l2.status, 0) << l2.err;
    EXPECT_NE(l2.err.find("glove.hdf5 lists neighbours by the angular distance, not by l2: computing the ground "
                          "truth."),
              std::string::npos)
        << l2.err;
    EXPECT_EQ(recalls(l2.out, "vorn-cells"), (std::vector<std::string>{"1.0000", "1.0000", "1.0000"})) << l2.out;
    // Fewer base vectors than the file holds: the listed ids do not apply.
    const RunResult limited = runIn(command + "cosine --base-limit 9");
    ASSERT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(recalls(limited.out, "vorn-cells"), (std::vector<std::string>{"1.0000", "1.0000", "1.0000"}))
        << limited.out;
}
#endif

}  // namespace
