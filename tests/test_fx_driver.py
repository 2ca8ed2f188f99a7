"""The FX compiler driver: modes, options and the Inductor road."""
import pytest
import torch

from zolvane.fx_compiler import apply_mode, apply_options, compile_fx
from zolvane.fx_compiler import config as fx_config
from zolvane.fx_compiler.fx_compiler import split_options


def test_mode_then_options_override():
    config = {"inductor.dynamic": True}
    apply_mode(config, "O2", model=None)
    apply_options(config, {"overrides.matmul_allow_tf32": False})
    assert config["inductor.dynamic"] is True
    assert config["overrides.matmul_allow_tf32"] is False
    assert config["overrides.conv_benchmark"] is True
    apply_options(config, None)


def test_split_options_routes_and_rejects_unknown_keys():
    driver, inductor = split_options(
        {"inductor.dynamic": True, "inductor.freezing": False, "overrides.conv_benchmark": True, "dump_graph": False}
    )
    assert inductor == {"freezing": False}
    assert driver == {"overrides.conv_benchmark": True, "dump_graph": False}
    for bad in ({"inductor.no_such_setting": 1}, {"overrides.no_such_flag": 1}, {"nonsense": 1}):
        with pytest.raises(ValueError):
            split_options(bad)


def test_config_patch_restores_values_also_on_error():
    before = fx_config.overrides.matmul_allow_tf32
    with pytest.raises(KeyError):
        with fx_config.patch({"overrides.matmul_allow_tf32": True, "no.such.key": 1}):
            pass
    assert fx_config.overrides.matmul_allow_tf32 == before
    with pytest.raises(RuntimeError):
        with fx_config.patch({"overrides.matmul_allow_tf32": True, "gemm_use_fast_accum": True}):
            assert fx_config.overrides.matmul_allow_tf32 is True
            assert fx_config.gemm_use_fast_accum is True
            raise RuntimeError
    assert fx_config.overrides.matmul_allow_tf32 == before
    assert fx_config.gemm_use_fast_accum is None


def test_compile_fx_runs_inductor_code():
    def fn(x, y):
        return torch.relu(x @ y) + 1

    x, y = torch.randn(8, 8), torch.randn(8, 8)
    gm = torch.fx.symbolic_trace(fn)
    compiled = compile_fx(gm, [x, y], mode="O2")
    out = compiled(x, y)
    out = out[0] if isinstance(out, (list, tuple)) else out
    torch.testing.assert_close(out, fn(x, y))
