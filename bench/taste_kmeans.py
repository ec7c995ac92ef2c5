"""The six clusterings of one taste-model learn in NumPy, for bench/taste_vs_numpy.sh.

Reads the training sets that `bench_taste --fixtures=DIR` writes to DIR/sets
(u32 count, u32 width, the embeddings row by row, then the weights, f32
little-endian) and clusters each as the player does: positives (weight above
0.2) into up to six centres by weighted k-means with farthest-first seeding
and 12 rounds, kept from a weight of min(total, 1); negatives (below -0.4)
into up to three; then every item's hit or miss on its nearest centre.

    taste_kmeans.py DIR RUNS     prints the mean processor time of all six in ms
"""
import sys
import time

import numpy as np


def read_set(path):
    raw = open(path, "rb").read()
    n, dim = np.frombuffer(raw, dtype="<u4", count=2)
    x = np.frombuffer(raw, dtype="<f4", count=int(n) * int(dim), offset=8).reshape(int(n), int(dim))
    w = np.frombuffer(raw, dtype="<f4", count=int(n), offset=8 + 4 * int(n) * int(dim))
    return x, w


def weighted_kmeans(x, w, k, rng):
    n = len(x)
    centres = [x[rng.integers(n)].copy()]
    best = x @ centres[0]
    while len(centres) < k:
        p = np.maximum(1.0 - best, 0.0) * w
        total = p.sum()
        if total <= 1e-9:
            break
        chosen = min(int(np.searchsorted(np.cumsum(p), total * rng.random())), n - 1)
        centres.append(x[chosen].copy())
        best = np.maximum(best, x @ centres[-1])
    c = np.array(centres)
    weights = np.zeros(len(c), dtype=np.float32)
    for _ in range(12):
        nearest = np.argmax(x @ c.T, axis=1)
        # Each centre's weighted sum as one matrix product.
        assign = np.zeros((len(c), n), dtype=np.float32)
        assign[nearest, np.arange(n)] = w
        weights = assign.sum(axis=1)
        sums = assign @ x
        norms = np.linalg.norm(sums, axis=1)
        moved = norms * norms > 1e-12
        c[moved] = sums[moved] / norms[moved, None]
    return c, weights


def centre_count(n, most):
    return min(max(n // 4, 1), most)


def cluster(x, w, rng):
    pos, neg = w > 0.2, w < -0.4
    centres = np.zeros((0, x.shape[1]), dtype=np.float32)
    if pos.any():
        c, cw = weighted_kmeans(x[pos], w[pos], centre_count(int(pos.sum()), 6), rng)
        keep = cw >= min(float(w[pos].sum()), 1.0)
        order = np.argsort(-cw[keep], kind="stable")
        centres = c[keep][order]
    negatives = None
    if neg.sum() >= 2:
        c, cw = weighted_kmeans(x[neg], -w[neg], centre_count(int(neg.sum()), 3), rng)
        negatives = c[cw >= 1.0]
    hits = np.zeros(len(centres))
    misses = np.zeros(len(centres))
    if len(centres):
        sims = x @ centres.T
        nearest = np.argmax(sims, axis=1)
        near = sims[np.arange(len(x)), nearest] >= 0.5
        amount = np.minimum(np.abs(w), 2.0)
        np.add.at(hits, nearest[near & (w > 0)], amount[near & (w > 0)])
        np.add.at(misses, nearest[near & (w <= 0)], amount[near & (w <= 0)])
    return centres, negatives, hits, misses


def main():
    folder, runs = sys.argv[1], int(sys.argv[2])
    sets = [read_set(f"{folder}/sets/set{i}.bin") for i in range(6)]
    cluster(*sets[0], np.random.default_rng(2))  # warm-up
    start = time.process_time()
    for _ in range(runs):
        rng = np.random.default_rng(2)
        for x, w in sets:
            cluster(x, w, rng)
    print(f"{(time.process_time() - start) * 1000 / runs:.3f}")


main()
