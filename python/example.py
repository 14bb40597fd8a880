# Build an index of 20,000 vectors, search it, save it and load it back;
# the README's Python example.
import numpy as np
import vorn

rng = np.random.default_rng(0)
centres = rng.normal(0, 10, (100, 16))
X = (centres[np.arange(20000) % 100] + rng.normal(size=(20000, 16))).astype(np.float32)

index = vorn.Index(16)  # no family given: family=cells, trained by the first add
index.add(np.arange(len(X)), X)
ids, distances = index.search(X[:3], 10, nprobe=8)  # (3, 10) each, nearest first
print(ids[:, 0])  # each query finds itself first: [0 1 2]

index.save("example.vorn")
assert np.array_equal(vorn.Index.load("example.vorn").search(X[:3], 10, nprobe=8)[0], ids)
