// fuzz_read_hdf5.cpp: vorn_eval's HDF5 reader on files the fuzzer's bytes
// describe. The bytes choose which datasets exist, their rank, shape,
// element type and layout, and the values; the file is written with the
// HDF5 library and read back as a base (train) or query (test) set. The
// reader must load exactly the rows written, converted to float, or refuse
// the file with one line naming it. Flipping bytes of the file itself would
// mostly test the HDF5 library, which is not ours.
#include <hdf5.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "datasets.h"
#include "fuzz_common.h"

namespace {

const std::string& dataPath() {
    static const std::string path = [] {
        std::string folder = (std::filesystem::temp_directory_path() / "fuzz-hdf5-XXXXXX").string();
        FUZZ_CHECK(mkdtemp(folder.data()) != nullptr);
        static const std::string kept = folder;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(kept, ignored);
        });
        return folder + "/data.hdf5";
    }();
    return path;
}

// The fuzzer's bytes, taken from the front; zeros once they run out.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }
    size_t left() const { return size_ - at_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

struct Shape {
    int rank;
    hsize_t dims[3];
    hid_t type;  // a native type, not to be closed
    bool chunked;
};

Shape readShape(Bytes& bytes) {
    const uint8_t form = bytes.next();
    Shape shape{};
    shape.rank = form % 4 == 0 ? 1 : (form % 4 == 3 ? 3 : 2);
    for (int i = 0; i < 3; ++i) shape.dims[i] = bytes.next() % 24;
    static const hid_t kTypes[] = {H5T_NATIVE_FLOAT, H5T_NATIVE_DOUBLE, H5T_NATIVE_INT32, H5T_NATIVE_UINT8,
                                   H5T_NATIVE_INT64, H5T_NATIVE_FLOAT, H5T_NATIVE_FLOAT, H5T_NATIVE_FLOAT};
    shape.type = kTypes[(form >> 2) % 8];
    shape.chunked = (form & 0x20) != 0;
    return shape;
}

// Writes one dataset whose elements are doubles from the bytes; returns
// them as the dataset stores them, row after row.
std::vector<double> writeDataset(hid_t file, const char* name, const Shape& shape, Bytes& bytes) {
    const hid_t space = H5Screate_simple(shape.rank, shape.dims, nullptr);
    FUZZ_CHECK(space >= 0);
    const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
    hsize_t elements = 1;
    for (int i = 0; i < shape.rank; ++i) elements *= shape.dims[i];
    if (shape.chunked && elements > 0) {
        hsize_t chunk[3];
        for (int i = 0; i < shape.rank; ++i) chunk[i] = std::max<hsize_t>(1, shape.dims[i] / 2);
        H5Pset_chunk(properties, shape.rank, chunk);
    }
    const hid_t dataset = H5Dcreate2(file, name, shape.type, space, H5P_DEFAULT, properties, H5P_DEFAULT);
    FUZZ_CHECK(dataset >= 0);
    std::vector<double> values(static_cast<size_t>(elements));
    for (double& value : values) {
        const auto code = static_cast<int8_t>(bytes.next());
        value = code == -128 ? 1e39 : static_cast<double>(code) * 0.5;  // 1e39 overflows a float
        // Stored through the dataset's own type, as the reader will see it.
        if (shape.type == H5T_NATIVE_INT32 || shape.type == H5T_NATIVE_INT64) value = std::trunc(value);
        if (shape.type == H5T_NATIVE_UINT8) value = std::trunc(std::fabs(std::fmod(value, 256.0)));
        if (value == 1e39 && shape.type != H5T_NATIVE_DOUBLE && shape.type != H5T_NATIVE_FLOAT) value = 7;
    }
    if (elements > 0) {
        FUZZ_CHECK(H5Dwrite(dataset, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) >= 0);
    }
    H5Dclose(dataset);
    H5Pclose(properties);
    H5Sclose(space);
    return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    Bytes bytes(data, size);
    const uint8_t which = bytes.next();
    const char* wanted = (which & 1) != 0 ? "test" : "train";
    const std::string& path = dataPath();
    const hid_t file = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    FUZZ_CHECK(file >= 0);
    // Bits 1 to 4: which of train, test, neighbors and distances exist.
    static const char* const kNames[] = {"train", "test", "neighbors", "distances"};
    Shape wanted_shape{};
    std::vector<double> wanted_values;
    bool wanted_exists = false;
    for (int i = 0; i < 4; ++i) {
        if ((which & (2 << i)) == 0) continue;
        const Shape shape = readShape(bytes);
        std::vector<double> values = writeDataset(file, kNames[i], shape, bytes);
        if (std::strcmp(kNames[i], wanted) == 0) {
            wanted_exists = true;
            wanted_shape = shape;
            wanted_values = std::move(values);
        }
    }
    FUZZ_CHECK(H5Fclose(file) >= 0);
    const size_t limit = (which & 0x40) != 0 ? 1 + bytes.next() % 8 : 0;

    MemoryBudget budget{1u << 20, 0};
    VectorInput input;
    Dataset out;
    std::string error = input.open(path, LoadOptions{0, limit, "", wanted});
    if (error.empty()) error = input.read(&budget, &out);

    const bool readable = wanted_exists && wanted_shape.rank == 2 && wanted_shape.dims[0] > 0 &&
                          wanted_shape.dims[1] > 0;
    if (!readable) {
        FUZZ_CHECK(!error.empty());
    }
    if (error.empty()) {
        const auto rows = static_cast<size_t>(wanted_shape.dims[0]);
        const auto cols = static_cast<size_t>(wanted_shape.dims[1]);
        const size_t kept = limit != 0 ? std::min(limit, rows) : rows;
        FUZZ_CHECK(input.format() == VectorFormat::kHdf5);
        FUZZ_CHECK(static_cast<size_t>(out.dimension) == cols && out.count() == kept);
        FUZZ_CHECK(budget.used == out.values.size() * sizeof(float));
        for (size_t i = 0; i < kept * cols; ++i) {
            if (wanted_values[i] > 3.5e38) {
                FUZZ_CHECK(out.values[i] > 3.4e38F);  // infinity, or the largest float
            } else {
                FUZZ_CHECK(out.values[i] == static_cast<float>(wanted_values[i]));
            }
        }
    } else {
        FUZZ_CHECK(out.values.empty() && budget.used == 0);
        FUZZ_CHECK(error.starts_with(path + ": ") && error.find('\n') == std::string::npos);
    }
    return 0;
}
