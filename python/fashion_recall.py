"""Recall@10 of vorn.Index(784) with its defaults on part of Fashion-MNIST:
the first 10,000 training images as the base, the first 200 test images as
the queries, exact neighbours by brute force. Exits 1 below 0.9.
Usage: fashion_recall.py DATA_DIR"""
import gzip
import sys

import numpy as np
import vorn

BASE, QUERIES, K = 10000, 200, 10


def images(path, rows):
    with gzip.open(path) as f:
        data = f.read(16 + rows * 784)
    return np.frombuffer(data, np.uint8, offset=16).reshape(rows, 784).astype(np.float32)


folder = sys.argv[1]
X = images(folder + "/train-images-idx3-ubyte.gz", BASE)
Q = images(folder + "/t10k-images-idx3-ubyte.gz", QUERIES)
distances = (Q.astype(np.float64) ** 2).sum(1)[:, None] - 2 * Q.astype(np.float64) @ X.T.astype(np.float64) \
    + (X.astype(np.float64) ** 2).sum(1)[None, :]
truth = np.argsort(distances, axis=1, kind="stable")[:, :K]

index = vorn.Index(784)
index.add(np.arange(BASE), X)
ids, _ = index.search(Q, K)
recall = np.mean([len(set(ids[q].tolist()) & set(truth[q].tolist())) / K for q in range(QUERIES)])
print("vorn.Index(784) with its defaults: recall@10 %.4f on %d Fashion-MNIST queries" % (recall, QUERIES))
sys.exit(0 if recall >= 0.9 else 1)
