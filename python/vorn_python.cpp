// vorn_python.cpp: the Python module vorn on numpy arrays: vorn.Index over
// vorn::Index, with the GIL released while vectors are added or searched.
//
// Threads: vorn::Index lets any number of const calls run at once but needs
// itself alone for add, remove and train, so every vorn.Index holds a
// reader-writer lock: search, save, to_bytes, len, in and the properties
// take it shared, add, addBatch, remove and train exclusive. Each call
// releases the GIL before it waits for the lock and takes the GIL back only
// after it let the lock go, so that no thread ever holds the lock while it
// waits for the GIL (the one order that could deadlock).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <vorn/index.h>

namespace py = pybind11;

namespace {

using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

// The configuration keys Index() takes as keywords, by the family that
// reads them (dimension is the first argument), and the settings of a search.
constexpr std::string_view kCommonKeys[] = {"family", "max_steps", "seed", "metric"};
constexpr std::string_view kCellsKeys[] = {"cells", "train_sample", "train_iterations", "load", "codes"};
constexpr std::string_view kLshKeys[] = {"r", "w", "k", "l", "size", "offset", "p", "lsh_type",
                                         "optimize_kickout", "placement"};
constexpr std::string_view kSearchKeys[] = {"nprobe", "probes", "max_candidates", "own_bucket_only", "rerank",
                                            "threads", "filter"};

template <std::size_t N>
bool listed(const std::string_view (&keys)[N], std::string_view name) {
    for (const std::string_view key : keys) {
        if (key == name) return true;
    }
    return false;
}

template <std::size_t N>
std::string joined(const std::string_view (&keys)[N]) {
    std::string text;
    for (const std::string_view key : keys) text += (text.empty() ? "" : ", ") + std::string(key);
    return text;
}

std::string indexKeyList() {
    return joined(kCommonKeys) + "; family=cells: " + joined(kCellsKeys) + "; family=lsh: " + joined(kLshKeys);
}

// An int, or what stands for one (a numpy integer: __index__), but not a bool.
bool isInteger(const py::handle& value) {
    return !py::isinstance<py::bool_>(value) && PyIndex_Check(value.ptr()) != 0;
}

// value, which isInteger, as a Python int.
py::int_ integerOf(const py::handle& value) {
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    return py::int_(number);
}

std::string typeName(const py::handle& value) {
    return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

// The settings of keyword arguments, as configuration text, so that they
// obey the same rules and messages as a configuration file.
std::string settingText(const std::string& key, const py::handle& value) {
    if (py::isinstance<py::bool_>(value)) return key + "=" + (value.cast<bool>() ? "on" : "off");
    if (py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) || py::isinstance<py::str>(value)) {
        const std::string text = py::str(value).cast<std::string>();
        // A line break would end the setting's line and start another.
        if (text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
            throw py::value_error("the setting " + key + " has a line break or a NUL in its value " +
                                  py::repr(value).cast<std::string>() + "; a value is one line.");
        }
        return key + "=" + text;
    }
    throw py::type_error("the setting " + key + " must be a number, a string or a bool, not " + typeName(value) + ".");
}

vorn::Params paramsOf(const py::handle& dimension, const py::kwargs& settings) {
    if (!isInteger(dimension)) {
        throw py::type_error("Index(dim, **params): dim must be an integer, not " + typeName(dimension) + ".");
    }
    std::string text = "dimension=" + py::repr(integerOf(dimension)).cast<std::string>() + "\n";
    // space= is hnswlib's name for the metric ("l2", "ip", "cosine").
    if (settings.contains("space") && settings.contains("metric")) {
        throw py::type_error("Index() takes the metric once: give space= or metric=, not both.");
    }
    for (const auto& [key, value] : settings) {
        std::string name = py::str(key).cast<std::string>();
        if (name == "space") name = "metric";
        if (name == "dimension") throw py::type_error("give the dimension as the first argument, dim.");
        if (listed(kSearchKeys, name)) {
            throw py::type_error("Index() has no setting " + name + ": it is a setting of each search, as in "
                                 "index.search(Q, k, " + name + "=...).");
        }
        if (!listed(kCommonKeys, name) && !listed(kCellsKeys, name) && !listed(kLshKeys, name)) {
            throw py::type_error("Index() has no setting " + name + "; its settings are " + indexKeyList() + ".");
        }
        text += settingText(name, value) + "\n";
    }
    return vorn::Params::fromString(text);
}

// value as a whole number from low up, for the setting name of call.
std::int32_t wholeSetting(const char* call, const std::string& name, const py::handle& value, std::int32_t low) {
    if (!isInteger(value)) {
        throw py::type_error(std::string(call) + ": " + name + " must be an integer, not " + typeName(value) + ".");
    }
    const py::int_ whole = integerOf(value);
    if (whole < py::int_(low) || whole > py::int_(std::numeric_limits<std::int32_t>::max())) {
        throw py::value_error(std::string(call) + ": " + name + " is " + py::repr(whole).cast<std::string>() +
                              "; it must be " + std::to_string(low) + " to " +
                              std::to_string(std::numeric_limits<std::int32_t>::max()) + ".");
    }
    return whole.cast<std::int32_t>();
}

// The threads setting of a batch call: 0 (the default) for every processor
// this process may run on.
int threadsOf(const char* call, const py::kwargs& settings) {
    int threads = 0;
    for (const auto& [key, value] : settings) {
        const std::string name = py::str(key).cast<std::string>();
        if (name != "threads") {
            throw py::type_error(std::string(call) + " has no setting " + name + "; its only setting is threads.");
        }
        threads = wholeSetting(call, name, value, 0);
    }
    return threads;
}

// filter= given a callable: the Python error it raised in a search, kept
// (under the GIL) until the search has returned and the error can be raised.
struct FilterFailure {
    std::optional<py::error_already_set> error;
};

// Thrown through the search by the filter's wrapper when the callable raised.
struct FilterRaised : std::exception {
    const char* what() const noexcept override { return "the filter raised an exception"; }
};

struct SearchSettings {
    vorn::SearchParams params;
    int threads = 0;
    std::vector<std::uint64_t> allowed;         // filter= an array: its ids, ascending, each once
    std::shared_ptr<FilterFailure> failure;     // filter= a callable
    py::object callable;                        // held while the search runs
};

std::vector<std::uint64_t> idsOf(const py::handle& object);

// filter=: a callable taking an id and returning whether it may be
// answered, or an array of the allowed ids (any order, repeats ignored).
void setFilter(SearchSettings* search, const py::handle& value) {
    if (PyCallable_Check(value.ptr()) != 0) {
        search->callable = py::reinterpret_borrow<py::object>(value);
        search->failure = std::make_shared<FilterFailure>();
        const py::handle function = search->callable;
        const std::shared_ptr<FilterFailure> failure = search->failure;
        search->params.filter = [function, failure](std::uint64_t id) {
            const py::gil_scoped_acquire held;
            if (failure->error) throw FilterRaised();
            try {
                return py::bool_(function(id)).cast<bool>();
            } catch (py::error_already_set& e) {
                failure->error = std::move(e);
                throw FilterRaised();
            }
        };
        return;
    }
    if (value.is_none()) return;
    try {
        search->allowed = idsOf(value);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const std::exception& e) {
        throw py::type_error(std::string("search(): filter must be a callable on ids or an array of allowed ids: ") +
                             e.what());
    }
    std::sort(search->allowed.begin(), search->allowed.end());
    search->allowed.erase(std::unique(search->allowed.begin(), search->allowed.end()), search->allowed.end());
    search->params.allowed_ids = std::span<const std::uint64_t>(search->allowed);
}

SearchSettings searchSettingsOf(const py::kwargs& settings) {
    SearchSettings search;
    for (const auto& [key, value] : settings) {
        const std::string name = py::str(key).cast<std::string>();
        if (name == "probes") {
            search.params.probes = wholeSetting("search()", name, value, 1);
        } else if (name == "max_candidates") {
            search.params.max_candidates = wholeSetting("search()", name, value, 0);
        } else if (name == "nprobe") {
            search.params.nprobe = wholeSetting("search()", name, value, 1);
        } else if (name == "rerank") {
            search.params.rerank = wholeSetting("search()", name, value, 0);
        } else if (name == "own_bucket_only") {
            if (!py::isinstance<py::bool_>(value)) {
                throw py::type_error("search(): own_bucket_only must be True or False, not " + typeName(value) + ".");
            }
            search.params.own_bucket_only = value.cast<bool>();
        } else if (name == "threads") {
            search.threads = wholeSetting("search()", name, value, 0);
        } else if (name == "filter") {
            setFilter(&search, value);
        } else {
            throw py::type_error("search() has no setting " + name + "; its settings are " + joined(kSearchKeys) + ".");
        }
    }
    return search;
}

// A path as str, bytes or os.PathLike, as the file functions of Python take it.
std::string pathOf(const py::handle& path) {
    return py::module_::import("os").attr("fsdecode")(path).cast<std::string>();
}

// A folder of its own under the system's temporary folder, removed with
// everything in it when this goes out of scope.
class TemporaryFolder {
public:
    TemporaryFolder()
        : path_(py::module_::import("tempfile").attr("mkdtemp")(py::arg("prefix") = "vorn-").cast<std::string>()) {}
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    [[nodiscard]] std::string file(const char* name) const { return (std::filesystem::path(path_) / name).string(); }

private:
    std::string path_;
};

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
    if (object.is_none()) throw py::type_error("ids is None; give one integer id for each row.");
    const py::array array = py::array::ensure(object);
    if (!array) throw py::type_error("ids must be an array of integers, not " + typeName(object) + ".");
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
        throw py::type_error("ids must be integers, not an array of dtype " +
                             py::str(array.dtype()).cast<std::string>() + ".");
    }
    return ids;
}

// The bytes of the file at path.
std::string fileBytes(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (!file.good() && !file.eof()) throw vorn::Error("can't read the saved index back from " + path + ".");
    return bytes;
}

// A reader-writer lock that lets a waiting writer in before readers that
// come after it: searches on many threads never hold an add off for long,
// as a lock that prefers readers (glibc's) would.
class WriterFirstLock {
public:
    void lock_shared() {
        std::unique_lock guard(mutex_);
        changed_.wait(guard, [&] { return !writing_ && writers_waiting_ == 0; });
        ++readers_;
    }
    void unlock_shared() {
        std::unique_lock guard(mutex_);
        if (--readers_ == 0) changed_.notify_all();
    }
    void lock() {
        std::unique_lock guard(mutex_);
        ++writers_waiting_;
        changed_.wait(guard, [&] { return !writing_ && readers_ == 0; });
        --writers_waiting_;
        writing_ = true;
    }
    void unlock() {
        std::unique_lock guard(mutex_);
        writing_ = false;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t readers_ = 0;
    std::size_t writers_waiting_ = 0;
    bool writing_ = false;
};

class PyIndex {
public:
    explicit PyIndex(vorn::Index index) : index_(std::move(index)) {}
    // pybind11 moves the index out of the factories that make it; a lock
    // is never moved, each object gets its own.
    PyIndex(PyIndex&& other) noexcept : index_(std::move(other.index_)) {}

    std::size_t add(const py::handle& ids_object, const py::handle& rows_object, const py::kwargs& settings) {
        if (rows_object.is_none()) {
            throw py::type_error("add(ids, X) needs the ids and the rows, one id for each row of X; "
                                 "it was given one array only.");
        }
        const int threads = threadsOf("add()", settings);
        const std::vector<std::uint64_t> ids = idsOf(ids_object);
        const FloatArray rows = rowsOf(rows_object, index_.dimension(), "X");
        if (static_cast<py::ssize_t>(ids.size()) != rows.shape(0)) {
            throw py::value_error("ids has " + std::to_string(ids.size()) + " entries for " +
                                  std::to_string(rows.shape(0)) + " rows of X.");
        }
        const float* data = rows.data();
        const py::gil_scoped_release unlocked;
        const std::unique_lock writing(mutex_);
        return index_.addBatch(ids.size(), ids.data(), data, threads);
    }

    py::tuple search(const py::handle& queries_object, const py::handle& k_object, const py::kwargs& settings) const {
        if (k_object.is_none()) throw py::type_error("search(Q, k) needs k, the neighbours to find for each query.");
        SearchSettings search = searchSettingsOf(settings);
        if (!search.allowed.empty() || search.params.allowed_ids) {
            search.params.allowed_ids = std::span<const std::uint64_t>(search.allowed);
        }
        const FloatArray queries = rowsOf(queries_object, index_.dimension(), "Q");
        const auto nq = static_cast<std::size_t>(queries.shape(0));
        if (!isInteger(k_object)) throw py::type_error("search(): k must be an integer, not " + typeName(k_object) + ".");
        const py::int_ wanted = integerOf(k_object);
        if (wanted < py::int_(1) || wanted > py::int_(std::numeric_limits<std::int32_t>::max())) {
            throw py::value_error("k is " + py::repr(wanted).cast<std::string>() + ": a search needs k of 1 or more.");
        }
        const int k = wanted.cast<int>();
        const float* data = queries.data();
        vorn::SearchResults results;
        {
            const py::gil_scoped_release unlocked;
            const std::shared_lock reading(mutex_);
            try {
                results = index_.searchBatch(nq, data, k, search.params, search.threads);
            } catch (const FilterRaised&) {
            }
        }
        if (search.failure && search.failure->error) {
            py::error_already_set error = std::move(*search.failure->error);
            search.failure->error.reset();
            throw error;
        }
        // Ids are unsigned 64-bit numbers; a missing neighbour is NO_ID, which
        // no stored vector can have.
        const auto width = static_cast<py::ssize_t>(k);
        py::array_t<std::uint64_t> ids({static_cast<py::ssize_t>(nq), width});
        py::array_t<float> distances({static_cast<py::ssize_t>(nq), width});
        std::uint64_t* id_out = ids.mutable_data();
        float* distance_out = distances.mutable_data();
        for (std::size_t i = 0; i < results.ids.size(); ++i) {
            id_out[i] = results.ids[i];
            distance_out[i] = results.distances[i];
        }
        return py::make_tuple(ids, distances);
    }

    void train(const py::handle& rows_object, const py::kwargs& settings) {
        const int threads = threadsOf("train()", settings);
        const FloatArray rows = rowsOf(rows_object, index_.dimension(), "X");
        const float* data = rows.data();
        const auto n = static_cast<std::size_t>(rows.shape(0));
        const py::gil_scoped_release unlocked;
        const std::unique_lock writing(mutex_);
        index_.train(n, data, threads);
    }

    std::size_t remove(const py::handle& ids_object) {
        const std::vector<std::uint64_t> ids = idsOf(ids_object);
        const py::gil_scoped_release unlocked;
        const std::unique_lock writing(mutex_);
        std::size_t removed = 0;
        for (const std::uint64_t id : ids) removed += index_.remove(id) ? 1 : 0;
        return removed;
    }

    // Whether id is stored: any integer, False for one that cannot be an id
    // (negative, or 2**64 and above), as a dict answers for a key it cannot hold.
    bool contains(const py::handle& id) const {
        if (!isInteger(id)) {
            throw py::type_error("ids are integers from 0 to 2**64 - 1; `in` was given " + typeName(id) + ".");
        }
        const py::int_ number = integerOf(id);
        if (number < py::int_(0) || number > py::int_(std::numeric_limits<std::uint64_t>::max())) return false;
        const auto wanted = number.cast<std::uint64_t>();
        return reading([&] { return index_.contains(wanted); });
    }
    std::size_t size() const {
        return reading([&] { return index_.size(); });
    }
    int dimension() const { return index_.dimension(); }  // fixed when the index is made
    std::string params() const {
        return reading([&] { return index_.params().toString(); });
    }
    void save(const py::handle& path_object) const {
        const std::string path = pathOf(path_object);
        const py::gil_scoped_release unlocked;
        const std::shared_lock lock(mutex_);
        index_.save(path);
    }
    // The whole index as the bytes save writes, through a file of a
    // temporary folder.
    py::bytes toBytes() const {
        const TemporaryFolder folder;
        const std::string path = folder.file("index.vorn");
        std::string bytes;
        {
            const py::gil_scoped_release unlocked;
            const std::shared_lock lock(mutex_);
            index_.save(path);
            bytes = fileBytes(path);
        }
        return py::bytes(bytes);
    }
    static PyIndex fromBytes(const py::bytes& bytes_object) {
        const TemporaryFolder folder;
        const std::string path = folder.file("index.vorn");
        const std::string_view bytes = bytes_object;
        {
            std::ofstream file(path, std::ios::binary);
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            if (!file.flush()) throw vorn::Error("can't write the index's bytes to " + path + ".");
        }
        try {
            const py::gil_scoped_release unlocked;
            return PyIndex(vorn::Index::load(path));
        } catch (const vorn::Error& e) {
            // The temporary file means nothing to the caller: name the data.
            std::string message = e.what();
            for (const std::string& name : {"index file '" + path + "'", "'" + path + "'", path}) {
                for (std::size_t at = message.find(name); at != std::string::npos; at = message.find(name, at)) {
                    message.replace(at, name.size(), "the data given to from_bytes");
                }
            }
            throw vorn::Error(message);
        }
    }
    std::string repr() const {
        return reading([&] {
            const vorn::Params& params = index_.params();
            return "<vorn.Index dim=" + std::to_string(index_.dimension()) +
                   (params.family == vorn::Family::kCells  ? " family=cells cells=" + std::to_string(params.cells)
                    : params.family == vorn::Family::kFlat ? std::string(" family=flat")
                                                           : std::string(" family=lsh")) +
                   ", " + std::to_string(index_.size()) + " vectors>";
        });
    }

private:
    // work under the shared lock, waited for without the GIL.
    template <typename Work>
    std::invoke_result_t<Work&> reading(Work work) const {
        const py::gil_scoped_release unlocked;
        const std::shared_lock lock(mutex_);
        return work();
    }

    vorn::Index index_;
    mutable WriterFirstLock mutex_;
};

}  // namespace

PYBIND11_MODULE(vorn, m) {
    m.doc() = "Approximate nearest-neighbour search over float vectors (numpy arrays).";
    m.attr("__version__") = vorn::version();
    m.attr("NO_ID") = py::int_(vorn::SearchResults::kNoId);
    static py::exception<vorn::Error> error(m, "Error", PyExc_ValueError);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const vorn::Error& e) {
            error(e.what());
        }
    });

    py::class_<PyIndex>(m, "Index",
                        "An index of float vectors under unsigned 64-bit ids. Safe to share between threads: "
                        "searches, saves and other reads run at once; add, remove and train wait for them "
                        "and run alone.")
        .def(py::init([](const py::object& dim, const py::kwargs& settings) {
                 return PyIndex(vorn::Index(paramsOf(dim, settings)));
             }),
             py::arg("dim"),
             ("Index(dim, **params): an empty index of dim floats a vector; params are the configuration "
              "keys (" + indexKeyList() + "). An unknown keyword is a TypeError.").c_str())
        .def_static("from_config", [](const py::object& path) {
                        return PyIndex(vorn::Index(vorn::Params::fromFile(pathOf(path))));
                    },
                    py::arg("path"), "An empty index from a configuration file (str, bytes or os.PathLike).")
        .def_static("load", [](const py::object& path_object) {
                        const std::string path = pathOf(path_object);
                        const py::gil_scoped_release unlocked;
                        return PyIndex(vorn::Index::load(path));
                    },
                    py::arg("path"), "The index saved at path (str, bytes or os.PathLike).")
        .def_static("from_bytes", &PyIndex::fromBytes, py::arg("data"), "The index whose to_bytes() data is.")
        .def("add", &PyIndex::add, py::arg("ids"), py::arg("X") = py::none(),
             "add(ids, X, threads=0): stores row i of X (n, dim) under ids[i]; returns how many were stored "
             "(rows 0 to that count - 1: the next found no slot). threads: 0 for every processor.")
        .def("search", &PyIndex::search, py::arg("Q"), py::arg("k") = py::none(),
             "search(Q, k, **settings): (ids, distances), each (nq, k), nearest first: uint64 ids, float32 "
             "squared distances; vorn.NO_ID (2**64 - 1) and inf where fewer than k were found. Settings: nprobe (family=cells), "
             "probes, max_candidates, own_bucket_only (family=lsh), rerank (family=cells with codes=sq8: the "
             "candidates kept by code distance and ranked exactly), threads (0 for every processor), filter (a "
             "callable on ids, called with the GIL held and never calling this index, or an array of the allowed "
             "ids): only ids that pass are searched.")
        .def("train", &PyIndex::train, py::arg("X"),
             "train(X, threads=0), family=cells: trains the centroids on X (n, dim) of an empty index; the "
             "first add of an untrained index does it too. family=lsh: nothing to do.")
        .def("remove", &PyIndex::remove, py::arg("ids"), "Removes the ids stored; returns how many were.")
        .def("save", &PyIndex::save, py::arg("path"),
             "Saves the index to path (str, bytes or os.PathLike), replacing the file whole.")
        .def("to_bytes", &PyIndex::toBytes, "The index as the bytes save writes to a file.")
        .def(py::pickle([](const PyIndex& index) { return index.toBytes(); },
                        [](const py::bytes& bytes) { return PyIndex::fromBytes(bytes); }))
        .def("__len__", &PyIndex::size)
        .def("__contains__", &PyIndex::contains,
             "id in index: whether id is stored; False for an integer that cannot be an id (negative, or "
             "2**64 and above), TypeError for what is not an integer.")
        .def("__repr__", &PyIndex::repr)
        .def_property_readonly("dim", &PyIndex::dimension)
        .def_property_readonly("params", &PyIndex::params, "The settings as configuration text.");
}
