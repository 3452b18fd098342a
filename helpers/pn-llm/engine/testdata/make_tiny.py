#!/usr/bin/env python3
"""Writes tiny snapshots of the engine's architectures (real tensor names and
packing, sizes scaled down) with their tokenizers, and the numpy reference's
logits and greedy tokens for them.

    make_tiny.py --out DIR

DIR/gemma4, DIR/gemma4_unified and DIR/qwen35 are snapshot folders;
DIR/reference.json holds the expected outputs."""

import argparse
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference  # noqa: E402
from tinylib import (ByteLevelStyle, SentencePieceStyle, Weights, write_safetensors, t_bf16)  # noqa: E402

CORPUS = [
    "the quick brown fox jumps over the lazy dog",
    "then the other fox thinks that the dog is there",
    "meeting notes: the team agreed on the next steps and the timeline",
    "we will meet again on monday to talk through the notes",
    "it's the thing they'll do, isn't it? we're sure",
]


def write_json(path, obj):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(obj, f, ensure_ascii=False, indent=1)


def normal(rng, shape, std):
    return (rng.standard_normal(shape) * std).astype(np.float32)


# ------------------------------------------------------------------ gemma4

GEMMA_SPECIALS = ["<pad>", "<eos>", "<bos>", "<unk>", "<|turn>", "<turn|>", "<|channel>", "<channel|>"]
GEMMA_TEMPLATE = ("{{ bos_token }}{%- for message in messages -%}"
                  "{{ '<|turn>' + ('model' if message['role'] == 'assistant' else message['role']) + '\\n' }}"
                  "{{ message['content'] | trim }}{{ '<turn|>\\n' }}{%- endfor -%}"
                  "{%- if add_generation_prompt -%}{{ '<|turn>model\\n' }}{%- endif -%}")


def gemma_tokenizer():
    chars = [" ", "\n"] + [chr(c) for c in range(ord("a"), ord("z") + 1)] + list("TMHW0123456789.,!?':") + ["é"]
    chars = [c.replace(" ", "\u2581") for c in chars]
    return SentencePieceStyle(GEMMA_SPECIALS, chars, CORPUS, 48)


def finish_gemma(out, tok, text, W, template):
    """Writes the tokenizer, generation settings and chat template of a gemma4
    snapshot; returns what model_case needs of it."""
    write_json(os.path.join(out, "tokenizer.json"), tok.json())
    write_json(os.path.join(out, "tokenizer_config.json"),
               {"bos_token": "<bos>", "eos_token": "<eos>", "pad_token": "<pad>", "unk_token": "<unk>",
                "add_bos_token": True, "tokenizer_class": "GemmaTokenizer"})
    write_json(os.path.join(out, "generation_config.json"), {"bos_token_id": 2, "eos_token_id": [1, 5]})
    with open(os.path.join(out, "chat_template.jinja"), "w") as f:
        f.write(template)
    values = {k[len("language_model."):]: v for k, v in W.values.items()}
    return tok, text, values, [1, 5]


def gemma_snapshot(out, seed):
    tok = gemma_tokenizer()
    rng = np.random.default_rng(seed)
    vocab = (len(tok.vocab) + 7) // 8 * 8
    H, L, heads, kvh, D, GD, I, P = 64, 4, 4, 2, 16, 32, 128, 32
    types = ["sliding_attention", "full_attention", "sliding_attention", "full_attention"]
    shared = 2
    text = {
        "model_type": "gemma4_text", "hidden_size": H, "num_hidden_layers": L, "intermediate_size": I,
        "num_attention_heads": heads, "num_key_value_heads": kvh, "head_dim": D, "global_head_dim": GD,
        "num_global_key_value_heads": None, "rms_norm_eps": 1e-6, "vocab_size": vocab,
        "vocab_size_per_layer_input": vocab, "hidden_size_per_layer_input": P, "num_kv_shared_layers": shared,
        "sliding_window": 8, "layer_types": types, "final_logit_softcapping": 30.0,
        "use_double_wide_mlp": True, "attention_k_eq_v": False, "enable_moe_block": False,
        "tie_word_embeddings": True, "hidden_activation": "gelu_pytorch_tanh", "max_position_embeddings": 131072,
        "rope_parameters": {
            "full_attention": {"partial_rotary_factor": 0.25, "rope_theta": 1000000.0, "rope_type": "proportional"},
            "sliding_attention": {"rope_theta": 10000.0, "rope_type": "default"}},
    }
    W = Weights()
    pre = "language_model.model."
    W.linear(pre + "embed_tokens", normal(rng, (vocab, H), 0.08), bits=4, group_size=32)
    W.linear(pre + "embed_tokens_per_layer", normal(rng, (vocab, L * P), 0.5), bits=8, group_size=64, override=True)
    W.linear(pre + "per_layer_model_projection", normal(rng, (L * P, H), 0.2), dense="BF16", override=True)
    W.vector(pre + "per_layer_projection_norm.weight", 1 + normal(rng, P, 0.1))
    W.vector(pre + "norm.weight", 1 + normal(rng, H, 0.1))
    for i in range(L):
        p = pre + "layers.%d." % i
        d = D if types[i] == "sliding_attention" else GD
        inter = I * 2 if i >= L - shared else I
        W.linear(p + "self_attn.q_proj", normal(rng, (heads * d, H), 0.15), bits=4, group_size=64)
        if i < L - shared:
            W.linear(p + "self_attn.k_proj", normal(rng, (kvh * d, H), 0.15), bits=4, group_size=64,
                     scale_dtype="F16" if i == 0 else "BF16")
            W.linear(p + "self_attn.v_proj", normal(rng, (kvh * d, H), 0.15), bits=8, group_size=32, override=True)
            W.vector(p + "self_attn.k_norm.weight", 0.5 + normal(rng, d, 0.05))
        W.linear(p + "self_attn.o_proj", normal(rng, (H, heads * d), 0.1), bits=4, group_size=128 if d == 32 else 64)
        W.vector(p + "self_attn.q_norm.weight", 0.5 + normal(rng, d, 0.05))
        W.linear(p + "mlp.gate_proj", normal(rng, (inter, H), 0.15), bits=4, group_size=64)
        W.linear(p + "mlp.up_proj", normal(rng, (inter, H), 0.15), bits=4, group_size=64)
        W.linear(p + "mlp.down_proj", normal(rng, (H, inter), 0.1), bits=4, group_size=64)
        W.linear(p + "per_layer_input_gate", normal(rng, (P, H), 0.15), bits=4, group_size=32)
        W.linear(p + "per_layer_projection", normal(rng, (H, P), 0.2), bits=8, group_size=32)
        for n in ["input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                  "post_feedforward_layernorm", "post_per_layer_input_norm"]:
            W.vector(p + n + ".weight", 1 + normal(rng, H, 0.1))
        W.vector(p + "layer_scalar", [0.8 + 0.1 * i])
    # Tensors of other modalities, which the engine must skip.
    vision = {"vision_tower.encoder.layers.0.mlp.fc1.weight": t_bf16(normal(rng, (8, 8), 1.0)),
              "embed_vision.embedding_projection.weight": t_bf16(normal(rng, (H, 8), 1.0))}
    config = {
        "architectures": ["Gemma4ForConditionalGeneration"], "model_type": "gemma4", "text_config": text,
        "vision_config": {"model_type": "gemma4_vision", "hidden_size": 8}, "eos_token_id": [1, 5],
        "quantization": dict({"group_size": 64, "bits": 4, "mode": "affine"}, **W.overrides),
    }
    os.makedirs(out, exist_ok=True)
    names = sorted(W.stored)
    half = len(names) // 2
    shards = {"model-00001-of-00002.safetensors": {n: W.stored[n] for n in names[:half]},
              "model-00002-of-00002.safetensors": dict({n: W.stored[n] for n in names[half:]}, **vision)}
    weight_map = {}
    for fname, tensors in shards.items():
        write_safetensors(os.path.join(out, fname), tensors, {"format": "mlx"})
        for n in tensors:
            weight_map[n] = fname
    write_json(os.path.join(out, "model.safetensors.index.json"), {"metadata": {}, "weight_map": weight_map})
    write_json(os.path.join(out, "config.json"), config)
    return finish_gemma(out, tok, text, W, GEMMA_TEMPLATE)


def gemma_chat(user):
    return "<bos><|turn>user\n" + user.strip() + "<turn|>\n<|turn>model\n"


# ---------------------------------------------------- gemma4 (unified, k = v)

# Templates of this kind close an empty thought channel when thinking is off.
GEMMA_THOUGHT_TEMPLATE = ("{{ bos_token }}{%- for message in messages -%}"
                          "{{ '<|turn>' + ('model' if message['role'] == 'assistant' else message['role']) + '\\n' }}"
                          "{{ message['content'] | trim }}{{ '<turn|>\\n' }}{%- endfor -%}"
                          "{%- if add_generation_prompt -%}{{ '<|turn>model\\n' }}"
                          "{%- if not enable_thinking | default(false) -%}{{ '<|channel>thought\\n<channel|>' }}"
                          "{%- endif -%}{%- endif -%}")


def gemma_unified_snapshot(out, seed):
    """The larger dense gemma4 layout: no per-layer inputs, no shared caches,
    full-attention layers with wider heads whose values are their keys under
    a single key-value head, and a config of the unified model types."""
    tok = gemma_tokenizer()
    rng = np.random.default_rng(seed)
    vocab = (len(tok.vocab) + 7) // 8 * 8
    H, L, heads, kvh, gkvh, D, GD, I = 64, 6, 4, 2, 1, 16, 32, 128
    types = ["sliding_attention", "sliding_attention", "full_attention"] * 2
    text = {
        "model_type": "gemma4_unified_text", "hidden_size": H, "num_hidden_layers": L, "intermediate_size": I,
        "num_attention_heads": heads, "num_key_value_heads": kvh, "head_dim": D, "global_head_dim": GD,
        "num_global_key_value_heads": gkvh, "attention_k_eq_v": True, "rms_norm_eps": 1e-6, "vocab_size": vocab,
        "hidden_size_per_layer_input": 0, "num_kv_shared_layers": 0, "use_double_wide_mlp": False,
        "sliding_window": 8, "layer_types": types, "final_logit_softcapping": 30.0, "enable_moe_block": False,
        "tie_word_embeddings": True, "hidden_activation": "gelu_pytorch_tanh", "max_position_embeddings": 262144,
        "use_bidirectional_attention": "vision",
        "rope_parameters": {
            "full_attention": {"partial_rotary_factor": 0.25, "rope_theta": 1000000.0, "rope_type": "proportional"},
            "sliding_attention": {"rope_theta": 10000.0, "rope_type": "default"}},
    }
    W = Weights()
    pre = "language_model.model."
    W.linear(pre + "embed_tokens", normal(rng, (vocab, H), 0.08), bits=4, group_size=64)
    # A strong final norm spreads the logits of the small tied embedding, so
    # that greedy decoding has clear winners.
    W.vector(pre + "norm.weight", 4 + normal(rng, H, 0.3))
    for i in range(L):
        p = pre + "layers.%d." % i
        full = types[i] == "full_attention"
        d, kv = (GD, gkvh) if full else (D, kvh)
        W.linear(p + "self_attn.q_proj", normal(rng, (heads * d, H), 0.15), bits=4, group_size=64)
        W.linear(p + "self_attn.k_proj", normal(rng, (kv * d, H), 0.15), bits=4, group_size=32 if full else 64)
        if not full:
            W.linear(p + "self_attn.v_proj", normal(rng, (kv * d, H), 0.15), bits=8, group_size=64, override=True)
        W.vector(p + "self_attn.q_norm.weight", 0.5 + normal(rng, d, 0.05))
        W.vector(p + "self_attn.k_norm.weight", 0.5 + normal(rng, d, 0.05))
        W.linear(p + "self_attn.o_proj", normal(rng, (H, heads * d), 0.1), bits=4, group_size=64)
        W.linear(p + "mlp.gate_proj", normal(rng, (I, H), 0.15), bits=4, group_size=64)
        W.linear(p + "mlp.up_proj", normal(rng, (I, H), 0.15), bits=4, group_size=64)
        W.linear(p + "mlp.down_proj", normal(rng, (H, I), 0.1), bits=4, group_size=128)
        for n in ["input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                  "post_feedforward_layernorm"]:
            W.vector(p + n + ".weight", 1 + normal(rng, H, 0.1))
        W.vector(p + "layer_scalar", [0.9 - 0.05 * i])
    stored = dict(W.stored)
    # The unified model's other modalities are embedders, not towers.
    stored["vision_embedder.patch_dense.weight"] = t_bf16(normal(rng, (H, 8), 1.0))
    stored["embed_audio.embedding_projection.weight"] = t_bf16(normal(rng, (H, 8), 1.0))
    config = {
        "architectures": ["Gemma4UnifiedForConditionalGeneration"], "model_type": "gemma4_unified",
        "text_config": text, "vision_config": {"model_type": "gemma4_unified_vision"},
        "audio_config": {"model_type": "gemma4_unified_audio"}, "eos_token_id": [1, 5], "tie_word_embeddings": True,
        "quantization": dict({"group_size": 64, "bits": 4, "mode": "affine"}, **W.overrides),
    }
    os.makedirs(out, exist_ok=True)
    write_safetensors(os.path.join(out, "model.safetensors"), stored, {"format": "mlx"})
    write_json(os.path.join(out, "config.json"), config)
    return finish_gemma(out, tok, text, W, GEMMA_THOUGHT_TEMPLATE)


def gemma_thought_chat(user):
    return gemma_chat(user) + "<|channel>thought\n<channel|>"


# ------------------------------------------------------------------ qwen3_5

QWEN_SPECIALS = ["<|endoftext|>", "<|im_start|>", "<|im_end|>", "<think>", "</think>"]
QWEN_TEMPLATE = ("{%- for message in messages %}{{- '<|im_start|>' + message.role + '\\n' + message.content + "
                 "'<|im_end|>' + '\\n' }}{%- endfor %}{%- if add_generation_prompt %}"
                 "{{- '<|im_start|>assistant\\n' }}{%- if enable_thinking is defined and enable_thinking is false %}"
                 "{{- '<think>\\n\\n</think>\\n\\n' }}{%- else %}{{- '<think>\\n' }}{%- endif %}{%- endif %}")


def qwen_tokenizer():
    return ByteLevelStyle(QWEN_SPECIALS, CORPUS, 48)


def qwen_snapshot(out, seed):
    tok = qwen_tokenizer()
    rng = np.random.default_rng(seed)
    vocab = (tok.size() + 7) // 8 * 8
    H, L, heads, kvh, D, I = 64, 4, 4, 2, 16, 128
    hk, hv, dk, dv, K = 2, 4, 16, 16, 4
    types = ["linear_attention", "linear_attention", "linear_attention", "full_attention"]
    text = {
        "model_type": "qwen3_5_text", "hidden_size": H, "num_hidden_layers": L, "intermediate_size": I,
        "num_attention_heads": heads, "num_key_value_heads": kvh, "head_dim": D, "rms_norm_eps": 1e-6,
        "vocab_size": vocab, "linear_num_key_heads": hk, "linear_num_value_heads": hv, "linear_key_head_dim": dk,
        "linear_value_head_dim": dv, "linear_conv_kernel_dim": K, "full_attention_interval": 4,
        "layer_types": types, "tie_word_embeddings": False, "attn_output_gate": True,
        "max_position_embeddings": 262144,
        "rope_parameters": {"rope_type": "default", "rope_theta": 10000000, "partial_rotary_factor": 0.25,
                            "mrope_section": [11, 11, 10], "mrope_interleaved": True},
    }
    W = Weights()
    pre = "language_model.model."
    C = 2 * hk * dk + hv * dv
    W.linear(pre + "embed_tokens", normal(rng, (vocab, H), 0.5), bits=4, group_size=64)
    W.linear("language_model.lm_head", normal(rng, (vocab, H), 0.5), bits=8, group_size=64, override=True)
    W.vector(pre + "norm.weight", 1 + normal(rng, H, 0.1))
    for i in range(L):
        p = pre + "layers.%d." % i
        if types[i] == "linear_attention":
            a = p + "linear_attn."
            W.linear(a + "in_proj_qkv", normal(rng, (C, H), 0.2), bits=4, group_size=64)
            W.linear(a + "in_proj_z", normal(rng, (hv * dv, H), 0.2), bits=4, group_size=32)
            W.linear(a + "in_proj_b", normal(rng, (hv, H), 0.2), bits=8, group_size=64, override=True)
            W.linear(a + "in_proj_a", normal(rng, (hv, H), 0.2), bits=8, group_size=64, override=True)
            W.linear(a + "out_proj", normal(rng, (H, hv * dv), 0.1), bits=4, group_size=64)
            W.vector(a + "conv1d.weight", normal(rng, (C, K, 1), 0.4))
            W.vector(a + "dt_bias", normal(rng, hv, 0.5))
            W.vector(a + "A_log", np.log(rng.uniform(1, 16, hv)).astype(np.float32), dtype="F32")
            W.vector(a + "norm.weight", 1 + normal(rng, dv, 0.1))
        else:
            s = p + "self_attn."
            W.linear(s + "q_proj", normal(rng, (heads * D * 2, H), 0.15), bits=4, group_size=64)
            W.linear(s + "k_proj", normal(rng, (kvh * D, H), 0.15), bits=4, group_size=64, scale_dtype="F16")
            W.linear(s + "v_proj", normal(rng, (kvh * D, H), 0.15), bits=4, group_size=64)
            W.linear(s + "o_proj", normal(rng, (H, heads * D), 0.1), bits=4, group_size=64)
            W.vector(s + "q_norm.weight", 0.5 + normal(rng, D, 0.05))
            W.vector(s + "k_norm.weight", 0.5 + normal(rng, D, 0.05))
        W.linear(p + "mlp.gate_proj", normal(rng, (I, H), 0.15), bits=4, group_size=64)
        W.linear(p + "mlp.up_proj", normal(rng, (I, H), 0.15), bits=4, group_size=64)
        W.linear(p + "mlp.down_proj", normal(rng, (H, I), 0.1), bits=4, group_size=128)
        W.vector(p + "input_layernorm.weight", 1 + normal(rng, H, 0.1))
        W.vector(p + "post_attention_layernorm.weight", 1 + normal(rng, H, 0.1))
    stored = dict(W.stored)
    stored["vision_tower.blocks.0.attn.qkv.weight"] = t_bf16(normal(rng, (8, 8), 1.0))
    config = {
        "architectures": ["Qwen3_5ForConditionalGeneration"], "model_type": "qwen3_5", "text_config": text,
        "vision_config": {"depth": 1}, "tie_word_embeddings": False,
        "quantization": dict({"group_size": 64, "bits": 4, "mode": "affine"}, **W.overrides),
    }
    os.makedirs(out, exist_ok=True)
    write_safetensors(os.path.join(out, "model.safetensors"), stored, {"format": "mlx"})
    write_json(os.path.join(out, "config.json"), config)
    write_json(os.path.join(out, "tokenizer.json"), tok.json())
    im_end = tok.special_ids["<|im_end|>"]
    eot = tok.special_ids["<|endoftext|>"]
    write_json(os.path.join(out, "tokenizer_config.json"),
               {"eos_token": "<|im_end|>", "pad_token": "<|endoftext|>", "bos_token": None,
                "tokenizer_class": "Qwen2Tokenizer"})
    write_json(os.path.join(out, "generation_config.json"), {"eos_token_id": [im_end, eot]})
    with open(os.path.join(out, "chat_template.jinja"), "w") as f:
        f.write(QWEN_TEMPLATE)
    values = {}
    for k, v in W.values.items():
        values[k.replace("language_model.", "", 1) if k.startswith("language_model.") else k] = v
    values = {("model." + k[len("model."):] if k.startswith("model.") else k): v for k, v in values.items()}
    return tok, text, values, [im_end, eot]


def qwen_chat(user):
    return "<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"


# ---------------------------------------------------------------- outputs

def min_margin(forward, cfg, W, prompt, tokens):
    """Smallest gap between the best and second-best logit along a greedy run."""
    ids = list(prompt)
    worst = np.inf
    for t in tokens:
        lg = np.sort(forward(cfg, W, ids)[-1])
        worst = min(worst, lg[-1] - lg[-2])
        ids.append(t)
    return worst


def greedy_until(forward, cfg, W, prompt, steps, eos):
    ids = list(prompt)
    out = []
    stopped = False
    for _ in range(steps):
        nxt = int(np.argmax(forward(cfg, W, ids)[-1]))
        if nxt in eos:
            stopped = True
            break
        out.append(nxt)
        ids.append(nxt)
    return out, stopped


def outcome(forward, cfg, W, prompt, tok, chat_ids, eos):
    """The reference outputs of one arithmetic, or None when a greedy step has
    no clear winner (a float32 pass could flip a near tie)."""
    prefill_logits, tokens = reference.greedy(forward, cfg, W, prompt, 12)
    if min_margin(forward, cfg, W, prompt, tokens) < 0.05:
        return None
    chat_tokens, stopped = greedy_until(forward, cfg, W, chat_ids, 8, eos)
    if min_margin(forward, cfg, W, chat_ids, chat_tokens) < 0.05:
        return None
    raw = b"".join(tok.token_bytes(t) for t in chat_tokens)
    return {
        "prefill_logits": [float(x) for x in prefill_logits],
        "greedy": tokens,
        "chat": {"greedy": chat_tokens, "stopped": stopped, "bytes_hex": raw.hex(),
                 "token_hex": [tok.token_bytes(t).hex() for t in chat_tokens]},
    }


def robust_int8(forward, cfg, W, runs):
    """Whether the int8 arithmetic's outputs stay put when its inputs move by
    about float32 rounding: a value next to a rounding boundary of the int8 grid
    would land on either side of it depending on the order of float sums, and
    these tiny models amplify one such step far beyond the tolerance."""
    orig = reference.quantise_rows
    rng = np.random.default_rng(17)

    def nudged(x, group):
        x = np.asarray(x, dtype=np.float64)
        return orig(x + 1e-7 * np.abs(x).max(axis=-1, keepdims=True) * rng.standard_normal(x.shape), group)

    try:
        for ids, first in runs:
            base = forward(cfg, W, ids)[first:]
            for _ in range(2):
                reference.quantise_rows = nudged
                moved = forward(cfg, W, ids)[first:]
                reference.quantise_rows = orig
                if np.abs(moved - base).max() > 1e-4:
                    return False
    finally:
        reference.quantise_rows = orig
    return True


def model_case(name, forward, make, chat, out_dir, tok_seed_base):
    # Try seeds until greedy decoding has a clear winner at every step, in
    # float and with the integer sets' int8 activations ("int8").
    for seed in range(tok_seed_base, tok_seed_base + 50):
        tok, cfg, W, eos = make(os.path.join(out_dir, name), seed)
        rng = np.random.default_rng(seed + 1000)
        low = max(len(tok.specials) if hasattr(tok, "specials") else 0, 8)
        prompt = [int(x) for x in rng.integers(low, cfg["vocab_size"] - 8, size=37)]
        user = "Hello there, how is the team today?"
        chat_ids = tok.encode(chat(user))
        reference.INT8_ACTIVATIONS = False
        exact = outcome(forward, cfg, W, prompt, tok, chat_ids, eos)
        if exact is None:
            continue
        reference.INT8_ACTIVATIONS = True
        int8 = outcome(forward, cfg, W, prompt, tok, chat_ids, eos)
        if int8 is not None:
            # Whether the prompt's logits can be held to the tolerance; the
            # greedy tokens can, having clear winners.
            int8["logits_robust"] = robust_int8(forward, cfg, W, [(prompt, len(prompt) - 1)])
        reference.INT8_ACTIVATIONS = False
        if int8 is None:
            continue
        case = {"seed": seed, "prompt": prompt}
        case.update(exact)
        case["chat"] = dict({"user": user, "ids": chat_ids}, **exact["chat"])
        case["int8"] = int8
        return case
    raise SystemExit("no seed gave a clear greedy run for " + name)


def tokenizer_cases(gemma_tok, qwen_tok):
    gemma_texts = ["the quick brown fox", "Hello wörld 日本 🎉!", "  leading and  double spaces ",
                   "line\nbreak\n\nend", "<|turn>user\nhi there<turn|>\n<|turn>model\n", "thethethe the",
                   "Ünïcödé ünknown", ""]
    qwen_texts = ["Hello world, it's 2024!", "  spaces   and\ttabs\n\nnew lines", "don't STOP believing",
                  "<|im_start|>user\nhi<|im_end|>\n", "the notes they'll meet on monday", "a  b   c\n"]
    cases = []
    for t in gemma_texts:
        cases.append({"tokenizer": "gemma4", "text": t, "ids": gemma_tok.encode(t)})
    for t in qwen_texts:
        cases.append({"tokenizer": "qwen35", "text": t, "ids": qwen_tok.encode(t)})
    return cases


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    result = {
        "gemma4": model_case("gemma4", reference.gemma4_forward, gemma_snapshot, gemma_chat, args.out, 1),
        "gemma4_unified": model_case("gemma4_unified", reference.gemma4_forward, gemma_unified_snapshot,
                                     gemma_thought_chat, args.out, 201),
        "qwen35": model_case("qwen35", reference.qwen35_forward, qwen_snapshot, qwen_chat, args.out, 101),
    }
    result["tokenizer_cases"] = tokenizer_cases(gemma_tokenizer(), qwen_tokenizer())
    g = gemma_tokenizer()
    result["gemma4"]["special_ids"] = {s: g.vocab[s] for s in GEMMA_SPECIALS}
    result["gemma4_unified"]["special_ids"] = result["gemma4"]["special_ids"]
    q = qwen_tokenizer()
    result["qwen35"]["special_ids"] = dict(q.special_ids)
    write_json(os.path.join(args.out, "reference.json"), result)


if __name__ == "__main__":
    main()
