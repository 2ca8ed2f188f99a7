"""The process-wide KV cache ledger and the Flux attention wrapper that keeps its
keys and values there."""
import copy
import gc

import pytest
import torch
import torch.nn as nn
from diffusers.models.attention_processor import Attention

from support.flux import tiny_flux_inputs, tiny_flux_model
from support.logs import LogRecorder
from support.parallel import install_runtime_state, pin_world_rank
from support.pipeline_toy import DIM, TXT_TOKENS, _flux_attention, patch_rotary, toy_inputs
from zolvane.distributed import get_kvledger, kvledger
from zolvane.distributed.kvledger import CacheEntry, KvLedger
from zolvane.model_executor.layers import ZolFluxAttentionWrapper, ZolLayerWrappersRegister
from zolvane.model_executor.models.modelshell import ZolModelPipeShell


@pytest.fixture
def ledger():
    return KvLedger()


@pytest.fixture
def layer():
    return nn.Linear(1, 1)


def registered(ledger, layer):
    ledger.register_cache_entry(layer, layer_type="attn")
    return ledger.cache[("attn", layer)]


def test_process_wide_ledger():
    assert get_kvledger() is get_kvledger() is kvledger._KV_LEDGER
    assert isinstance(get_kvledger(), KvLedger)


def test_registering_twice_warns_and_resets(ledger, layer, monkeypatch):
    log = LogRecorder()
    monkeypatch.setattr(kvledger, "logger", log)
    registered(ledger, layer).tensors[0] = torch.ones(1)
    ledger.register_cache_entry(layer, layer_type="attn")
    assert len(ledger.cache) == 1 and ledger.cache[("attn", layer)].tensors == [None]
    assert log.texts("warning") == [
        "Cache for [layer_type, layer]: [attn, <class 'torch.nn.modules.linear.Linear'>] is already initialized, "
        "resetting the cache..."
    ]


@pytest.mark.parametrize("kwargs, error, text", [
    (dict(layer_type="mlp"), ValueError, "Layer type: mlp is not supported. Supported layer type: ['attn']"),
    (dict(layer_type="attn", cache_type="ring"), ValueError,
     "Cache type: ring is not supported. Supported cache type: ['naive_cache']"),
    (dict(layer_type=None), TypeError, "Argument 'layer_type' has incorrect type (expected str, got NoneType)"),
])
def test_registration_refuses_unsupported_types(ledger, layer, kwargs, error, text):
    with pytest.raises(error) as info:
        ledger.register_cache_entry(layer, **kwargs)
    assert str(info.value) == text
    assert len(ledger.cache) == 0


def test_entries_die_with_their_layer(ledger):
    layer = nn.Linear(2, 2)
    registered(ledger, layer)
    ledger.update_and_get_kv_cache(torch.ones(1, 3, 2), layer)
    assert [key for key in ledger.cache] == [("attn", layer)]
    del layer
    gc.collect()
    assert len(ledger.cache) == 0 and list(ledger.cache) == []


def test_whole_update_keeps_a_copy_the_ledger_owns(ledger, layer, monkeypatch):
    registered(ledger, layer)
    new_kv = torch.arange(8.0).view(1, 4, 2)
    stored = ledger.update_and_get_kv_cache(new_kv, layer)
    assert stored is not new_kv and torch.equal(stored, new_kv)
    assert ledger.cache[("attn", layer)].tensors[0] is stored
    # a later patch update writes into the ledger's tensor, never the caller's
    install_runtime_state(monkeypatch, height=2, width=2).set_patched_mode(True)  # patches: tokens [0, 2), [2, 4)
    ledger.update_and_get_kv_cache(torch.full((1, 2, 2), -1.0), layer)
    assert torch.equal(new_kv, torch.arange(8.0).view(1, 4, 2))


def test_whole_update_without_runtime_never_asks_for_its_state(ledger, layer, monkeypatch):
    def fail():
        raise AssertionError("runtime state consulted")

    monkeypatch.setattr("zolvane.distributed.get_runtime_state", fail)
    registered(ledger, layer)
    assert torch.equal(ledger.update_and_get_kv_cache(torch.ones(2, 3), layer), torch.ones(2, 3))


def test_kv_pair_comes_back_as_views_of_one_cache(ledger, layer):
    registered(ledger, layer)
    k, v = torch.randn(1, 2, 5, 4), torch.randn(1, 2, 5, 4)
    keys, values = ledger.update_and_get_kv_cache([k, v], layer, slice_dim=2)
    stored = ledger.cache[("attn", layer)].tensors[0]
    assert stored.shape == (1, 2, 5, 8)
    assert torch.equal(keys, k) and torch.equal(values, v)
    assert keys.data_ptr() == stored.data_ptr() and values._base is stored


@pytest.mark.parametrize("new_kv", [
    [torch.ones(2, 3)],
    [torch.ones(2, 3)] * 3,
    [torch.ones(2, 3), torch.ones(2, 4)],  # would split back at the wrong place
    [torch.ones(2, 3, dtype=torch.float16), torch.ones(2, 3)],  # keys would come back promoted to fp32
    (torch.ones(2, 3), torch.ones(2, 3)),  # neither a tensor nor a list
])
def test_kv_lists_must_be_a_key_value_pair(ledger, layer, new_kv):
    registered(ledger, layer)
    with pytest.raises((ValueError, TypeError)):
        ledger.update_and_get_kv_cache(new_kv, layer)
    assert ledger.cache[("attn", layer)].tensors == [None]


def test_patch_update_writes_the_patch_range_in_place(ledger, layer, monkeypatch):
    state = install_runtime_state(monkeypatch, height=4, width=4)  # patches: tokens [0, 8), [8, 16)
    assert state.pp_patches_token_start_idx_local == [0, 8, 16]
    registered(ledger, layer)
    cache = ledger.update_and_get_kv_cache(torch.zeros(2, 16, 3), layer)

    state.set_patched_mode(True)
    state.next_patch()
    patch = torch.randn(2, 8, 3)
    result = ledger.update_and_get_kv_cache(patch, layer)
    assert result is cache and ledger.cache[("attn", layer)].tensors[0] is cache
    assert torch.equal(cache[:, 8:], patch) and not cache[:, :8].any()


def test_single_patch_replaces_whole_even_in_patch_mode(ledger, layer, monkeypatch):
    install_runtime_state(monkeypatch, num_pipeline_patch=1).set_patched_mode(True)
    registered(ledger, layer)
    first = ledger.update_and_get_kv_cache(torch.zeros(1, 16), layer)
    second = ledger.update_and_get_kv_cache(torch.ones(1, 16), layer)
    assert second is not first and torch.equal(second, torch.ones(1, 16))


def test_patch_update_before_any_whole_update_is_refused(ledger, layer, monkeypatch):
    install_runtime_state(monkeypatch).set_patched_mode(True)
    registered(ledger, layer)
    with pytest.raises(RuntimeError, match="needs a whole-sequence update first"):
        ledger.update_and_get_kv_cache(torch.ones(1, 8), layer)
    assert ledger.cache[("attn", layer)].tensors == [None]


def test_patch_of_the_wrong_size_is_refused(ledger, layer, monkeypatch):
    state = install_runtime_state(monkeypatch)
    registered(ledger, layer)
    cache = ledger.update_and_get_kv_cache(torch.zeros(1, 16, 2), layer).clone()
    state.set_patched_mode(True)
    for bad in (torch.ones(1, 1, 2), torch.ones(1, 16, 2)):  # would broadcast / does not fit the range
        with pytest.raises(ValueError, match="do not fit tokens"):
            ledger.update_and_get_kv_cache(bad, layer)
    assert torch.equal(ledger.cache[("attn", layer)].tensors[0], cache)


@pytest.mark.parametrize("ndim, dim, written_axis", [
    (4, -2, 2),
    (4, 0, 0),
    (5, 4, 4),
    (4, -4, 0),
])
def test_update_in_dim_writes_along_the_given_axis(ledger, ndim, dim, written_axis):
    kv_cache = torch.zeros((3,) * ndim)
    new_kv = torch.ones((3,) * written_axis + (1,) + (3,) * (ndim - written_axis - 1))
    assert ledger._update_kv_in_dim(kv_cache, new_kv, dim, 1, 2) is kv_cache
    assert torch.equal(kv_cache.sum(dim=written_axis).flatten().unique(), torch.tensor([1.0]))
    assert torch.equal(kv_cache.narrow(written_axis, 1, 1), new_kv)


@pytest.mark.parametrize("dim, text", [
    (4, "'dim' argument 4 can not bigger or equal than kv cache dimemsions: 4"),
    (-5, "'dim' argument -5 is out of range for a kv cache of 4 dimensions"),
])
def test_update_in_dim_refuses_dims_out_of_range(ledger, dim, text):
    kv_cache = torch.zeros(2, 2, 2, 2)
    with pytest.raises(ValueError) as info:
        ledger._update_kv_in_dim(kv_cache, torch.ones(2, 2, 2, 2), dim, 0, 2)
    assert str(info.value) == text
    assert not kv_cache.any()


@pytest.mark.parametrize("call", [
    lambda ledger, layer: ledger.update_and_get_kv_cache(torch.ones(1), layer, slice_dim=True),
    lambda ledger, layer: ledger.update_and_get_kv_cache(torch.ones(1), layer, layer_type=1),
    lambda ledger, layer: ledger._update_kv_in_dim(torch.ones(2), torch.ones(1), 0, 0.0, 1),
])
def test_int_and_str_parameters_take_exactly_their_type(ledger, layer, call):
    registered(ledger, layer)
    with pytest.raises(TypeError, match="has incorrect type"):
        call(ledger, layer)


class EqualByValue(nn.Module):  # __eq__ without __hash__: unhashable
    def __eq__(self, other):
        return isinstance(other, EqualByValue)


@pytest.mark.parametrize("bad_layer, text", [
    (EqualByValue(), "a cached layer must be hashable, got EqualByValue: unhashable type"),
    ([nn.Linear(1, 1)], "a cached layer must be hashable, got list"),
    (7, "a cached layer must be weakly referenceable, got int"),
])
def test_registration_refuses_layers_it_cannot_key(ledger, bad_layer, text):
    with pytest.raises(TypeError) as info:
        ledger.register_cache_entry(bad_layer, layer_type="attn")
    assert str(info.value).startswith(text)
    assert len(ledger.cache) == 0


def test_mixed_dtypes_are_refused_not_promoted(ledger, layer, monkeypatch):
    registered(ledger, layer)
    half, full = torch.ones(1, 4, 2, dtype=torch.float16), torch.ones(1, 4, 2)
    with pytest.raises(ValueError) as info:
        ledger.update_and_get_kv_cache([half, full], layer)
    assert str(info.value) == "key and value must have one dtype, got torch.float16 and torch.float32"
    ledger.update_and_get_kv_cache([full, full], layer)
    # a patch in another dtype than the cache is refused too, the cache unchanged
    install_runtime_state(monkeypatch, height=2, width=2).set_patched_mode(True)  # patches: tokens [0, 2), [2, 4)
    with pytest.raises(ValueError, match="dtype torch.float16 do not fit a kv cache of dtype torch.float32"):
        ledger.update_and_get_kv_cache(torch.zeros(1, 2, 4, dtype=torch.float16), layer)
    assert ledger.cache[("attn", layer)].tensors[0].eq(1).all()


def test_patch_after_an_input_size_change_is_refused(ledger, layer, monkeypatch):
    state = install_runtime_state(monkeypatch)  # 4 x 4: 16 tokens
    registered(ledger, layer)
    cache = ledger.update_and_get_kv_cache(torch.ones(1, 16, 2), layer)
    state.set_input_parameters(height=3, width=4)  # 12 tokens, in patches [0, 8), [8, 12)
    state.set_patched_mode(True)
    with pytest.raises(ValueError) as info:  # patch 0 would fit the old cache's range [0, 8)
        ledger.update_and_get_kv_cache(torch.zeros(1, 8, 2), layer)
    assert str(info.value) == ("the kv cache holds 16 tokens along dim 1, but the sequence now has 12: run a "
                               "whole-sequence update at the new size first")
    assert ledger.cache[("attn", layer)].tensors[0] is cache and cache.eq(1).all()
    state.set_patched_mode(False)
    ledger.update_and_get_kv_cache(torch.ones(1, 12, 2), layer)
    state.set_patched_mode(True)
    assert ledger.update_and_get_kv_cache(torch.zeros(1, 8, 2), layer)[:, :8].eq(0).all()


def test_update_errors(ledger, layer):
    with pytest.raises(KeyError) as info:
        ledger.update_and_get_kv_cache(torch.ones(1), layer)
    assert str(info.value) == (
        "Linear has no 'attn' cache in the KV ledger: register it first with "
        "register_cache_entry(layer, layer_type='attn')"
    )
    registered(ledger, layer)
    with pytest.raises(TypeError, match="unexpected keyword"):
        ledger.update_and_get_kv_cache(torch.ones(1), layer, extra=1)
    assert ledger.cache[("attn", layer)].tensors == [None]


def test_custom_get_kv_takes_over(ledger, layer):
    seen = []

    def custom(manager, new_kv, layer_, slice_dim, layer_type, **kwargs):
        seen.append((manager, new_kv.shape, layer_, slice_dim, layer_type, kwargs))
        return "result"

    k = torch.ones(1, 3, 2)
    assert ledger.update_and_get_kv_cache([k, k], layer, 2, custom_get_kv=custom, tag=7) == "result"
    assert seen == [(ledger, (1, 3, 4), layer, 2, "attn", {"tag": 7})]
    assert len(ledger.cache) == 0


def test_cache_entry_slots():
    k, v = torch.ones(1), torch.zeros(1)
    assert CacheEntry("naive_cache", 3).tensors == [None, None, None]
    assert CacheEntry("naive_cache", 2, [k, v]).tensors == [k, v]
    assert CacheEntry("naive_cache", 1, k).tensors == [k]
    with pytest.raises(ValueError, match="num_cache_tensors must be 1"):
        CacheEntry("naive_cache", 2, k)
    with pytest.raises(ValueError, match="num_cache_tensors must be equal to num of tensors"):
        CacheEntry("naive_cache", 3, [k, v])


# -- the Flux attention wrapper ------------------------------------------------------


def wrap_attention(model, monkeypatch):
    """Wraps every diffusers attention layer of ``model`` and registers its cache."""
    pin_world_rank(monkeypatch, 0)
    shell = ZolModelPipeShell.__new__(ZolModelPipeShell)
    model = shell._wrap_layers(model=model, submodule_classes_to_wrap=[Attention])
    shell._register_cache()
    return model, shell.wrapped_layers


@pytest.mark.parametrize("fused, autocast", [(False, None), (True, None), (False, torch.bfloat16),
                                             (True, torch.bfloat16)])
def test_flux_attention_wrapper_is_a_drop_in_on_the_real_model(monkeypatch, fused, autocast):
    model = tiny_flux_model()
    if fused:
        model.fuse_qkv_projections()
    reference = copy.deepcopy(model)
    model, wrappers = wrap_attention(model, monkeypatch)
    assert [type(w) for w in wrappers] == [ZolFluxAttentionWrapper] * 2  # two-stream and single-stream
    inputs = tiny_flux_inputs()
    # Under autocast the keys leave the norms in float32, the values a Linear in
    # bfloat16: the ledger keeps both as attention computes with them.
    with torch.no_grad(), torch.autocast("cpu", dtype=autocast, enabled=autocast is not None):
        out, expected = model(**inputs)[0], reference(**inputs)[0]
    assert out.dtype == expected.dtype and torch.equal(out, expected)
    caches = [get_kvledger().cache[("attn", w)].tensors[0] for w in wrappers]
    assert all(c is not None and c.dtype == (autocast or torch.float32) for c in caches)


@pytest.mark.parametrize("two_stream", [True, False])
def test_flux_attention_wrapper_attends_over_the_cached_sequence_in_patch_mode(monkeypatch, two_stream):
    """A patch's output equals the full-sequence output for that patch when the
    other patches' keys and values come from the cache."""
    state = install_runtime_state(monkeypatch)  # 16 image tokens in patches [0, 8), [8, 16)
    torch.manual_seed(0)
    attn = _flux_attention(two_stream).eval()
    reference = copy.deepcopy(attn)
    wrapper = ZolLayerWrappersRegister.get_wrapper(attn)(attn)
    get_kvledger().register_cache_entry(wrapper, "attn")
    _, _, rotary = toy_inputs()
    g = torch.Generator().manual_seed(3)
    image, text = torch.randn(2, 16, DIM, generator=g), torch.randn(2, TXT_TOKENS, DIM, generator=g)
    changed = image.clone()
    changed[:, 8:] = torch.randn(2, 8, DIM, generator=g)

    def run(layer, image, rotary):
        with torch.no_grad():
            if two_stream:
                return layer(hidden_states=image, encoder_hidden_states=text, image_rotary_emb=rotary)[0]
            return layer(hidden_states=torch.cat([text, image], 1), image_rotary_emb=rotary)[:, TXT_TOKENS:]

    run(wrapper, image, rotary)  # fills the cache with the whole sequence
    cache = get_kvledger().cache[("attn", wrapper)].tensors[0]
    before = cache.clone()
    state.set_patched_mode(True)
    state.next_patch()
    out = run(wrapper, changed[:, 8:], patch_rotary(rotary, 8, 16))

    torch.testing.assert_close(out, run(reference, changed, rotary)[:, 8:])
    assert get_kvledger().cache[("attn", wrapper)].tensors[0] is cache
    assert torch.equal(cache[:, :, :8], before[:, :, :8]) and not torch.equal(cache[:, :, 8:], before[:, :, 8:])


def test_flux_attention_wrapper_refuses_other_layers():
    attn = _flux_attention(True)
    with pytest.raises(ValueError, match="temporal"):
        ZolFluxAttentionWrapper(attn, latte_temporal_attention=True)
    attn.set_processor(type("OtherProcessor", (), {})())
    with pytest.raises(TypeError, match="needs an attention layer with a Flux processor"):
        ZolFluxAttentionWrapper(attn)
    with pytest.raises(ValueError, match="no layer wrapper is registered for Linear"):
        ZolLayerWrappersRegister.get_wrapper(nn.Linear(1, 1))
