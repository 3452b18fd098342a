"""Writers for tiny model snapshots: safetensors files, MLX-style affine
quantisation, bfloat16 and float16 storage, and BPE tokenizers of both styles
with a naive reference encoder. Written for the engine's tests; independent of
the engine's C++."""

import json
import struct

import numpy as np

SPACE_MARK = "\u2581"


# ---------------------------------------------------------------- storage

def bf16_bits(x):
    """float32 -> bfloat16 bit patterns (uint16), rounding to nearest even."""
    u = np.asarray(x, dtype=np.float32).view(np.uint32).astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) >> 16
    return u.astype(np.uint16)


def bf16_value(bits):
    return (bits.astype(np.uint32) << 16).view(np.float32)


def bf16_round(x):
    return bf16_value(bf16_bits(x))


class Tensor:
    def __init__(self, dtype, shape, raw):
        self.dtype, self.shape, self.raw = dtype, list(shape), raw


def t_f32(a):
    a = np.ascontiguousarray(a, dtype=np.float32)
    return Tensor("F32", a.shape, a.tobytes())


def t_bf16(a):
    a = np.asarray(a, dtype=np.float32)
    return Tensor("BF16", a.shape, np.ascontiguousarray(bf16_bits(a)).tobytes())


def t_f16(a):
    a = np.ascontiguousarray(a, dtype=np.float16)
    return Tensor("F16", a.shape, a.tobytes())


def write_safetensors(path, tensors, metadata=None):
    header = {}
    offset = 0
    blobs = []
    for name in sorted(tensors):
        t = tensors[name]
        header[name] = {"dtype": t.dtype, "shape": t.shape, "data_offsets": [offset, offset + len(t.raw)]}
        offset += len(t.raw)
        blobs.append(t.raw)
    if metadata is not None:
        header["__metadata__"] = metadata
    h = json.dumps(header, separators=(",", ":")).encode()
    h += b" " * ((8 - len(h) % 8) % 8)
    with open(path, "wb") as f:
        f.write(struct.pack("<Q", len(h)))
        f.write(h)
        for b in blobs:
            f.write(b)


# ----------------------------------------------------------- quantisation

def quantize(w, bits, group_size, scale_dtype="BF16"):
    """MLX affine quantisation of a [rows, cols] matrix: per group of
    group_size columns a scale and a bias with w ~ scale * q + bias, q packed
    into little-endian uint32 words, element j of a word in bits [bits*j,
    bits*(j+1)). Returns the stored tensors and the dequantised float32 matrix
    the stored values stand for."""
    w = np.asarray(w, dtype=np.float32)
    rows, cols = w.shape
    assert cols % group_size == 0 and 32 % bits == 0
    levels = (1 << bits) - 1
    g = w.reshape(rows, cols // group_size, group_size)
    lo = g.min(axis=2)
    hi = g.max(axis=2)
    scale = np.maximum(hi - lo, 1e-8) / levels
    if scale_dtype == "BF16":
        scale_s, bias_s = bf16_round(scale), bf16_round(lo)
    else:
        scale_s, bias_s = scale.astype(np.float16).astype(np.float32), lo.astype(np.float16).astype(np.float32)
    q = np.clip(np.rint((g - bias_s[..., None]) / scale_s[..., None]), 0, levels).astype(np.uint32)
    q = q.reshape(rows, cols)
    per = 32 // bits
    words = np.zeros((rows, cols // per), dtype=np.uint32)
    for j in range(per):
        words |= q[:, j::per] << np.uint32(bits * j)
    deq = (q.reshape(rows, cols // group_size, group_size) * scale_s[..., None] + bias_s[..., None])
    deq = deq.reshape(rows, cols).astype(np.float32)
    maker = t_bf16 if scale_dtype == "BF16" else t_f16
    stored = {
        "weight": Tensor("U32", words.shape, np.ascontiguousarray(words).tobytes()),
        "scales": maker(scale_s),
        "biases": maker(bias_s),
    }
    return stored, deq


class QuantValues(np.ndarray):
    """The float values of a quantised matrix, knowing its group size."""

    def __array_finalize__(self, obj):
        self.group_size = getattr(obj, "group_size", None)


class Weights:
    """Collects a snapshot's tensors and the float values the model computes
    with (what the stored tensors stand for)."""

    def __init__(self):
        self.stored = {}
        self.values = {}
        self.overrides = {}

    def linear(self, name, w, bits=4, group_size=64, scale_dtype="BF16", dense=None, override=False):
        """A matrix stored quantised, or dense ("BF16", "F16", "F32")."""
        if dense is not None:
            w = np.asarray(w, dtype=np.float32)
            if dense == "BF16":
                self.stored[name + ".weight"] = t_bf16(w)
                self.values[name] = bf16_round(w)
            elif dense == "F16":
                self.stored[name + ".weight"] = t_f16(w)
                self.values[name] = w.astype(np.float16).astype(np.float32)
            else:
                self.stored[name + ".weight"] = t_f32(w)
                self.values[name] = w
            if override:
                self.overrides[name] = False
            return
        stored, deq = quantize(w, bits, group_size, scale_dtype)
        for k, t in stored.items():
            self.stored[name + "." + k] = t
        self.values[name] = deq.view(QuantValues)
        self.values[name].group_size = group_size
        if override:
            self.overrides[name] = {"group_size": group_size, "bits": bits}

    def vector(self, name, v, dtype="BF16"):
        v = np.asarray(v, dtype=np.float32)
        if dtype == "BF16":
            self.stored[name] = t_bf16(v)
            self.values[name] = bf16_round(v)
        else:
            self.stored[name] = t_f32(v)
            self.values[name] = v


# -------------------------------------------------------------- tokenizers

def bytes_to_unicode():
    bs = list(range(33, 127)) + list(range(161, 173)) + list(range(174, 256))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, [chr(c) for c in cs]))


def train_merges(words, count):
    """Greedy BPE training over lists of symbols: most frequent pair first,
    ties by first occurrence. Deterministic."""
    words = [list(w) for w in words]
    merges = []
    for _ in range(count):
        freq = {}
        order = []
        for w in words:
            for a, b in zip(w, w[1:]):
                if (a, b) not in freq:
                    freq[(a, b)] = 0
                    order.append((a, b))
                freq[(a, b)] += 1
        if not freq:
            break
        best = max(order, key=lambda p: (freq[p], -order.index(p)))
        if freq[best] < 2:
            break
        merges.append(best)
        new_words = []
        for w in words:
            out = []
            i = 0
            while i < len(w):
                if i + 1 < len(w) and (w[i], w[i + 1]) == best:
                    out.append(w[i] + w[i + 1])
                    i += 2
                else:
                    out.append(w[i])
                    i += 1
            new_words.append(out)
        words = new_words
    return merges


def naive_bpe(symbols, ranks):
    """Merges the lowest-ranked adjacent pair (leftmost on ties) until none
    applies; quadratic and obviously correct."""
    symbols = list(symbols)
    while True:
        best = None
        for i in range(len(symbols) - 1):
            r = ranks.get((symbols[i], symbols[i + 1]))
            if r is not None and (best is None or r < best[0]):
                best = (r, i)
        if best is None:
            return symbols
        i = best[1]
        symbols[i:i + 2] = [symbols[i] + symbols[i + 1]]


class SentencePieceStyle:
    """Byte-fallback BPE over text whose spaces become U+2581; the whole
    normalised text is one word (the split pattern is a plain space)."""

    def __init__(self, specials, chars, corpus, merge_count):
        self.specials = specials
        vocab = {}
        for s in specials:
            vocab[s] = len(vocab)
        for b in range(256):
            vocab["<0x%02X>" % b] = len(vocab)
        for c in chars:
            if c not in vocab:
                vocab[c] = len(vocab)
        norm = [c.replace(" ", SPACE_MARK) for c in corpus]
        merges = train_merges([[ch for ch in w] for w in norm], merge_count)
        self.merges = []
        for a, b in merges:
            if a in vocab and b in vocab:
                self.merges.append((a, b))
                if a + b not in vocab:
                    vocab[a + b] = len(vocab)
        self.vocab = vocab
        self.ranks = {m: i for i, m in enumerate(self.merges)}
        self.inv = {i: s for s, i in vocab.items()}

    def json(self):
        return {
            "version": "1.0",
            "truncation": None,
            "padding": None,
            "added_tokens": [
                {"id": self.vocab[s], "content": s, "single_word": False, "lstrip": False, "rstrip": False,
                 "normalized": False, "special": True} for s in self.specials],
            "normalizer": {"type": "Replace", "pattern": {"String": " "}, "content": SPACE_MARK},
            "pre_tokenizer": {"type": "Split", "pattern": {"String": " "}, "behavior": "MergedWithPrevious",
                              "invert": False},
            "post_processor": None,
            "decoder": {"type": "Sequence", "decoders": [
                {"type": "Replace", "pattern": {"String": SPACE_MARK}, "content": " "},
                {"type": "ByteFallback"}, {"type": "Fuse"}]},
            "model": {"type": "BPE", "dropout": None, "unk_token": "<unk>", "continuing_subword_prefix": None,
                      "end_of_word_suffix": None, "fuse_unk": True, "byte_fallback": True, "ignore_merges": False,
                      "vocab": self.vocab, "merges": ["%s %s" % m for m in self.merges]},
        }

    def encode(self, text):
        out = []
        for is_special, part in split_specials(text, self.specials):
            if is_special:
                out.append(self.vocab[part])
                continue
            syms = []
            for ch in part.replace(" ", SPACE_MARK):
                if ch in self.vocab:
                    syms.append(ch)
                else:
                    syms.extend("<0x%02X>" % b for b in ch.encode())
            out.extend(self.vocab[s] for s in naive_bpe(syms, self.ranks))
        return out

    def token_bytes(self, i):
        s = self.inv.get(i, "")
        if len(s) == 6 and s.startswith("<0x") and s.endswith(">"):
            return bytes([int(s[3:5], 16)])
        return s.replace(SPACE_MARK, " ").encode()


QWEN_PATTERN = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*"
                r"|\s*[\r\n]+|\s+(?!\S)|\s+")
# The same pattern for ASCII text, in Python's own regular expressions.
QWEN_PATTERN_ASCII = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\nA-Za-z0-9]?[A-Za-z]+|[0-9]| ?[^\sA-Za-z0-9]+[\r\n]*"
                      r"|\s*[\r\n]+|\s+(?!\S)|\s+")


class ByteLevelStyle:
    """Byte-level BPE after a regular-expression split, with NFC normalisation."""

    def __init__(self, specials, corpus, merge_count):
        import re
        self.re = re.compile(QWEN_PATTERN_ASCII)
        self.b2u = bytes_to_unicode()
        self.u2b = {v: k for k, v in self.b2u.items()}
        vocab = {}
        for b in range(256):
            vocab[self.b2u[b]] = len(vocab)
        words = []
        for line in corpus:
            for w in self.re.findall(line):
                words.append([self.b2u[b] for b in w.encode()])
        merges = train_merges(words, merge_count)
        self.merges = []
        for a, b in merges:
            self.merges.append((a, b))
            if a + b not in vocab:
                vocab[a + b] = len(vocab)
        self.specials = specials
        self.special_ids = {}
        for s in specials:
            self.special_ids[s] = len(vocab) + len(self.special_ids)
        self.vocab = vocab
        self.ranks = {m: i for i, m in enumerate(self.merges)}
        self.inv = {i: s for s, i in vocab.items()}

    def size(self):
        return len(self.vocab) + len(self.specials)

    def json(self):
        return {
            "version": "1.0",
            "truncation": None,
            "padding": None,
            "added_tokens": [
                {"id": self.special_ids[s], "content": s, "single_word": False, "lstrip": False, "rstrip": False,
                 "normalized": False, "special": True} for s in self.specials],
            "normalizer": {"type": "NFC"},
            "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
                {"type": "Split", "pattern": {"Regex": QWEN_PATTERN}, "behavior": "Isolated", "invert": False},
                {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": False, "use_regex": False}]},
            "post_processor": None,
            "decoder": {"type": "ByteLevel", "add_prefix_space": True, "trim_offsets": True, "use_regex": True},
            "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": "",
                      "end_of_word_suffix": "", "fuse_unk": False, "byte_fallback": False, "ignore_merges": False,
                      "vocab": self.vocab, "merges": [[a, b] for a, b in self.merges]},
        }

    def encode(self, text):
        """For ASCII text only (the split uses the ASCII form of the pattern)."""
        out = []
        for is_special, part in split_specials(text, self.specials):
            if is_special:
                out.append(self.special_ids[part])
                continue
            for w in self.re.findall(part):
                syms = [self.b2u[b] for b in w.encode()]
                out.extend(self.vocab[s] for s in naive_bpe(syms, self.ranks))
        return out

    def token_bytes(self, i):
        for s, sid in self.special_ids.items():
            if sid == i:
                return s.encode()
        return bytes(self.u2b[c] for c in self.inv.get(i, ""))


def split_specials(text, specials):
    """[(is_special, part)], longest special first at each position."""
    out = []
    buf = ""
    i = 0
    by_len = sorted(specials, key=len, reverse=True)
    while i < len(text):
        for s in by_len:
            if text.startswith(s, i):
                if buf:
                    out.append((False, buf))
                    buf = ""
                out.append((True, s))
                i += len(s)
                break
        else:
            buf += text[i]
            i += 1
    if buf:
        out.append((False, buf))
    return out
