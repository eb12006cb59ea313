#!/usr/bin/python3
"""Trains the echo canceller's first stage: a recurrent spectral mask.

The canceller runs two ONNX models per 128-sample hop at 24 kHz (see
src/audio/aec/echo_canceller.cpp). The first takes the magnitude spectra of the
last 512 microphone and loopback samples (rectangular block, unnormalised real
FFT, 257 bins) and a [1, 2, 128, 2] state, and returns a 257-bin mask for the
microphone spectrum and the next state. The second (the overlap-add synthesis
written by tools/aec_models) windows the masked block with a periodic Hann
window / 2. This script trains the first model end to end through that exact
path and exports it with the fixed input and output names.

The model: per signal, log band powers (100 bands, one bin wide at the bottom,
eight at the top); both signals side by side through two LSTM layers of 128
units (state[0, layer, :, 0] = h, state[0, layer, :, 1] = c); a dense layer with
a sigmoid gives the mask.

Training data is synthesised here and nowhere else: espeak-ng voices in many
languages, speeds and pitches, speaking random syllables; generated room
responses (direct path, early reflections, an exponentially decaying tail with
reverberation times 0.1-0.9 s that loses its highs faster); loudspeakers with
band limits and soft clipping; background and microphone noise; echo-to-near-end
ratios from -10 to +10 dB; headset scenes where no echo reaches the microphone.
No recording of the echo development set is used.

    tools/aec_train/train_echo_mask.py --out assets/models/echo_suppressor.onnx

Needs python3-torch and python3-numpy (scripts/setup.sh --training) and espeak-ng.
The same seed, worker count and step count give the same model.
"""

import os

# One thread per worker process: the workers are the parallelism, and BLAS or
# OpenMP thread pools in every process would only fight over the cores.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import argparse
import json
import math
import random
import subprocess
import sys
import tempfile
import time
import wave

import numpy as np
import torch
import torch.distributed as dist
import torch.multiprocessing as mp
import torch.nn as nn

RATE = 24000
BLOCK = 512
HOP = 128
BINS = BLOCK // 2 + 1
UNITS = 128
LAYERS = 2


def band_edges():
    """Bands one bin wide up to bin 48, then 2, 4 and 8 bins; Nyquist joins the last."""
    edges = [0]
    for width, until in ((1, 48), (2, 96), (4, 160), (8, 256)):
        while edges[-1] < until:
            edges.append(edges[-1] + width)
    edges[-1] = BINS
    return edges


def band_matrix():
    edges = band_edges()
    m = np.zeros((BINS, len(edges) - 1), dtype=np.float32)
    for b in range(len(edges) - 1):
        m[edges[b]:edges[b + 1], b] = 1.0 / (edges[b + 1] - edges[b])
    return torch.from_numpy(m)


# Rough centre and spread of log band powers of speech at -30 dBFS; fixed so the
# model sees absolute and relative levels of the two signals.
LOG_MEAN = 0.0
LOG_SCALE = 1.0 / 6.0

# Running statistics of the two signals' log band powers in coarse bands: how far
# the microphone's envelope follows the loopback's tells an echo path from a
# talker who merely speaks at the same time (a headset, a quiet room).
STAT_EDGES = [0, 2, 4, 6, 8, 10, 12, 14, 17, 20, 24, 28, 33, 39, 46, 54, 64, 76, 90, 107, 127, 151, 180, 214, BINS]
STAT_BANDS = len(STAT_EDGES) - 1
STAT_DECAY = 0.98  # per hop: a time constant of about 0.27 s
STAT_FLOOR = 0.1   # variance floor (log power squared)
# State [1, 2, 128, 2]: [0, 0, :, 0] is the LSTM's h, [0, 0, :, 1] its c; the
# statistics fill [0, 1, :, :] (read row-major), the rest stays zero.
STAT_VALUES = 5 * STAT_BANDS
assert STAT_VALUES <= 2 * UNITS


def stat_matrix():
    m = np.zeros((BINS, STAT_BANDS), dtype=np.float32)
    for b in range(STAT_BANDS):
        m[STAT_EDGES[b]:STAT_EDGES[b + 1], b] = 1.0 / (STAT_EDGES[b + 1] - STAT_EDGES[b])
    return torch.from_numpy(m)


def stat_features(em, er, emm, err, emr):
    """Correlation, regression slope and level difference of the two envelopes."""
    var_m = torch.clamp(emm - em * em, min=0.0)
    var_r = torch.clamp(err - er * er, min=0.0)
    cov = emr - em * er
    corr = cov / torch.sqrt(var_m * var_r + STAT_FLOOR * STAT_FLOOR)
    slope = cov / (var_r + STAT_FLOOR)
    return torch.cat([corr, torch.clamp(slope, -2.0, 2.0), (em - er) * LOG_SCALE], dim=-1)


def running_means(x, decay):
    """y[t] = decay * y[t-1] + (1 - decay) * x[t] from y[-1] = 0, over dim 1 of [B, T, F]."""
    t = x.shape[1]
    idx = torch.arange(t, dtype=torch.float64)
    lag = idx.reshape(-1, 1) - idx.reshape(1, -1)
    kernel = torch.where(lag >= 0, (1.0 - decay) * torch.pow(torch.tensor(decay, dtype=torch.float64), lag.clamp(min=0)),
                         torch.zeros((), dtype=torch.float64))
    return torch.matmul(kernel, x.double()).float()


class EchoMask(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("bands", band_matrix())
        self.register_buffer("stat_bands", stat_matrix())
        n = self.bands.shape[1]
        self.lstm = nn.LSTM(2 * n + 3 * STAT_BANDS, UNITS, num_layers=1, batch_first=True)
        self.dense = nn.Linear(UNITS, BINS)

    def levels(self, mic_mag, ref_mag):
        mic = torch.log(torch.matmul(mic_mag * mic_mag, self.bands) + 1e-6)
        ref = torch.log(torch.matmul(ref_mag * ref_mag, self.bands) + 1e-6)
        return mic, ref

    def envelopes(self, mic_mag, ref_mag):
        m = torch.log(torch.matmul(mic_mag * mic_mag, self.stat_bands) + 1e-6)
        r = torch.log(torch.matmul(ref_mag * ref_mag, self.stat_bands) + 1e-6)
        return torch.cat([m, r, m * m, r * r, m * r], dim=-1)

    def features(self, mic, ref, stats):
        b = STAT_BANDS
        em, er, emm, err, emr = (stats[..., i * b:(i + 1) * b] for i in range(5))
        return torch.cat([(torch.cat([mic, ref], dim=-1) - LOG_MEAN) * LOG_SCALE,
                          stat_features(em, er, emm, err, emr)], dim=-1)

    def forward(self, mic_mag, ref_mag):  # [B, T, 257] each -> mask [B, T, 257]
        with torch.no_grad():
            mic, ref = self.levels(mic_mag, ref_mag)
            stats = running_means(self.envelopes(mic_mag, ref_mag), STAT_DECAY)
            x = self.features(mic, ref, stats)
        h, _ = self.lstm(x)
        return torch.sigmoid(self.dense(h))


class EchoMaskStep(nn.Module):
    """One hop with the canceller's interface; the LSTM written out as a cell."""

    def __init__(self, model):
        super().__init__()
        self.model = model

    def forward(self, mic_mag, state, ref_mag):
        mic_mag = mic_mag.reshape(1, BINS)
        ref_mag = ref_mag.reshape(1, BINS)
        stats_in = state[0, 1].reshape(1, 2 * UNITS)
        stats = STAT_DECAY * stats_in[:, :STAT_VALUES] + (1.0 - STAT_DECAY) * self.model.envelopes(mic_mag, ref_mag)
        mic, ref = self.model.levels(mic_mag, ref_mag)
        x = self.model.features(mic, ref, stats)
        h = state[0, 0, :, 0].reshape(1, UNITS)
        c = state[0, 0, :, 1].reshape(1, UNITS)
        lstm = self.model.lstm
        gates = torch.matmul(x, lstm.weight_ih_l0.t()) + torch.matmul(h, lstm.weight_hh_l0.t()) + lstm.bias_ih_l0 + \
            lstm.bias_hh_l0
        i, f, g, o = gates.chunk(4, dim=1)
        c = torch.sigmoid(f) * c + torch.sigmoid(i) * torch.tanh(g)
        h = torch.sigmoid(o) * torch.tanh(c)
        mask = torch.sigmoid(self.model.dense(h)).reshape(1, 1, BINS)
        layer0 = torch.stack([h, c], dim=-1).reshape(1, UNITS, 2)
        rest = torch.cat([stats, torch.zeros(1, 2 * UNITS - STAT_VALUES)], dim=-1).reshape(1, UNITS, 2)
        return mask, torch.stack([layer0, rest], dim=1)


def synthesis_window():
    n = torch.arange(BLOCK, dtype=torch.float32)
    return 0.5 * (1.0 - torch.cos(2.0 * math.pi * n / BLOCK)) / 2.0


def run_canceller(model, mic, ref):
    """The canceller's path over whole signals [B, N] (N a multiple of HOP)."""
    pad = BLOCK - HOP
    mic_p = torch.nn.functional.pad(mic, (pad, 0))
    ref_p = torch.nn.functional.pad(ref, (pad, 0))
    mic_frames = mic_p.unfold(-1, BLOCK, HOP)  # [B, T, 512]
    ref_frames = ref_p.unfold(-1, BLOCK, HOP)
    mic_spec = torch.fft.rfft(mic_frames)
    ref_mag = torch.fft.rfft(ref_frames).abs()
    mask = model(mic_spec.abs(), ref_mag)
    blocks = torch.fft.irfft(mic_spec * mask, n=BLOCK) * synthesis_window()
    frames = blocks.shape[1]
    out = torch.nn.functional.fold(blocks.transpose(1, 2), output_size=(1, (frames - 1) * HOP + BLOCK),
                                   kernel_size=(1, BLOCK), stride=(1, HOP))
    return out.reshape(mic.shape[0], -1)[:, pad:pad + mic.shape[1]]


# ---------------------------------------------------------------- data

SYLLABLE_ONSETS = ["", "b", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t", "v", "w", "z", "sh", "ch",
                   "tr", "st", "pl", "kr", "gl", "j", "y"]
SYLLABLE_VOWELS = ["a", "e", "i", "o", "u", "ai", "ou", "ei", "ee", "oo", "ia"]
SYLLABLE_CODAS = ["", "", "", "n", "s", "t", "r", "l", "m", "k", "nd", "st"]


def random_text(rng):
    words = []
    for _ in range(rng.randint(20, 60)):
        word = "".join(rng.choice(SYLLABLE_ONSETS) + rng.choice(SYLLABLE_VOWELS) + rng.choice(SYLLABLE_CODAS)
                       for _ in range(rng.randint(1, 4)))
        words.append(word)
    # Sentences of a few words, so one call gives several utterances with pauses.
    out = []
    for i, w in enumerate(words):
        out.append(w + (rng.choice([".", "?", "!", ",", "."]) if rng.random() < 0.15 else ""))
    return " ".join(out) + "."


def resample(x, rate_in, rate_out):
    n_out = int(round(len(x) * rate_out / rate_in))
    spec = np.fft.rfft(x)
    keep = min(len(spec), n_out // 2 + 1)
    out = np.zeros(n_out // 2 + 1, dtype=np.complex128)
    out[:keep] = spec[:keep]
    return (np.fft.irfft(out, n_out) * (n_out / len(x))).astype(np.float32)


def speak(args):
    voice, speed, pitch, text, path = args
    subprocess.run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", path, text],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with wave.open(path, "rb") as w:
        rate = w.getframerate()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16).astype(np.float32) / 32768.0
    os.unlink(path)
    if len(data) < rate // 4:
        return None
    data = resample(data, rate, RATE)
    peak = np.max(np.abs(data)) + 1e-9
    return (data / peak).astype(np.float32)


def espeak_voices():
    out = subprocess.run(["espeak-ng", "--voices"], check=True, capture_output=True, text=True).stdout
    voices = []
    for line in out.splitlines()[1:]:
        parts = line.split()
        if len(parts) >= 5:
            voices.append(parts[4])
    return sorted(set(voices))


class SpeechPool:
    """Utterances end to end in one float32 array (memory-mapped from the cache, so
    every worker shares one copy), with their start offsets."""

    def __init__(self, samples, offsets):
        self.samples = samples
        self.offsets = offsets

    def __len__(self):
        return len(self.offsets) - 1

    def __getitem__(self, i):
        return self.samples[self.offsets[i]:self.offsets[i + 1]]

    def minutes(self):
        return len(self.samples) / RATE / 60.0


def build_speech_pool(count, seed, workers, cache):
    """Returns the cache's path prefix; load_speech_pool opens it."""
    if os.path.exists(cache + ".samples.npy"):
        return cache
    rng = random.Random(seed)
    voices = espeak_voices()
    variants = ["", "+m1", "+m2", "+m3", "+m4", "+m5", "+m6", "+m7", "+f1", "+f2", "+f3", "+f4", "+f5", "+croak",
                "+klatt", "+klatt2", "+whisper"]
    tmp = tempfile.mkdtemp(prefix="omvi-aec-speech-")
    jobs = []
    for i in range(count):
        voice = rng.choice(voices) + rng.choice(variants)
        jobs.append((voice, rng.randint(110, 260), rng.randint(10, 90), random_text(rng), os.path.join(tmp, f"{i}.wav")))
    with mp.get_context("fork").Pool(workers) as pool:
        pool_out = pool.map(speak, jobs, chunksize=8)
    os.rmdir(tmp)
    speech = [s for s in pool_out if s is not None]
    offsets = np.cumsum([0] + [len(s) for s in speech]).astype(np.int64)
    np.save(cache + ".offsets.npy", offsets)
    np.save(cache + ".samples.npy", np.concatenate(speech).astype(np.float32))
    return cache


def load_speech_pool(cache):
    return SpeechPool(np.load(cache + ".samples.npy", mmap_mode="r"), np.load(cache + ".offsets.npy"))


def fft_filter(x, gains_fn):
    n = len(x)
    spec = np.fft.rfft(x)
    freqs = np.fft.rfftfreq(n, 1.0 / RATE)
    return np.fft.irfft(spec * gains_fn(freqs), n).astype(np.float32)


def convolve(x, h):
    n = len(x) + len(h) - 1
    size = 1 << (n - 1).bit_length()
    y = np.fft.irfft(np.fft.rfft(x, size) * np.fft.rfft(h, size), size)[:len(x)]
    return y.astype(np.float32)


def room_response(rng):
    t60 = rng.uniform(0.1, 0.9)
    length = int(min(t60, 0.6) * RATE * 1.2) + 256
    h = np.zeros(length, dtype=np.float32)
    direct = rng.randint(0, int(0.006 * RATE))  # what is left after alignment
    h[direct] = 1.0
    for _ in range(rng.randint(2, 10)):  # early reflections
        pos = direct + rng.randint(int(0.001 * RATE), int(0.03 * RATE))
        if pos < length:
            h[pos] += rng.uniform(-0.7, 0.7)
    t = np.arange(length, dtype=np.float32) / RATE
    onset = direct + rng.randint(int(0.002 * RATE), int(0.02 * RATE))
    tail = np.random.default_rng(rng.getrandbits(32)).standard_normal(length).astype(np.float32)
    tail *= np.exp(-6.9 * t / t60)
    tail[:onset] = 0.0
    # Highs die faster: a one-pole low-pass over the tail whose cut falls with time.
    tail = fft_filter(tail, lambda f: 1.0 / np.sqrt(1.0 + (f / rng.uniform(2000.0, 9000.0)) ** 2))
    h += tail * rng.uniform(0.05, 0.5)
    return h


def loudspeaker(x, rng):
    low = rng.uniform(80.0, 600.0)
    high = rng.uniform(5000.0, 11500.0)
    y = fft_filter(x, lambda f: (f / low) ** 2 / (1.0 + (f / low) ** 2) / np.sqrt(1.0 + (f / high) ** 8))
    kind = rng.random()
    if kind < 0.3:
        drive = rng.uniform(1.5, 6.0)
        y = np.tanh(drive * y) / drive
    elif kind < 0.5:
        limit = rng.uniform(0.2, 0.8) * (np.max(np.abs(y)) + 1e-9)
        y = np.clip(y, -limit, limit)
    elif kind < 0.6:
        y = y + rng.uniform(0.05, 0.3) * y * y - rng.uniform(0.0, 0.2) * y * y * y
    return y.astype(np.float32)


def noise(n, rng, tilt=None):
    nrng = np.random.default_rng(rng.getrandbits(32))
    w = nrng.standard_normal(n).astype(np.float32)
    tilt = rng.uniform(-1.0, 0.3) if tilt is None else tilt
    y = fft_filter(w, lambda f: np.maximum(f, 20.0) ** (tilt / 2.0))
    return y / (np.sqrt(np.mean(y * y)) + 1e-12)


def talker(pool, n, rng, activity):
    """Utterances from the pool with pauses, at a random active-speech level."""
    out = np.zeros(n, dtype=np.float32)
    pos = rng.randint(0, int(0.5 * RATE))
    while pos < n:
        u = pool[rng.randrange(len(pool))]
        off = rng.randrange(max(1, len(u) - RATE // 2))
        u = u[off:off + rng.randint(RATE // 2, 4 * RATE)]
        end = min(n, pos + len(u))
        out[pos:end] += u[:end - pos] * rng.uniform(0.6, 1.0)
        pos = end + int(rng.expovariate(1.0 / (0.6 / activity)) * RATE)
    rms = np.sqrt(np.mean(out[out != 0] ** 2)) if np.any(out != 0) else 1.0
    return out / (rms + 1e-9)


def db(x):
    return 10.0 ** (x / 20.0)


def make_example(pool, n, rng):
    """(mic, ref, target) of n samples."""
    kind = rng.random()
    far = talker(pool, n, rng, rng.uniform(0.4, 1.0)) * db(rng.uniform(-38.0, -16.0))
    near = talker(pool, n, rng, rng.uniform(0.4, 1.0)) * db(rng.uniform(-38.0, -16.0))
    if kind < 0.3:  # far end alone
        near[:] = 0.0
        echo_path = True
    elif kind < 0.7:  # double talk
        if rng.random() < 0.5:  # the near end starts later
            near[:rng.randint(0, n // 2)] = 0.0
        echo_path = True
    elif kind < 0.9:  # a headset: the loopback never reaches the microphone
        echo_path = False
    else:  # near end alone
        far[:] = 0.0
        echo_path = True
    mic = np.zeros(n, dtype=np.float32)
    if echo_path and np.any(far != 0):
        echo = convolve(loudspeaker(far, rng), room_response(rng))
        e_rms = np.sqrt(np.mean(echo ** 2)) + 1e-12
        n_rms = np.sqrt(np.mean(near[near != 0] ** 2)) if np.any(near != 0) else np.sqrt(np.mean(far ** 2))
        # echo-to-near-end ratio -10..+10 dB
        echo *= n_rms * db(rng.uniform(-10.0, 10.0)) / e_rms
        mic += echo
    # The target is everything but the echo: the near end with the room's noise and
    # the microphone's floor. Removing noise is not the canceller's job, and a mask
    # that learns to would also eat into voices unlike the training speech.
    level = np.sqrt(np.mean((mic + near) ** 2)) + 1e-9
    if rng.random() < 0.7:  # background noise
        near = near + noise(n, rng) * level * db(-rng.uniform(15.0, 50.0))
    near = near + noise(n, rng, tilt=0.0) * db(-rng.uniform(60.0, 85.0))  # the microphone's own floor
    mic += near
    if rng.random() < 0.3:  # 16 kHz material brought to 24 kHz: nothing above 8 kHz
        cut = lambda f: (f < 7800.0).astype(np.float64)
        mic = fft_filter(mic, cut)
        far = fft_filter(far, cut)
        near = fft_filter(near, cut)
    gain = db(rng.uniform(-12.0, 12.0))
    ref_gain = db(rng.uniform(-12.0, 12.0))
    peak = max(np.max(np.abs(mic * gain)), np.max(np.abs(far * ref_gain)), 1e-9)
    if peak > 0.99:
        gain *= 0.99 / peak
        ref_gain *= 0.99 / peak
    return mic * gain, far * ref_gain, near * gain


def make_batch(pool, batch, n, rng):
    mics, refs, targets = zip(*(make_example(pool, n, rng) for _ in range(batch)))
    return (torch.from_numpy(np.stack(mics)), torch.from_numpy(np.stack(refs)), torch.from_numpy(np.stack(targets)))


def loss_fn(out, target, mic):
    """Error energy over target energy in dB, floored 40 dB under the microphone. The
    last 384 samples lack later blocks of the overlap-add and are left out."""
    out, target, mic = out[:, :-(BLOCK - HOP)], target[:, :-(BLOCK - HOP)], mic[:, :-(BLOCK - HOP)]
    floor = 1e-4 * (mic * mic).sum(-1) + 1e-9
    err = ((out - target) ** 2).sum(-1)
    ref = (target * target).sum(-1)
    return (10.0 * torch.log10(err + floor) - 10.0 * torch.log10(ref + floor)).mean()


# ---------------------------------------------------------------- training

def export(model, path):
    step = EchoMaskStep(model).eval()
    args = (torch.zeros(1, 1, BINS), torch.zeros(1, LAYERS, UNITS, 2), torch.zeros(1, 1, BINS))
    tmp = path + ".tmp"
    with torch.no_grad():
        torch.onnx.export(step, args, tmp, input_names=["input_3", "input_5", "input_4"],
                          output_names=["Identity", "Identity_1"], opset_version=17, do_constant_folding=True)
    os.replace(tmp, path)


def worker(rank, opts, cache):
    torch.set_num_threads(1)
    pool = load_speech_pool(cache)
    os.environ.setdefault("MASTER_ADDR", "127.0.0.1")
    dist.init_process_group("gloo", rank=rank, world_size=opts.workers)
    torch.manual_seed(opts.seed)
    model = EchoMask()
    ddp = nn.parallel.DistributedDataParallel(model)
    optim = torch.optim.Adam(ddp.parameters(), lr=opts.lr)
    rng = random.Random(opts.seed * 1000 + rank)
    valid_rng = random.Random(opts.seed + 999)
    n = int(opts.seconds * RATE) // HOP * HOP
    valid = make_batch(pool, 24, n, valid_rng) if rank == 0 else None
    log = []
    start = time.time()
    for step in range(1, opts.steps + 1):
        lr = opts.lr * min(1.0, step / 200) * (0.1 ** (step / opts.steps))
        for g in optim.param_groups:
            g["lr"] = lr
        mic, ref, target = make_batch(pool, opts.batch, n, rng)
        out = run_canceller(ddp, mic, ref)
        loss = loss_fn(out, target, mic)
        optim.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(ddp.parameters(), 3.0)
        optim.step()
        if rank == 0 and (step % opts.report == 0 or step == opts.steps):
            with torch.no_grad():
                v = loss_fn(run_canceller(model, valid[0], valid[1]), valid[2], valid[0]).item()
            entry = {"step": step, "train_loss": round(loss.item(), 3), "valid_loss": round(v, 3),
                     "lr": lr, "minutes": round((time.time() - start) / 60.0, 1)}
            log.append(entry)
            print(json.dumps(entry), flush=True)
            torch.save(model.state_dict(), opts.out + ".pt")
            export(model, opts.out)
    if rank == 0:
        with open(opts.out + ".json", "w") as f:
            json.dump({"seed": opts.seed, "workers": opts.workers, "steps": opts.steps, "batch": opts.batch,
                       "seconds": opts.seconds, "lr": opts.lr, "speech": opts.speech, "log": log}, f, indent=1)
    dist.destroy_process_group()


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--out", required=True, help="the ONNX file to write (a .pt and a .json log go beside it)")
    p.add_argument("--steps", type=int, default=3000)
    p.add_argument("--batch", type=int, default=8, help="examples per worker and step")
    p.add_argument("--seconds", type=float, default=2.5, help="length of one example")
    p.add_argument("--lr", type=float, default=1e-3)
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--seed", type=int, default=7)
    p.add_argument("--speech", type=int, default=400, help="espeak-ng calls (each several sentences) in the speech pool")
    p.add_argument("--speech-cache", default="", help="where to keep the speech pool between runs "
                   "(a path prefix; default: beside --out)")
    p.add_argument("--report", type=int, default=50)
    p.add_argument("--port", default="29517")
    opts = p.parse_args()
    os.environ["MASTER_PORT"] = opts.port
    t = time.time()
    cache = build_speech_pool(opts.speech, opts.seed, max(opts.workers, 2),
                              opts.speech_cache or f"{opts.out}.speech{opts.speech}-{opts.seed}")
    pool = load_speech_pool(cache)
    print(f"speech pool: {len(pool)} recordings, {pool.minutes():.1f} minutes ({time.time() - t:.0f} s)", flush=True)
    mp.spawn(worker, args=(opts, cache), nprocs=opts.workers, join=True)


if __name__ == "__main__":
    sys.exit(main())
