#!/usr/bin/env python3
"""The taste pick's arithmetic in numpy, as bench_taste_pick sets it up:
5 000 candidates of 512 floats, 6 centres, 3 negatives, 8 context centres,
2 000 weighted training keys. Once per pick: the context and mechanism terms
(Centre fit, Knn-7 over the training keys, the artist rate), each
candidate's centre, its fit and its nearness to the negatives; then per slot
of 100: the transition bonus, the filter, a shuffle of the passing
candidates and a stable sort of them by score. Prints the mean milliseconds of processor time per pick.

    taste_pick_numpy.py [picks] [fresh|judged]
"""
import sys
import time

import numpy as np

CANDIDATES, KEYS, DIMS, SLOTS = 5000, 2000, 512, 100


def unit(rng, n):
    v = rng.uniform(-1, 1, (n, DIMS)).astype(np.float32)
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def fixture():
    rng = np.random.default_rng(42)
    emb = unit(rng, CANDIDATES)
    weights = np.where(np.arange(KEYS) % 3 == 0, -1.0, 1.0).astype(np.float32)
    return {
        "emb": emb,
        "artist": np.arange(CANDIDATES) % 400,
        "weighted": emb[:KEYS],
        "weights": weights,
        "centres": unit(rng, 6),
        "centre_weights": np.arange(6, 0, -1).astype(np.float32),
        "negatives": unit(rng, 3),
        "context": unit(rng, 2),  # the two of the current day part
        "blame": np.where(np.arange(400) % 7 == 0, 1.0, 0.0).astype(np.float32),
        "transitions": np.full((6, 6), 2.0, dtype=np.float32),
    }


def fit_of(f, emb):
    sims = emb @ f["centres"].T
    factor = f["centre_weights"] * 0.15 / f["centre_weights"].max() + 0.85
    neg = emb @ f["negatives"].T
    return (sims * factor).max(axis=1) - 0.5 * np.maximum(neg.max(axis=1), 0), sims, neg.max(axis=1)


def pick(f, rng, judged):
    emb = f["emb"]
    context = (np.maximum(emb @ f["context"].T - 0.5, 0) * 0.3).sum(axis=1)
    fit, sims, nearest_negative = fit_of(f, emb)
    base = context - f["blame"][f["artist"]] * 0.1
    if judged:
        knn_sims = emb @ f["weighted"].T
        top = np.argpartition(-knn_sims, 7, axis=1)[:, :7]
        q = np.maximum(np.take_along_axis(knn_sims, top, axis=1), 0) ** 2
        knn = (q * f["weights"][top]).sum(axis=1) / np.maximum(q.sum(axis=1), 1e-6)
        base = base + (fit + knn + 0.2) / 3 * 0.3
    centre = np.where(sims.max(axis=1) >= 0.5, sims.argmax(axis=1), -1)
    chosen = np.zeros(CANDIDATES, dtype=bool)
    last_artists = []
    last = -1
    keys = []
    for _ in range(SLOTS):
        score = base.copy()
        if last >= 0:
            row = f["transitions"][last]
            bonus = np.clip(((row + 0.5) / (row.sum() + 3.0) - 1 / 6) * 0.4, -0.2, 0.2)
            score = score + np.where(centre >= 0, bonus[centre], 0)
        passing = ~chosen & (nearest_negative <= 0.85) & ~np.isin(f["artist"], last_artists)
        index = np.flatnonzero(passing)
        rng.shuffle(index)
        ranked = index[np.argsort(-(score[index] + fit[index]), kind="stable")]
        band = min(len(ranked), max(3, len(ranked) // 6))
        i = ranked[rng.integers(band)]
        chosen[i] = True
        last = centre[i] if centre[i] >= 0 else last
        last_artists = (last_artists + [f["artist"][i]])[-2:]
        keys.append(i)
    return keys


def main():
    picks = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    judged = len(sys.argv) > 2 and sys.argv[2] == "judged"
    f = fixture()
    rng = np.random.default_rng(7)
    pick(f, rng, judged)  # warm-up
    start = time.process_time()
    for _ in range(picks):
        pick(f, rng, judged)
    print("%.3f" % ((time.process_time() - start) / picks * 1000))


if __name__ == "__main__":
    main()
