// vorn_python.cpp: the Python module vorn on numpy arrays: vorn.Index over
// vorn::Index, with the GIL released while vectors are added or searched.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <vorn/index.h>

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The settings of keyword arguments, as configuration text, so that they
// obey the same rules and messages as a configuration file.
std::string settingText(const std::string& key, const py::handle& value) {
    if (py::isinstance<py::bool_>(value)) return key + "=" + (value.cast<bool>() ? "on" : "off");
    if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) || py::isinstance<py::str>(value)) {
        return key + "=" + py::str(value).cast<std::string>();
    }
    throw py::type_error("the setting " + key + " must be a number, a string or a bool, not " +
                         py::str(py::type::of(value).attr("__name__")).cast<std::string>() + ".");
}

vorn::Params paramsOf(int dimension, const py::kwargs& settings) {
    std::string text = "dimension=" + std::to_string(dimension) + "\n";
    for (const auto& [key, value] : settings) {
        const std::string name = py::str(key).cast<std::string>();
        if (name == "dimension") throw py::type_error("give the dimension as the first argument, dim.");
        text += settingText(name, value) + "\n";
    }
    return vorn::Params::fromString(text);
}

vorn::SearchParams searchParamsOf(const py::kwargs& settings) {
    vorn::SearchParams search;
    for (const auto& [key, value] : settings) {
        const std::string name = py::str(key).cast<std::string>();
        if (name == "probes") {
            search.probes = value.cast<std::int32_t>();
        } else if (name == "max_candidates") {
            search.max_candidates = value.cast<std::int32_t>();
        } else if (name == "nprobe") {
            search.nprobe = value.cast<std::int32_t>();
        } else if (name == "own_bucket_only") {
            search.own_bucket_only = value.cast<bool>();
        } else {
            throw py::type_error("search() has no setting " + name +
                                 " (probes, max_candidates, nprobe, own_bucket_only).");
        }
    }
    return search;
}

// A (n, dimension) float32 array of what: other float dtypes are converted,
// a one-dimensional array of dimension values is one row.
FloatArray rowsOf(const py::handle& object, int dimension, const char* what) {
    FloatArray rows = FloatArray::ensure(object);
    if (!rows) throw py::value_error(std::string(what) + " must be an array of numbers.");
    if (rows.ndim() == 1 && rows.shape(0) == dimension) rows = rows.reshape({py::ssize_t{1}, py::ssize_t{dimension}});
    if (rows.ndim() != 2 || rows.shape(1) != dimension) {
        std::string shape = "(";
        for (py::ssize_t d = 0; d < rows.ndim(); ++d) shape += (d > 0 ? ", " : "") + std::to_string(rows.shape(d));
        shape += rows.ndim() == 1 ? ",)" : ")";
        throw py::value_error(std::string(what) + " has shape " + shape + "; it must be (n, " +
                              std::to_string(dimension) + ").");
    }
    return rows;
}

// Ids as unsigned 64-bit numbers: any integer dtype, none negative.
std::vector<std::uint64_t> idsOf(const py::handle& object) {
    const py::array array = py::array::ensure(object);
    if (!array) throw py::value_error("ids must be an array of integers.");
    if (array.ndim() > 1) throw py::value_error("ids must be one-dimensional.");
    const char kind = array.dtype().kind();
    std::vector<std::uint64_t> ids(static_cast<std::size_t>(array.size()));
    if (kind == 'u') {
        const auto values = py::array_t<std::uint64_t, py::array::c_style | py::array::forcecast>::ensure(array);
        for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = values.data()[i];
    } else if (kind == 'i' || (kind == 'O' && array.size() == 0) || (kind == 'f' && array.size() == 0)) {
        const auto values = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(array);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (values.data()[i] < 0) {
                throw py::value_error("id " + std::to_string(values.data()[i]) + " at position " + std::to_string(i) +
                                      " is negative; ids are 0 to 2**64 - 1.");
            }
            ids[i] = static_cast<std::uint64_t>(values.data()[i]);
        }
    } else {
        throw py::value_error("ids must be integers, not an array of dtype " +
                              py::str(array.dtype()).cast<std::string>() + ".");
    }
    return ids;
}

class PyIndex {
public:
    explicit PyIndex(vorn::Index index) : index_(std::move(index)) {}

    std::size_t add(const py::handle& ids_object, const py::handle& rows_object) {
        const std::vector<std::uint64_t> ids = idsOf(ids_object);
        const FloatArray rows = rowsOf(rows_object, index_.dimension(), "X");
        if (static_cast<py::ssize_t>(ids.size()) != rows.shape(0)) {
            throw py::value_error("ids has " + std::to_string(ids.size()) + " entries for " +
                                  std::to_string(rows.shape(0)) + " rows of X.");
        }
        const float* data = rows.data();
        const py::gil_scoped_release unlocked;
        return index_.addBatch(ids.size(), ids.data(), data);
    }

    py::tuple search(const py::handle& queries_object, int k, const py::kwargs& settings) const {
        const vorn::SearchParams search = searchParamsOf(settings);
        const FloatArray queries = rowsOf(queries_object, index_.dimension(), "Q");
        const auto nq = static_cast<std::size_t>(queries.shape(0));
        if (k < 1) throw py::value_error("k is " + std::to_string(k) + ": a search needs k of 1 or more.");
        const float* data = queries.data();
        vorn::SearchResults results;
        {
            const py::gil_scoped_release unlocked;
            results = index_.searchBatch(nq, data, k, search);
        }
        const auto width = static_cast<py::ssize_t>(k);
        py::array_t<std::int64_t> ids({static_cast<py::ssize_t>(nq), width});
        py::array_t<float> distances({static_cast<py::ssize_t>(nq), width});
        std::int64_t* id_out = ids.mutable_data();
        float* distance_out = distances.mutable_data();
        for (std::size_t i = 0; i < results.ids.size(); ++i) {
            id_out[i] = results.ids[i] == vorn::SearchResults::kNoId ? -1 : static_cast<std::int64_t>(results.ids[i]);
            distance_out[i] = results.distances[i];
        }
        return py::make_tuple(ids, distances);
    }

    void train(const py::handle& rows_object) {
        const FloatArray rows = rowsOf(rows_object, index_.dimension(), "X");
        const float* data = rows.data();
        const auto n = static_cast<std::size_t>(rows.shape(0));
        const py::gil_scoped_release unlocked;
        index_.train(n, data);
    }

    std::size_t remove(const py::handle& ids_object) {
        std::size_t removed = 0;
        for (const std::uint64_t id : idsOf(ids_object)) removed += index_.remove(id) ? 1 : 0;
        return removed;
    }

    bool contains(std::uint64_t id) const { return index_.contains(id); }
    std::size_t size() const { return index_.size(); }
    int dimension() const { return index_.dimension(); }
    std::string params() const { return index_.params().toString(); }
    void save(const std::string& path) const {
        const py::gil_scoped_release unlocked;
        index_.save(path);
    }

private:
    vorn::Index index_;
};

}  // namespace

PYBIND11_MODULE(vorn, m) {
    m.doc() = "Approximate nearest-neighbour search on LSH-keyed cuckoo slot tables.";
    m.attr("__version__") = vorn::version();
    static py::exception<vorn::Error> error(m, "Error", PyExc_ValueError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const vorn::Error& e) {
            error(e.what());
        }
    });

    py::class_<PyIndex>(m, "Index", "An index of float vectors under 64-bit ids.")
        .def(py::init([](int dim, const py::kwargs& settings) { return PyIndex(vorn::Index(paramsOf(dim, settings))); }),
             py::arg("dim"),
             "Index(dim, **params): an empty index; params are the configuration keys "
             "(r, w, k, l, size, offset, max_steps, p, lsh_type, optimize_kickout, seed).")
        .def_static("from_config", [](const std::string& path) { return PyIndex(vorn::Index(vorn::Params::fromFile(path))); },
                    py::arg("path"), "An empty index from a configuration file.")
        .def_static("load", [](const std::string& path) {
                        const py::gil_scoped_release unlocked;
                        return PyIndex(vorn::Index::load(path));
                    },
                    py::arg("path"), "The index saved at path.")
        .def("add", &PyIndex::add, py::arg("ids"), py::arg("X"),
             "Stores row i of X (n, dim) under ids[i]; returns how many were stored (rows 0 to that "
             "count - 1: the next found no slot).")
        .def("search", &PyIndex::search, py::arg("Q"), py::arg("k"),
             "(ids, distances), each (nq, k), nearest first: int64 ids, float32 squared distances; "
             "-1 and inf where fewer than k were found. Settings: probes, max_candidates, nprobe, own_bucket_only.")
        .def("train", &PyIndex::train, py::arg("X"),
             "family=cells: trains the centroids on X (n, dim) of an empty index; the first add of an "
             "untrained index does it too. family=lsh: nothing to do.")
        .def("remove", &PyIndex::remove, py::arg("ids"), "Removes the ids stored; returns how many were.")
        .def("save", &PyIndex::save, py::arg("path"), "Saves the index to path, replacing the file whole.")
        .def("__len__", &PyIndex::size)
        .def("__contains__", &PyIndex::contains)
        .def_property_readonly("dim", &PyIndex::dimension)
        .def_property_readonly("params", &PyIndex::params, "The settings as configuration text.");
}
