#!/usr/bin/python3
"""The log-mel features of the audio embedding model, computed with numpy
alone, as a reference for the C++ front end.

  mel_reference.py golden OUT   writes reference values of the test signal
  mel_reference.py bench RUNS   times log_mel of a 10 s window, prints the
                                processor time per run in ms
"""
import math
import sys
import time

import numpy as np

SAMPLE_RATE = 48000
WINDOW = 480000
N_FFT = 1024
HOP = 480
BANDS = 64


def hz_to_mel(hz):
    hz = np.asarray(hz, dtype=np.float64)
    step = math.log(6.4) / 27.0
    return np.where(hz < 1000.0, hz * 3.0 / 200.0, 15.0 + np.log(np.maximum(hz, 1e-300) / 1000.0) / step)


def mel_to_hz(mel):
    mel = np.asarray(mel, dtype=np.float64)
    step = math.log(6.4) / 27.0
    return np.where(mel < 15.0, 200.0 * mel / 3.0, 1000.0 * np.exp(step * (mel - 15.0)))


def filter_bank():
    edges = mel_to_hz(np.linspace(hz_to_mel(50.0), hz_to_mel(14000.0), BANDS + 2))
    freqs = np.arange(N_FFT // 2 + 1) * (SAMPLE_RATE / N_FFT)
    lower = (freqs[:, None] - edges[None, :-2]) / (edges[1:-1] - edges[:-2])[None, :]
    upper = (edges[None, 2:] - freqs[:, None]) / (edges[2:] - edges[1:-1])[None, :]
    weights = np.maximum(0.0, np.minimum(lower, upper))
    return weights * (2.0 / (edges[2:] - edges[:-2]))[None, :]


def log_mel(samples, bank):
    x = np.asarray(samples, dtype=np.float32).astype(np.float64)
    n = len(x)
    window = np.zeros(WINDOW)
    reps = WINDOW // n
    window[: reps * n] = np.tile(x, reps)
    padded = np.pad(window, N_FFT // 2, mode="reflect")
    frames = np.lib.stride_tricks.sliding_window_view(padded, N_FFT)[::HOP]
    hann = 0.5 - 0.5 * np.cos(2.0 * np.pi * np.arange(N_FFT) / N_FFT)
    spectrum = np.fft.rfft(frames * hann, axis=1)
    power = spectrum.real ** 2 + spectrum.imag ** 2
    energy = power @ bank
    return (10.0 * np.log10(np.maximum(energy, 1e-10))).astype(np.float32)


def test_signal():
    # Two sines for 3 s: the window holds three copies and 1 s of zeros.
    i = np.arange(3 * SAMPLE_RATE, dtype=np.float64)
    x = 0.5 * np.sin(2 * np.pi * 440.0 * i / SAMPLE_RATE) + 0.25 * np.sin(2 * np.pi * 3000.0 * i / SAMPLE_RATE)
    return x.astype(np.float32)


GOLDEN_FRAMES = [0, 1, 2, 150, 299, 300, 301, 600, 899, 900, 901, 1000]


def main():
    if sys.argv[1] == "golden":
        values = log_mel(test_signal(), filter_bank())
        assert values.shape == (1001, BANDS)
        with open(sys.argv[2], "w") as out:
            for t in GOLDEN_FRAMES:
                for m in range(BANDS):
                    out.write(f"{t} {m} {float(values[t, m]):.6f}\n")
    elif sys.argv[1] == "bench":
        runs = int(sys.argv[2])
        rng = np.random.default_rng(7)
        x = (rng.standard_normal(WINDOW) * 0.1).astype(np.float32)
        bank = filter_bank()
        log_mel(x, bank)
        start = time.process_time()
        for _ in range(runs):
            # The filter bank is built once per call in the front end too.
            log_mel(x, filter_bank())
        print(f"{(time.process_time() - start) * 1000.0 / runs:.3f}")
    else:
        sys.exit("usage: mel_reference.py golden OUT | bench RUNS")


if __name__ == "__main__":
    main()
