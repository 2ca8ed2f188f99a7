"""One process of the warm-start test: compiles small models with the zolvane
backend under no_grad and prints, per case, how many export captures and Inductor
compiles its first call ran, whether the lowering modules were imported by then,
and whether it matched eager.

    python -m tests.support.capture_child CASE [CASE ...]

Cases: "gelu" (the base model), "gelu-O1" (same model, another compile mode),
"tanh" (another graph), "attention" (compiled code that calls an extern kernel of
zolvane's attention lowering), "user" (a model calling ``wave`` of the module
``user_functions``, allowed in the graph, from the directory named by
ZOLVANE_TEST_USER_MODULES), "factory-2" and "factory-3" (models calling one of
two closures named ``scale`` of one factory), "ones" and "ones-float64" (a
function making a tensor of the default dtype, float32 or float64), "user-op"
and "custom-op" (a model calling ``wave``, an operator with a Python body that
capture expands, and a function calling ``head``, a custom operator with a fake
kernel, both defined in the namespace ``zolvane_test_user`` by the module
``user_ops`` from the same directory), "inplace-dtype" and "inplace-width" (a
function calling ``stamp`` or ``stamp_head`` of the same module, custom
operators that add into a buffer they are given, which capture leaves only
inside a functionalization call), "int8-weight-only", "float8-weight-only" and
"int8-dynamic" (a model like the base one quantized by torchao: weights that
are tensor subclasses).
"""
import contextlib
import json
import os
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


class _Calling(torch.nn.Module):
    def __init__(self, fn):
        super().__init__()
        torch.manual_seed(0)
        self.proj = torch.nn.Linear(8, 8)
        self.fn = fn

    def forward(self, x):
        return self.proj(self.fn(x))


def _user_model():
    sys.path.insert(0, os.environ["ZOLVANE_TEST_USER_MODULES"])
    import user_functions

    return _Calling(torch.compiler.allow_in_graph(user_functions.wave)).eval()


def _factory_model(factor):
    def scale(x):
        return x * factor

    return _Calling(torch.compiler.allow_in_graph(scale)).eval()


def _user_ops():
    sys.path.insert(0, os.environ["ZOLVANE_TEST_USER_MODULES"])
    import user_ops  # noqa: F401 - defines the operators

    return torch.ops.zolvane_test_user


def _custom_op_model():
    head = _user_ops().head

    def twice_the_head(x):
        return head(x) * 2

    return twice_the_head


def _inplace_op_model(name):
    stamp = getattr(_user_ops(), name)

    def stamped(x):
        buf = torch.ones_like(x)
        out = stamp(x, buf)
        return torch.cat([out.float(), buf], dim=-1)

    return stamped


def _quantized(config_name):
    from torchao import quantization

    torch.manual_seed(0)
    # int8 dynamic quantization leaves layers of 16 input features or fewer alone.
    model = torch.nn.Sequential(torch.nn.Linear(8, 32), torch.nn.GELU(), torch.nn.Linear(32, 8)).eval()
    quantization.quantize_(model, getattr(quantization, config_name)())
    return model


def _ones(x):
    return x + torch.ones(8) / 3


_CASES = {
    "gelu": (lambda: _model(torch.nn.GELU()), {}),
    "gelu-O1": (lambda: _model(torch.nn.GELU()), {"mode": "O1"}),
    "tanh": (lambda: _model(torch.nn.Tanh()), {}),
    "attention": (lambda: _Attention().eval(), {}),
    "user": (_user_model, {}),
    "factory-2": (lambda: _factory_model(2.0), {}),
    "factory-3": (lambda: _factory_model(3.0), {}),
    "user-op": (lambda: _Calling(_user_ops().wave).eval(), {}),
    "custom-op": (_custom_op_model, {}),
    "inplace-dtype": (lambda: _inplace_op_model("stamp"), {}),
    "inplace-width": (lambda: _inplace_op_model("stamp_head"), {}),
    "ones": (lambda: _ones, {}),
    "ones-float64": (lambda: _ones, {}),
    "int8-weight-only": (lambda: _quantized("Int8WeightOnlyConfig"), {}),
    "float8-weight-only": (lambda: _quantized("Float8WeightOnlyConfig"), {}),
    "int8-dynamic": (lambda: _quantized("Int8DynamicActivationInt8WeightConfig"), {}),
}


@contextlib.contextmanager
def _default_dtype(case):
    saved = torch.get_default_dtype()
    torch.set_default_dtype(torch.float64 if case.endswith("float64") else torch.float32)
    try:
        yield
    finally:
        torch.set_default_dtype(saved)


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
        with torch.no_grad(), _default_dtype(case):
            out, expected = zolvane_compile(model, **kwargs)(x), model(x)
            results[case] = {"captures": len(captures), "compiles": len(compiles),
                             "lowering": any(name in sys.modules for name in LOWERING_MODULES),
                             "equal": out.shape == expected.shape and out.dtype == expected.dtype
                                       and torch.allclose(out, expected, atol=1e-5)}
    print(json.dumps(results))


if __name__ == "__main__":
    main(sys.argv[1:])
