"""The Python module vorn: arrays in and out, bad input, save and load."""
import os
import pathlib
import pickle
import runpy
import sys
import threading

import numpy as np
import pytest

import vorn

LSH = dict(r=1, w=16, k=2, l=4, size=256, offset=3, max_steps=50, lsh_type="e", optimize_kickout=True)


def line(first, count):
    """Point i is (i, 2i, 0, 1)."""
    i = np.arange(first, first + count, dtype=np.float32)
    return np.stack([i, 2 * i, np.zeros_like(i), np.ones_like(i)], axis=1)


@pytest.fixture
def index():
    built = vorn.Index(4, **LSH)
    assert built.add(np.arange(40), line(0, 40)) == 40
    return built


def test_search_returns_padded_arrays(index):
    ids, distances = index.search(np.array([[10, 21, 0, 1], [0, 0, 0, 1]], dtype=np.float32), 3, probes=2)
    assert ids.shape == (2, 3) and ids.dtype == np.uint64
    assert distances.shape == (2, 3) and distances.dtype == np.float32
    assert ids[0].tolist() == [10, 11, 9]
    assert distances[0].tolist() == [1.0, 2.0, 10.0]

    small = vorn.Index(4, **LSH)
    small.add([5, 6], line(0, 2))
    ids, distances = small.search(line(0, 1), 3, probes=4)
    assert ids.tolist() == [[5, 6, vorn.NO_ID]] and vorn.NO_ID == 2**64 - 1
    assert distances[0, :2].tolist() == [0.0, 5.0] and np.isinf(distances[0, 2])


def test_other_dtypes_and_layouts_are_converted(index):
    queries = line(3, 5)
    want = index.search(queries, 4)
    for converted in (queries.astype(np.float64), np.asfortranarray(queries), queries.tolist()):
        got = index.search(converted, 4)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    # The other search settings reach the index.
    wide = index.search(queries, 4, probes=3, max_candidates=0, own_bucket_only=False)
    assert np.array_equal(wide[0], index.search(queries, 4, probes=3)[0])
    capped = index.search(queries, 4, probes=3, max_candidates=1)
    assert (capped[0][:, 1:] == vorn.NO_ID).all()
    # One query as a flat array is one row.
    assert index.search(queries[0], 4)[0].shape == (1, 4)


@pytest.mark.parametrize("call, message", [
    (lambda ix: ix.add([1], np.zeros((1, 5), np.float32)), "shape"),
    (lambda ix: ix.add([1, 2], np.zeros((1, 4), np.float32)), "2 entries for 1 rows"),
    (lambda ix: ix.add([-1], np.zeros((1, 4), np.float32)), "negative"),
    (lambda ix: ix.add([100], np.full((1, 4), np.nan, np.float32)), "not a number"),
    (lambda ix: ix.add([3], np.zeros((1, 4), np.float32)), "stored already"),
    (lambda ix: ix.add([2**64 - 1], np.zeros((1, 4), np.float32)), "marks a missing neighbour"),
    (lambda ix: ix.search(np.zeros((2, 3), np.float32), 1), "shape"),
    (lambda ix: ix.search(np.zeros((1, 4), np.float32), 0), "k is 0"),
])
def test_bad_input_is_a_value_error_changing_nothing(index, call, message):
    with pytest.raises(ValueError, match=message):
        call(index)
    assert len(index) == 40


BIG = np.zeros((5000, 4), np.float32)


@pytest.mark.parametrize("call, error, message", [
    # A missing id array, or ids of the wrong type: a TypeError saying so,
    # never a listing of the arrays given.
    (lambda ix: ix.add(BIG), TypeError, r"add\(ids, X\) needs the ids and the rows"),
    (lambda ix: ix.add(None, BIG), TypeError, "ids is None"),
    (lambda ix: ix.add(np.arange(5000.0), BIG), TypeError, "not an array of dtype float64"),
    (lambda ix: ix.add([0.5], np.zeros((1, 4), np.float32)), TypeError, "integers"),
    (lambda ix: ix.add(["a"] * 5000, BIG), TypeError, "not an array of dtype <U1"),
    (lambda ix: ix.add(np.arange(5000) + 1000, BIG, thread=2), TypeError, "its only setting is threads"),
    (lambda ix: ix.add(np.arange(5000) + 1000, BIG, threads=-1), ValueError, "threads is -1"),
    (lambda ix: ix.add(np.arange(5000) + 1000, BIG, threads="2"), TypeError, "threads must be an integer"),
    (lambda ix: ix.search(BIG), TypeError, r"search\(Q, k\) needs k"),
    (lambda ix: ix.search(BIG, "10"), TypeError, "k must be an integer, not str"),
    (lambda ix: ix.search(BIG, 10, nprobes=4), TypeError,
     "no setting nprobes; its settings are nprobe, probes, max_candidates, own_bucket_only, rerank, threads"),
    (lambda ix: ix.search(BIG, 10, probes=2.5), TypeError, "probes must be an integer, not float"),
    (lambda ix: ix.search(BIG, 10, probes=0), ValueError, "probes is 0"),
    (lambda ix: ix.search(BIG, 10, own_bucket_only=1), TypeError, "own_bucket_only must be True or False"),
    (lambda ix: ix.train(BIG, threads=None), TypeError, "threads must be an integer, not NoneType"),
    (lambda ix: "7" in ix, TypeError, "ids are integers"),
    (lambda ix: 7.0 in ix, TypeError, "ids are integers"),
])
def test_wrong_arguments_say_what_is_wrong_briefly(index, call, error, message):
    with pytest.raises(error, match=message) as caught:
        call(index)
    assert len(str(caught.value)) < 200
    assert len(index) == 40


@pytest.mark.parametrize("settings, message", [
    (dict(family="cells", nlist=16), "no setting nlist; its settings are family, max_steps, seed, metric; "
                                     "family=cells: cells, train_sample, train_iterations, load, codes; family=lsh: r, w,"),
    (dict(family="cells", nprobe=4), r"nprobe: it is a setting of each search, as in index.search\(Q, k, nprobe=...\)"),
    (dict(LSH, threads=4), "threads: it is a setting of each search"),
    (dict(LSH, dimension=4), "give the dimension as the first argument"),
    (dict(LSH, size=[1]), "size must be a number, a string or a bool, not list"),
])
def test_unknown_index_settings_are_refused(settings, message):
    with pytest.raises(TypeError, match=message):
        vorn.Index(4, **settings)


@pytest.mark.parametrize("value", ["e\nsize=5", "e\rsize=5", "e\x00"])
def test_a_string_setting_is_one_line(value):
    """A line break would smuggle in another configuration key."""
    with pytest.raises(ValueError, match="lsh_type has a line break or a NUL in its value"):
        vorn.Index(4, **dict(LSH, lsh_type=value))


def test_the_keyword_list_is_every_key_of_both_families():
    """The keys Index() takes are those its params text lists."""
    listed = set()
    for settings in (dict(LSH, placement="robust", seed=3), dict(LSH, lsh_type="h", p=1.5, seed=3),
                     dict(family="cells", cells=4, max_steps=20, seed=3, metric="ip"),
                     dict(family="cells", cells=4, codes="sq8")):
        listed |= {text.split("=")[0] for text in vorn.Index(4, **settings).params.split()}
    message = ""
    try:
        vorn.Index(4, unknown=1)
    except TypeError as e:
        message = str(e)
    keys = {key.strip() for part in message.split("are ", 1)[1].rstrip(".").split(";")
            for key in part.split(":")[-1].split(",")}
    assert keys == listed - {"dimension"}


def test_rerank_shortlists_by_codes_with_exact_distances():
    X = np.random.default_rng(8).normal(size=(2000, 8)).astype(np.float32)
    coded = vorn.Index(8, family="cells", cells=16, codes="sq8")
    assert coded.add(np.arange(2000), X) == 2000
    exact = coded.search(X[:30], 5, nprobe=4)
    every = coded.search(X[:30], 5, nprobe=4, rerank=100000)
    assert np.array_equal(exact[0], every[0]) and np.array_equal(exact[1], every[1])
    short = coded.search(X[:30], 5, nprobe=4, rerank=40)
    assert np.array_equal(short[0][:, 0], np.arange(30)) and np.all(short[1][:, 0] == 0)
    plain = vorn.Index(8, family="cells", cells=16)
    plain.add(np.arange(2000), X)
    with pytest.raises(vorn.Error, match="keeps no codes"):
        plain.search(X[:1], 5, rerank=10)


def test_in_answers_false_for_an_integer_that_cannot_be_an_id(index):
    assert 7 in index and np.uint64(7) in index and np.int32(7) in index
    assert -1 not in index and 2**64 not in index and 2**64 - 1 not in index and 1000 not in index


def test_threads_give_the_same_answers(index):
    queries = np.random.default_rng(4).uniform(0, 40, (50, 4)).astype(np.float32)
    want = index.search(queries, 5, probes=2, threads=1)
    for threads in (0, 3):
        got = index.search(queries, 5, probes=2, threads=threads)
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])
    X = np.random.default_rng(6).normal(size=(300, 4)).astype(np.float32)
    built = []
    for threads in (1, 4):
        cells = vorn.Index(4, family="cells", cells=8, max_steps=20)
        cells.train(X, threads=threads)
        assert cells.add(np.arange(300), X, threads=threads) == 300
        built.append(cells.search(X[:20], 5, nprobe=2, threads=threads))
    assert np.array_equal(built[0][0], built[1][0])


def test_pickle_and_bytes_keep_the_index(index):
    queries = np.random.default_rng(7).uniform(0, 40, (20, 4)).astype(np.float32)
    want = index.search(queries, 5, probes=3)
    for copy in (pickle.loads(pickle.dumps(index)), vorn.Index.from_bytes(index.to_bytes())):
        assert len(copy) == len(index) and copy.params == index.params
        for a, b in zip(want, copy.search(queries, 5, probes=3)):
            assert np.array_equal(a, b)
        # The copy is an index of its own.
        copy.remove([0])
        assert 0 not in copy and 0 in index
    with pytest.raises(vorn.Error, match="^the data given to from_bytes is not a vorn index"):
        vorn.Index.from_bytes(b"not an index")
    with pytest.raises(vorn.Error, match="the data given to from_bytes"):
        vorn.Index.from_bytes(index.to_bytes()[:100])


def test_paths_may_be_path_like(index, tmp_path):
    path = tmp_path / "line.vorn"
    index.save(path)
    assert len(vorn.Index.load(path)) == 40 and len(vorn.Index.load(os.fsencode(path))) == 40
    config = tmp_path / "cells.conf"
    config.write_text("family=cells\ncells=4\ndimension=4\nmax_steps=20\n")
    assert vorn.Index.from_config(config).dim == 4
    with pytest.raises(TypeError, match="os.PathLike"):
        index.save(3)


def test_bad_parameters_are_vorn_errors():
    with pytest.raises(vorn.Error, match="l"):
        vorn.Index(4, **dict(LSH, l=0))
    with pytest.raises(TypeError):
        vorn.Index(4, **LSH).search(np.zeros((1, 4), np.float32), 1, nearest=3)


def test_remove_len_contains(index):
    assert 7 in index and len(index) == 40
    assert index.remove([7, 8, 1000]) == 2
    assert 7 not in index and len(index) == 38
    ids, _ = index.search(line(7, 1), 5, probes=4)
    assert 7 not in ids and 8 not in ids


def test_save_and_load_answer_alike(index, tmp_path):
    path = str(tmp_path / "line.vorn")
    index.save(path)
    loaded = vorn.Index.load(path)
    assert len(loaded) == len(index) and loaded.dim == 4 and loaded.params == index.params
    queries = np.random.default_rng(3).uniform(0, 40, (20, 4)).astype(np.float32)
    for a, b in zip(index.search(queries, 5, probes=3), loaded.search(queries, 5, probes=3)):
        assert np.array_equal(a, b)
    (tmp_path / "bad.vorn").write_bytes(b"not an index")
    with pytest.raises(vorn.Error, match="bad.vorn"):
        vorn.Index.load(str(tmp_path / "bad.vorn"))


def test_from_config_and_the_cells_family(tmp_path):
    config = tmp_path / "cells.conf"
    config.write_text("family=cells\ncells=4\ndimension=4\nmax_steps=20\n")
    cells = vorn.Index.from_config(str(config))
    assert cells.add(np.arange(40), line(0, 40)) == 40
    ids, _ = cells.search(np.array([10, 21, 0, 1], np.float32), 3, nprobe=4)
    assert ids.tolist() == [[10, 11, 9]]


def test_add_and_search_let_other_threads_run():
    big = vorn.Index(16, r=1, w=8, k=4, l=8, size=65536, offset=4, max_steps=100)
    X = np.random.default_rng(1).uniform(0, 10, (100000, 16)).astype(np.float32)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.001)

    # Python would hand the GIL over only when the holder blocks or lets go,
    # so the ticker ticks only while add and search have released it.
    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        before = len(ticks)
        big.add(np.arange(len(X)), X)
        big.search(X[:20000], 10, probes=4)
        during = len(ticks) - before
    finally:
        done.set()
        thread.join()
        sys.setswitchinterval(interval)
    # With the GIL held the ticker would not tick at all meanwhile.
    assert during > 0


def test_train_then_add_on_the_cells_family():
    cells = vorn.Index(4, family="cells", cells=4, max_steps=20)
    cells.train(line(0, 40))
    assert len(cells) == 0
    assert cells.add(np.arange(40), line(0, 40)) == 40


def test_threads_search_alike(index):
    queries = np.random.default_rng(5).uniform(0, 40, (200, 4)).astype(np.float32)
    want = index.search(queries, 5, probes=2)
    results = [None] * 4

    def work(slot):
        results[slot] = index.search(queries, 5, probes=2)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got in results:
        assert np.array_equal(got[0], want[0]) and np.array_equal(got[1], want[1])


def test_readme_example_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    source = pathlib.Path(os.environ.get("VORN_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
    runpy.run_path(str(source / "python" / "example.py"), run_name="__main__")
    assert (tmp_path / "example.vorn").exists()


def test_ids_past_2_63_come_back_unsigned():
    big_ids = np.array([2**63, 2**64 - 2, 5], dtype=np.uint64)
    ix = vorn.Index(4, **LSH)
    assert ix.add(big_ids, line(0, 3)) == 3
    ids, _ = ix.search(line(0, 3), 1, probes=4)
    assert ids.dtype == np.uint64 and ids[:, 0].tolist() == [2**63, 2**64 - 2, 5]
    assert 2**63 in ix and 2**64 - 2 in ix


@pytest.mark.parametrize("family", [dict(r=1, w=16, k=2, l=4, size=16384, offset=3, max_steps=50),
                                    dict(family="cells", cells=16, max_steps=20), dict(family="flat")])
def test_any_mix_of_threads_is_safe(family):
    """Searches, reads and saves on four threads while the main thread adds
    and removes (the storage growing under them): no crash, and every
    answer is one the index could give (ids that were stored, distances in
    order)."""
    rng = np.random.default_rng(7)
    rows = 60000
    X = rng.uniform(0, 40, (rows, 16)).astype(np.float32)
    ix = vorn.Index(16, **family)
    ix.add(np.arange(500), X[:500])
    stop = threading.Event()
    failures = []

    def reader(seed):
        local = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                queries = local.uniform(0, 40, (16, 16)).astype(np.float32)
                ids, distances = ix.search(queries, 10, probes=3, nprobe=4)
                found = ids[ids != vorn.NO_ID]
                assert (found < rows).all()
                padded = np.where(np.isfinite(distances), distances, np.float32(3e38))
                assert (np.diff(padded, axis=1) >= 0).all()
                len(ix), 17 in ix, ix.params, repr(ix)
        except Exception as caught:  # reported by the main thread
            failures.append(caught)

    threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(4)]
    for t in threads:
        t.start()
    try:
        for first in range(500, rows, 250):
            ix.add(np.arange(first, first + 250), X[first:first + 250])
            ix.remove(np.arange(first - 500, first - 450))
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert not failures, failures[0]


@pytest.mark.parametrize("metric", ["l2", "ip", "cosine"])
def test_every_metric_gives_the_exact_answer_when_every_cell_is_searched(metric):
    """Whole numbers, so that the index's float sums are exact; space= is the same key."""
    rng = np.random.default_rng(3)
    X = rng.integers(-5, 6, size=(200, 6)).astype(np.float32)
    X[np.all(X == 0, axis=1), 0] = 1
    Q = rng.integers(-5, 6, size=(12, 6)).astype(np.float32)
    Q[np.all(Q == 0, axis=1), 0] = 1
    index = vorn.Index(6, family="cells", cells=4, metric=metric)
    index.add(np.arange(200), X)
    ids, distances = index.search(Q, 5, nprobe=4)
    if metric == "l2":
        want = ((Q[:, None, :].astype(np.float64) - X[None, :, :]) ** 2).sum(axis=2)
    elif metric == "ip":
        want = -(Q.astype(np.float64) @ X.T.astype(np.float64))
    else:
        nq = Q / np.linalg.norm(Q.astype(np.float64), axis=1, keepdims=True)
        nx = X / np.linalg.norm(X.astype(np.float64), axis=1, keepdims=True)
        want = 1.0 - nq @ nx.T
    for q in range(len(Q)):
        order = sorted(range(200), key=lambda i: (round(want[q, i], 9), i))[:5]
        np.testing.assert_allclose(distances[q], want[q, ids[q]], atol=1e-6)
        if metric != "cosine":
            assert list(ids[q]) == order
        else:
            assert want[q, ids[q]].max() <= want[q, order[-1]] + 1e-6
    spaced = vorn.Index(6, family="cells", cells=4, space=metric)
    spaced.add(np.arange(200), X)
    again, _ = spaced.search(Q, 5, nprobe=4)
    assert (again == ids).all()
    assert ("metric=" in index.params) == (metric != "l2")


def test_the_metric_is_given_once_and_cosine_refuses_zero_vectors():
    with pytest.raises(TypeError, match="give space= or metric=, not both"):
        vorn.Index(4, space="ip", metric="ip")
    index = vorn.Index(4, family="cells", cells=1, metric="cosine")
    with pytest.raises(ValueError, match="all zeros, which has no direction"):
        index.add(np.arange(2), np.array([[1, 0, 0, 0], [0, 0, 0, 0]], dtype=np.float32))


@pytest.mark.parametrize("threads", [1, 3])
def test_filter_as_a_callable_or_an_array_of_allowed_ids(threads):
    built = vorn.Index(4, family="flat")
    assert built.add(np.arange(100), line(0, 100)) == 100
    query = line(50, 1)
    odd_ids, _ = built.search(query, 4, filter=lambda i: i % 2 == 1, threads=threads)
    assert sorted(odd_ids[0].tolist()) == [47, 49, 51, 53]
    allowed, _ = built.search(query, 3, filter=np.array([90, 10, 3, 10]), threads=threads)
    assert allowed[0].tolist() == [10, 90, 3]
    none, _ = built.search(query, 2, filter=[])
    assert none[0].tolist() == [vorn.NO_ID, vorn.NO_ID]

    def broken(i):
        raise KeyError(i)

    with pytest.raises(KeyError):
        built.search(query, 2, filter=broken, threads=threads)
    with pytest.raises(TypeError, match="filter"):
        built.search(query, 2, filter="odd")
    assert len(built) == 100
