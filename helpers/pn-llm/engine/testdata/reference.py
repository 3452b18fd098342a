"""Forward passes of the two architectures in numpy, over a whole token
sequence at once (no cache: every position attends through an explicit mask),
written from the architectures' published descriptions. Keys and values pass
through float16 as the engine stores them; everything else is float64."""

import numpy as np


# The integer kernel sets multiply every quantised matrix by its input
# quantised per row and per group to int8 (q = round(x * 127 / max|x|) in
# float32); when this is set the passes here do the same.
INT8_ACTIVATIONS = False


def quantise_rows(x, group):
    xf = np.asarray(x, dtype=np.float32)
    g = xf.reshape(xf.shape[0], xf.shape[1] // group, group)
    top = np.abs(g).max(axis=2, keepdims=True)
    safe = np.where(top > 0, top, np.float32(1))
    inv = np.where(top > 0, np.float32(127) / safe, np.float32(0)).astype(np.float32)
    q = np.clip(np.rint(g * inv), -127, 127).astype(np.float64)
    scale = (top / np.float32(127)).astype(np.float64)
    return (q * scale).reshape(xf.shape)


def lin(x, w):
    """x [T, cols] times the matrix w [rows, cols]; w carries group_size when
    it is stored quantised."""
    group = getattr(w, "group_size", None)
    x = np.asarray(x, dtype=np.float64)
    if INT8_ACTIVATIONS and group:
        x = quantise_rows(x, group)
    return x @ np.asarray(w).T


def rms(x, w=None, eps=1e-6):
    x = np.asarray(x, dtype=np.float64)
    y = x / np.sqrt(np.mean(x * x, axis=-1, keepdims=True) + eps)
    return y if w is None else y * w


def gelu_tanh(x):
    return 0.5 * x * (1.0 + np.tanh(np.sqrt(2.0 / np.pi) * (x + 0.044715 * x ** 3)))


def silu(x):
    return x / (1.0 + np.exp(-x))


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def softplus(x):
    return np.where(x > 20, x, np.log1p(np.exp(np.minimum(x, 20))))


def f16(x):
    return np.asarray(x, dtype=np.float64).astype(np.float16).astype(np.float64)


def rope_freqs(span, angles, theta, denominator):
    f = np.zeros(span // 2, dtype=np.float64)
    for i in range(min(angles, span // 2)):
        f[i] = np.float32(1.0 / theta ** (2.0 * i / denominator))
    return f


def apply_rope(x, positions, span, freqs):
    """x [T, heads, D]: pairs (i, i + span/2) turn by position * freqs[i]."""
    x = np.array(x, dtype=np.float64)
    half = span // 2
    ang = positions[:, None].astype(np.float64) * freqs[None, :]  # [T, half]
    c, s = np.cos(ang)[:, None, :], np.sin(ang)[:, None, :]
    a, b = x[..., :half].copy(), x[..., half:span].copy()
    x[..., :half] = a * c - b * s
    x[..., half:span] = b * c + a * s
    return x


def attention(q, k, v, scale, window):
    """q [T, H, D], k/v [T, KVH, D]; causal, and limited to the last `window`
    positions when window > 0."""
    T, H, D = q.shape
    kvh = k.shape[1]
    group = H // kvh
    i = np.arange(T)[:, None]
    j = np.arange(T)[None, :]
    mask = j <= i
    if window > 0:
        mask &= j > i - window
    out = np.zeros((T, H, v.shape[2]))
    for h in range(H):
        g = h // group
        s = (q[:, h, :] @ k[:, g, :].T) * scale
        s = np.where(mask, s, -np.inf)
        s = s - s.max(axis=1, keepdims=True)
        p = np.exp(s)
        p /= p.sum(axis=1, keepdims=True)
        out[:, h, :] = p @ v[:, g, :]
    return out


def gemma4_forward(cfg, W, ids):
    """Logits [T, vocab] of the gemma4_text architecture. Optional parts, each
    off when the configuration leaves it out: per-layer inputs, later layers
    that reuse an earlier layer's keys and values, and full-attention layers
    whose values are their keys (one projection, with their own head count)."""
    c = cfg
    T = len(ids)
    ids = np.asarray(ids)
    Hd, L = c["hidden_size"], c["num_hidden_layers"]
    heads, eps = c["num_attention_heads"], c["rms_norm_eps"]
    P = c.get("hidden_size_per_layer_input") or 0
    first_shared = L - (c.get("num_kv_shared_layers") or 0)
    types = c["layer_types"]
    pos = np.arange(T)
    E = W["model.embed_tokens"].astype(np.float64)
    # sqrt(hidden) as bfloat16, the value the released weights run with
    x = E[ids] * _bf16(np.sqrt(np.float32(Hd)))
    if P:
        ple = W["model.embed_tokens_per_layer"].astype(np.float64)[ids].reshape(T, L, P) * np.sqrt(P)
        proj = lin(x, W["model.per_layer_model_projection"]) * Hd ** -0.5
        proj = rms(proj.reshape(T, L, P), W["model.per_layer_projection_norm.weight"], eps)
        pli = (proj + ple) * 2 ** -0.5
    kv = {}
    for i in range(L):
        p = "model.layers.%d." % i
        sliding = types[i] == "sliding_attention"
        D = c["head_dim"] if sliding else c["global_head_dim"]
        k_is_v = bool(c.get("attention_k_eq_v")) and not sliding
        kvh = c["num_global_key_value_heads"] if k_is_v else c["num_key_value_heads"]
        rp = c["rope_parameters"]["sliding_attention" if sliding else "full_attention"]
        if rp.get("rope_type") == "proportional":
            span = D
            freqs = rope_freqs(D, int(rp["partial_rotary_factor"] * D / 2), rp["rope_theta"], D)
        else:
            span = int(D * rp.get("partial_rotary_factor", 1.0))
            freqs = rope_freqs(span, span // 2, rp["rope_theta"], span)
        xn = rms(x, W[p + "input_layernorm.weight"], eps)
        q = lin(xn, W[p + "self_attn.q_proj"]).reshape(T, heads, D)
        q = apply_rope(rms(q, W[p + "self_attn.q_norm.weight"], eps), pos, span, freqs)
        if i < first_shared:
            k = lin(xn, W[p + "self_attn.k_proj"]).reshape(T, kvh, D)
            # values: the key projection itself (before the key's norm and
            # rotation) where keys are values, else their own projection
            v = k if k_is_v else lin(xn, W[p + "self_attn.v_proj"]).reshape(T, kvh, D)
            k = apply_rope(rms(k, W[p + "self_attn.k_norm.weight"], eps), pos, span, freqs)
            v = rms(v, None, eps)
            kv[i] = (f16(k), f16(v))
            k, v = kv[i]
        else:
            src = max(j for j in range(first_shared) if types[j] == types[i])
            k, v = kv[src]
        a = attention(q, k, v, 1.0, c["sliding_window"] if sliding else 0)
        o = lin(a.reshape(T, heads * D), W[p + "self_attn.o_proj"])
        x = x + rms(o, W[p + "post_attention_layernorm.weight"], eps)
        h = rms(x, W[p + "pre_feedforward_layernorm.weight"], eps)
        m = lin(gelu_tanh(lin(h, W[p + "mlp.gate_proj"])) * lin(h, W[p + "mlp.up_proj"]), W[p + "mlp.down_proj"])
        x = x + rms(m, W[p + "post_feedforward_layernorm.weight"], eps)
        if P:
            g = gelu_tanh(lin(x, W[p + "per_layer_input_gate"])) * pli[:, i, :]
            x = x + rms(lin(g, W[p + "per_layer_projection"]), W[p + "post_per_layer_input_norm.weight"], eps)
        if p + "layer_scalar" in W:
            x = x * W[p + "layer_scalar"][0]
    logits = lin(rms(x, W["model.norm.weight"], eps), W["model.embed_tokens"])
    cap = c["final_logit_softcapping"]
    return np.tanh(logits / cap) * cap


def _bf16(v):
    u = np.array([v], dtype=np.float32).view(np.uint32).astype(np.uint64)
    u = (u + 0x7FFF + ((u >> 16) & 1)) >> 16 << 16
    return float(u.astype(np.uint32).view(np.float32)[0])


def qwen35_forward(cfg, W, ids):
    """Logits [T, vocab] of the qwen3_5 architecture."""
    c = cfg
    T = len(ids)
    ids = np.asarray(ids)
    L, heads, kvh, D = c["num_hidden_layers"], c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
    hk, hv, dk, dv, K = (c["linear_num_key_heads"], c["linear_num_value_heads"], c["linear_key_head_dim"],
                         c["linear_value_head_dim"], c["linear_conv_kernel_dim"])
    eps = c["rms_norm_eps"]
    pos = np.arange(T)
    rp = c["rope_parameters"]
    span = int(D * rp["partial_rotary_factor"])
    freqs = rope_freqs(span, span // 2, rp["rope_theta"], span)
    x = W["model.embed_tokens"].astype(np.float64)[ids]
    for i in range(L):
        p = "model.layers.%d." % i
        xn = rms(x, W[p + "input_layernorm.weight"], eps)
        if c["layer_types"][i] == "linear_attention":
            a_ = p + "linear_attn."
            qkv = lin(xn, W[a_ + "in_proj_qkv"])
            z = lin(xn, W[a_ + "in_proj_z"]).reshape(T, hv, dv)
            b = lin(xn, W[a_ + "in_proj_b"])
            a = lin(xn, W[a_ + "in_proj_a"])
            C = qkv.shape[1]
            w = W[a_ + "conv1d.weight"].reshape(C, K)
            padded = np.concatenate([np.zeros((K - 1, C)), qkv], axis=0)
            conv = np.stack([silu(sum(w[:, j] * padded[t + j] for j in range(K))) for t in range(T)])
            q = conv[:, :hk * dk].reshape(T, hk, dk)
            k = conv[:, hk * dk:2 * hk * dk].reshape(T, hk, dk)
            v = conv[:, 2 * hk * dk:].reshape(T, hv, dv)
            q = q / np.sqrt((q * q).sum(-1, keepdims=True) + 1e-6) * dk ** -0.5
            k = k / np.sqrt((k * k).sum(-1, keepdims=True) + 1e-6)
            g = np.exp(-np.exp(W[a_ + "A_log"]) * softplus(a + W[a_ + "dt_bias"]))
            beta = sigmoid(b)
            S = np.zeros((hv, dv, dk))
            y = np.zeros((T, hv, dv))
            for t in range(T):
                for h in range(hv):
                    kh = h // (hv // hk)
                    S[h] *= g[t, h]
                    delta = (v[t, h] - S[h] @ k[t, kh]) * beta[t, h]
                    S[h] += np.outer(delta, k[t, kh])
                    y[t, h] = S[h] @ q[t, kh]
            y = rms(y, W[a_ + "norm.weight"], eps) * silu(z)
            o = lin(y.reshape(T, hv * dv), W[a_ + "out_proj"])
        else:
            s_ = p + "self_attn."
            qg = lin(xn, W[s_ + "q_proj"]).reshape(T, heads, 2 * D)
            q, gate = qg[..., :D], qg[..., D:]
            q = apply_rope(rms(q, W[s_ + "q_norm.weight"], eps), pos, span, freqs)
            k = lin(xn, W[s_ + "k_proj"]).reshape(T, kvh, D)
            k = apply_rope(rms(k, W[s_ + "k_norm.weight"], eps), pos, span, freqs)
            v = lin(xn, W[s_ + "v_proj"]).reshape(T, kvh, D)
            att = attention(q, f16(k), f16(v), D ** -0.5, 0) * sigmoid(gate)
            o = lin(att.reshape(T, heads * D), W[s_ + "o_proj"])
        x = x + o
        h = rms(x, W[p + "post_attention_layernorm.weight"], eps)
        x = x + lin(silu(lin(h, W[p + "mlp.gate_proj"])) * lin(h, W[p + "mlp.up_proj"]), W[p + "mlp.down_proj"])
    return lin(rms(x, W["model.norm.weight"], eps), W["lm_head"])


def greedy(forward, cfg, W, prompt, steps):
    """Greedy continuation: at each step the whole sequence runs again."""
    ids = list(prompt)
    out = []
    first_logits = None
    for _ in range(steps):
        logits = forward(cfg, W, ids)[-1]
        if first_logits is None:
            first_logits = logits
        nxt = int(np.argmax(logits))
        out.append(nxt)
        ids.append(nxt)
    return first_logits, out
