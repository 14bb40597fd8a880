# Build an index of 1,000 random vectors, search it, save it and load it
# back; the README's Python example.
import numpy as np
import vorn

rng = np.random.default_rng(0)
X = rng.uniform(0, 10, (1000, 8)).astype(np.float32)

index = vorn.Index(8, r=1, w=4, k=3, l=8, size=2048, offset=2, max_steps=100)
stored = index.add(np.arange(1000), X)
print(stored, "vectors stored")

ids, distances = index.search(X[:3], 5, probes=4)  # (3, 5) each, nearest first
print(ids[:, 0])  # each query finds itself first: [0 1 2]

index.save("example.vorn")
assert np.array_equal(vorn.Index.load("example.vorn").search(X[:3], 5, probes=4)[0], ids)
