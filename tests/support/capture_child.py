"""One process of the warm-start test: compiles small models with the zolvane
backend under no_grad and prints, per case, how many export captures and Inductor
compiles its first call ran, whether the lowering modules were imported by then,
and whether it matched eager.

    python -m tests.support.capture_child CASE [CASE ...]

Cases: "gelu" (the base model), "gelu-O1" (same model, another compile mode),
"tanh" (another graph), "attention" (compiled code that calls an extern kernel of
zolvane's attention lowering).
"""
import json
import sys

import torch


def _model(activation):
    torch.manual_seed(0)
    return torch.nn.Sequential(torch.nn.Linear(8, 16), activation, torch.nn.Linear(16, 8)).eval()


class _Attention(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = torch.nn.Linear(8, 8)

    def forward(self, x):
        q = self.proj(x).view(1, 2, 4, 4)
        return torch.nn.functional.scaled_dot_product_attention(q, q, q).reshape(4, 8)


_CASES = {
    "gelu": (lambda: _model(torch.nn.GELU()), {}),
    "gelu-O1": (lambda: _model(torch.nn.GELU()), {"mode": "O1"}),
    "tanh": (lambda: _model(torch.nn.Tanh()), {}),
    "attention": (lambda: _Attention().eval(), {}),
}


def main(cases):
    from zolvane.compilers.entrydrive import zolvane_compile
    from zolvane.fx_compiler import fx_compiler as driver
    from zolvane.fx_compiler import graphgrab
    from zolvane.inductor.extensions import LOWERING_MODULES

    captures, compiles = [], []

    def counting(calls, fn):
        def count(*args, **kwargs):
            calls.append(1)
            return fn(*args, **kwargs)

        return count

    graphgrab.trace_by_aot_export = counting(captures, graphgrab.trace_by_aot_export)
    driver._inductor_compile_inner = counting(compiles, driver._inductor_compile_inner)
    x = torch.randn(4, 8, generator=torch.Generator().manual_seed(1))
    results = {}
    for case in cases:
        make_model, kwargs = _CASES[case]
        torch._dynamo.reset()
        captures.clear()
        compiles.clear()
        model = make_model()
        with torch.no_grad():
            out = zolvane_compile(model, **kwargs)(x)
            results[case] = {"captures": len(captures), "compiles": len(compiles),
                             "lowering": any(name in sys.modules for name in LOWERING_MODULES),
                             "equal": torch.allclose(out, model(x), atol=1e-5)}
    print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv[1:])
