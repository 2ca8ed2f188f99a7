"""Captured graphs kept on disk: a second process compiling the same graph under
the same settings skips the capture and still matches eager; anything else
captures again."""
import json
import os
import subprocess
import sys

import pytest
import torch

from zolvane.compilers.entrydrive import zolvane_compile
from zolvane.fx_compiler.compile_cache import capturestore

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def inductor_cache(tmp_path, monkeypatch):
    monkeypatch.setenv("TORCHINDUCTOR_CACHE_DIR", str(tmp_path / "inductor"))
    torch._dynamo.reset()
    yield tmp_path / "inductor"
    torch._dynamo.reset()


def _stored(cache_dir):
    store = cache_dir / "zolvane_capture"
    return sorted(store.iterdir()) if store.exists() else []


def _run_child(cache_dir, *cases):
    env = dict(os.environ, TORCHINDUCTOR_CACHE_DIR=str(cache_dir), PYTHONPATH=ROOT)
    done = subprocess.run([sys.executable, "-m", "tests.support.capture_child", *cases], cwd=ROOT, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def test_second_process_skips_the_capture_unless_graph_or_settings_change(inductor_cache):
    first = _run_child(inductor_cache, "gelu")
    assert first == {"gelu": {"captures": 1, "equal": True}}
    assert len(_stored(inductor_cache)) == 1

    second = _run_child(inductor_cache, "gelu", "gelu-O1", "tanh")
    assert second == {
        "gelu": {"captures": 0, "equal": True},
        "gelu-O1": {"captures": 1, "equal": True},
        "tanh": {"captures": 1, "equal": True},
    }


def _mlp():
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(8, 16), torch.nn.GELU(), torch.nn.Linear(16, 8)).eval()


@pytest.mark.parametrize("damage", ["not json", '{"format": 1, "graph": {"nodes": [{"op": "call_module"}]}}',
                                    '{"format": 0}'])
def test_a_damaged_entry_falls_back_to_capturing(inductor_cache, monkeypatch, damage):
    from zolvane.fx_compiler import graphgrab

    model, x = _mlp(), torch.randn(4, 8)
    with torch.no_grad():
        zolvane_compile(model)(x)
    (entry,) = _stored(inductor_cache)
    entry.write_text(damage)

    captures = []
    capture = graphgrab.trace_by_aot_export
    monkeypatch.setattr(graphgrab, "trace_by_aot_export", lambda *a, **k: captures.append(1) or capture(*a, **k))
    torch._dynamo.reset()
    with torch.no_grad():
        torch.testing.assert_close(zolvane_compile(model)(x), model(x))
    assert captures == [1]


def test_dynamic_graphs_are_not_stored(inductor_cache):
    model = _mlp()
    with torch.no_grad():
        out = zolvane_compile(model, dynamic=True)(torch.randn(5, 8))
    assert out.shape == (5, 8)
    assert _stored(inductor_cache) == []


def test_a_graph_the_description_cannot_rebuild_is_not_stored(inductor_cache):
    gm = torch.fx.symbolic_trace(torch.nn.Linear(2, 2))  # call_module node
    capturestore.save_capture("cunrebuildable", gm)
    assert _stored(inductor_cache) == []
