"""The class-proxy registry, its registrations and the transformation walk."""
import collections
import textwrap

import pytest
import torch
from torch import nn

from support.child import run_python

from zolvane.compilers import classswap, reshaper as reshaper_module
from zolvane.compilers.classswap import TransformManager
from zolvane.compilers.reshaper import modify_sub_module, reshaper, transform
from zolvane.nn import modules as zmodules


class Base(nn.Module):
    def forward(self, x):
        return x


class Derived(Base):
    pass


def wrapper(tag):
    return type(f"Wrap{tag}", (zmodules.ZolvaneModuleWrapper,), {"tag": tag})


# ---------------------------------------------------------------- registry


def test_empty_registry_returns_the_same_object():
    m = Base()
    assert TransformManager().transform_module(m) is m


@pytest.mark.parametrize("order, expected_for_derived", [(("base", "derived"), "base"), (("derived", "base"), "derived")])
def test_first_registered_match_wins(order, expected_for_derived):
    classes = {"base": (Base, wrapper("base")), "derived": (Derived, wrapper("derived"))}
    mgr = TransformManager()
    mgr.update_class_proxies(dict(classes[name] for name in order))
    assert mgr.transform_module(Derived()).tag == expected_for_derived
    assert mgr.transform_module(Base()).tag == "base"


def test_re_registration_keeps_position_and_takes_new_class():
    first, second, other = wrapper("first"), wrapper("second"), wrapper("other")
    mgr = TransformManager()
    mgr.update_class_proxies({Base: first, Derived: other})
    assert mgr.update_class_proxies({Base: second}) is None
    assert list(mgr._torch_to_zolvane_cls_map) == [Base, Derived]
    assert mgr.transform_module(Derived()).tag == "second"
    mgr.update_class_proxies({})
    assert len(mgr._torch_to_zolvane_cls_map) == 2


@pytest.mark.parametrize(
    "mapping, got",
    [([(Base, Base)], "list"), (collections.OrderedDict(), "OrderedDict"), (None, "NoneType")],
)
def test_update_class_proxies_requires_exactly_a_dict(mapping, got):
    mgr = TransformManager()
    with pytest.raises(TypeError) as excinfo:
        mgr.update_class_proxies(mapping)
    assert str(excinfo.value) == f"Argument 'torch2zolvane_class_map' has incorrect type (expected dict, got {got})"
    assert mgr._torch_to_zolvane_cls_map == {}


# ---------------------------------------------------------------- path assignment


class Holder(nn.Module):
    def __init__(self):
        super().__init__()
        self.blocks = nn.ModuleList([nn.Sequential(nn.Identity()) for _ in range(4)])
        self.encoder = nn.Module()
        self.by_key = nn.ModuleDict({"0": nn.Identity(), "7": nn.Identity()})


def test_modify_sub_module_at_dotted_paths():
    m = Holder()
    new = nn.ReLU()
    modify_sub_module(m, "blocks.3.norm", new)
    assert m.blocks[3].norm is new
    modify_sub_module(m, "blocks.2", new)
    assert m.blocks[2] is new
    # A missing last attribute is created.
    modify_sub_module(m, "encoder.extra", new)
    assert m.encoder.extra is new
    # Digit keys of a ModuleDict are reached by name, not by position.
    modify_sub_module(m, "by_key.7", new)
    assert m.by_key["7"] is new


@pytest.mark.parametrize("path, part", [("blocks.7", "7"), ("blocks.9.norm", "9"), ("encoder.missing.norm", "missing")])
def test_modify_sub_module_missing_parts(path, part):
    m = Holder()
    with pytest.raises(ModuleNotFoundError) as excinfo:
        modify_sub_module(m, path, nn.ReLU())
    assert str(excinfo.value) == f"Submodule {part} not found."
    assert len(m.blocks) == 4


def test_modify_sub_module_plain_containers():
    box = {"layers": [nn.Identity(), nn.Identity()]}

    class Obj:
        pass

    obj = Obj()
    obj.layers = box["layers"]
    new = nn.ReLU()
    modify_sub_module(obj, "layers.1", new)
    assert obj.layers[1] is new


# ---------------------------------------------------------------- walk


@pytest.fixture
def isolated_registry(monkeypatch):
    """A registry of the test's own, with the system's registrations already done."""
    import zolvane.compilers.proxymaps  # noqa: F401

    mgr = TransformManager()
    monkeypatch.setattr(reshaper_module, "transform_mgr", mgr)
    return mgr


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(8)
        self.inner = nn.Sequential(nn.Linear(8, 8), nn.LayerNorm(8))

    def forward(self, x):
        return self.inner(self.norm(x))


class Model(nn.Module):
    def __init__(self):
        super().__init__()
        self.blocks = nn.ModuleList([Block(), Block()])
        self.head = nn.Linear(8, 2)

    def forward(self, x):
        for b in self.blocks:
            x = b(x)
        return self.head(x)


def test_walk_without_registered_classes_changes_nothing(isolated_registry):
    m = Model()
    keys = list(m.state_dict())
    assert reshaper(m) is m
    assert list(m.state_dict()) == keys


def test_walk_replaces_at_every_depth_and_keeps_results(isolated_registry):
    block_wrap, norm_wrap = wrapper("block"), wrapper("norm")
    isolated_registry.update_class_proxies({Block: block_wrap, nn.LayerNorm: norm_wrap})
    m = Model()
    x = torch.randn(3, 8)
    expected = m(x)
    assert transform(m) is m
    block0 = m.blocks[0]
    assert isinstance(block0, block_wrap)
    kept = block0.zolvane_wrapper_model
    assert isinstance(kept, Block)
    # Every replacement goes where the replaced module lived, inside the kept
    # block, so each module has one place and one set of state_dict keys.
    assert isinstance(kept.norm, norm_wrap) and isinstance(kept.norm.zolvane_wrapper_model, nn.LayerNorm)
    assert block0.norm is kept.norm and "norm" not in block0._modules
    assert isinstance(kept.inner[1], norm_wrap)
    assert sorted(k for k in m.state_dict() if k.startswith("blocks.0.")) == [
        "blocks.0.zolvane_wrapper_model.inner.0.bias",
        "blocks.0.zolvane_wrapper_model.inner.0.weight",
        "blocks.0.zolvane_wrapper_model.inner.1.zolvane_wrapper_model.bias",
        "blocks.0.zolvane_wrapper_model.inner.1.zolvane_wrapper_model.weight",
        "blocks.0.zolvane_wrapper_model.norm.zolvane_wrapper_model.bias",
        "blocks.0.zolvane_wrapper_model.norm.zolvane_wrapper_model.weight",
    ]
    torch.testing.assert_close(m(x), expected)


class Adaptive(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm = nn.LayerNorm(8)

    def forward(self, x):
        return self.norm(x) * 2


class DeepBlock(nn.Module):
    def __init__(self):
        super().__init__()
        self.norm1 = Adaptive()

    def forward(self, x):
        return self.norm1(x)


@pytest.mark.parametrize("make", [Model, lambda: nn.Sequential(DeepBlock(), DeepBlock())], ids=["two-deep", "three-deep"])
def test_second_walk_is_idempotent(isolated_registry, make):
    # Three deep: block -> adaptive norm -> layer norm, each registered.
    isolated_registry.update_class_proxies(
        {Block: wrapper("block"), DeepBlock: wrapper("deep"), Adaptive: wrapper("adaptive"), nn.LayerNorm: wrapper("norm")}
    )
    m = make()
    reshaper(m)
    keys = list(m.state_dict())
    structure = repr(m)
    reshaper(m)
    assert list(m.state_dict()) == keys
    assert repr(m) == structure
    # Every registered module is wrapped exactly once.
    wrappers = [sub for sub in m.modules() if isinstance(sub, zmodules.ZolvaneModuleWrapper)]
    assert len(wrappers) == 6  # two blocks with three registered layers each
    assert not any(isinstance(w.zolvane_wrapper_model, zmodules.ZolvaneModuleWrapper) for w in wrappers)


def test_shared_module_is_replaced_at_its_first_path_only(isolated_registry):
    norm_wrap = wrapper("norm")
    isolated_registry.update_class_proxies({nn.LayerNorm: norm_wrap})
    shared = nn.LayerNorm(4)
    m = nn.Module()
    m.a = shared
    m.b = shared
    reshaper(m)
    assert isinstance(m.a, norm_wrap) and m.b is shared


def test_walk_error_from_a_replacement_propagates(isolated_registry):
    class Broken(zmodules.ZolvaneModuleWrapper):
        def __init__(self, org_model):
            raise RuntimeError("cannot replace")

    isolated_registry.update_class_proxies({nn.LayerNorm: Broken})
    with pytest.raises(RuntimeError, match="cannot replace"):
        reshaper(Model())


# ---------------------------------------------------------------- registrations


def test_system_registrations_in_table_order():
    from diffusers.models.activations import GELU
    from diffusers.models.embeddings import Timesteps
    from diffusers.models.normalization import AdaLayerNormZero, AdaLayerNormZeroSingle, RMSNorm
    from diffusers.models.transformers.transformer_flux import FluxSingleTransformerBlock, FluxTransformerBlock

    from zolvane.compilers import proxymaps
    from zolvane.quantization import lowbits

    expected = [
        (lowbits.Fp8QuantLinear, zmodules.Fp8QuantLinear),
        (GELU, zmodules.GELU),
        (nn.LayerNorm, zmodules.LayerNorm),
        (RMSNorm, zmodules.RMSNorm4D),
        (Timesteps, zmodules.Timesteps),
        (AdaLayerNormZero, zmodules.AdaLayerNormZero),
        (AdaLayerNormZeroSingle, zmodules.AdaLayerNormZeroSingle),
        (FluxSingleTransformerBlock, zmodules.FluxSingleTransformerBlock),
        (FluxTransformerBlock, zmodules.FluxTransformerBlock),
    ]
    assert list(proxymaps.torch2zolvane_class_map.items()) == expected
    registered = list(classswap.transform_mgr._torch_to_zolvane_cls_map.items())
    for pair in expected:
        assert pair in registered


_GATE_SCRIPT = textwrap.dedent(
    """
    import importlib.metadata, sys
    real_version = importlib.metadata.version
    importlib.metadata.version = lambda name: sys.argv[1] if name == "diffusers" else real_version(name)
    from zolvane.compilers import proxymaps
    from zolvane.compilers.classswap import transform_mgr
    print(len(transform_mgr._torch_to_zolvane_cls_map))
    """
)


@pytest.mark.parametrize(
    "version, registered",
    [("0.29.2", 1), ("0.30.0.dev0", 1), ("0.30.0rc1", 1), ("0.30.0", 9), ("0.30.0.post1", 9), ("0.31.0.dev0", 9)],
)
def test_diffusers_version_gate(version, registered):
    result = run_python(["-c", _GATE_SCRIPT, version])
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.split()[-1] == str(registered)


def test_flux_transformer_walk_matches_eager():
    from support.flux import tiny_flux_inputs, tiny_flux_model

    from zolvane.nn.attention_processor import FluxAttnProcessor2_0

    model = tiny_flux_model()
    inputs = tiny_flux_inputs()
    with torch.no_grad():
        expected = model(**inputs)[0]
        reshaper(model)
        out = model(**inputs)[0]
    assert isinstance(model.transformer_blocks[0], zmodules.FluxTransformerBlock)
    assert isinstance(model.single_transformer_blocks[0], zmodules.FluxSingleTransformerBlock)
    assert isinstance(model.transformer_blocks[0].attn.processor, FluxAttnProcessor2_0)
    assert isinstance(model.norm_out.norm, zmodules.LayerNorm)
    torch.testing.assert_close(out, expected)
