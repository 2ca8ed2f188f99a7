"""The worker of the fresh-process fast-math test: in a process where no Triton
kernel has been generated yet, the first one is generated inside a zolvane
compile with fast math on (device probes answering as on an NVIDIA GPU), then
the same function is compiled by plain Inductor.  Returns the generated code of
both compiles.  Run with ``run_worker("support.fast_math_fresh", ())``."""
from .aot import worker_main


def _work():
    import torch
    from torch._inductor.utils import get_code

    import zolvane  # noqa: F401 - loads the op libraries
    import zolvane.dynamo.backends.zolvane  # noqa: F401 - registers the backend
    from zolvane.inductor.codegen import triton as zt
    from zolvane.utils import checks

    from .inductor_triton import triton_on_cpu

    zt.has_triton_language = lambda name: True
    checks.is_nvidia_cuda = lambda: True
    checks.cuda_capability_compare = lambda *args, **kwargs: True
    checks.torch_cuda_version_compare = lambda *args: True

    def fn(x):
        return torch.sqrt(x.abs()) + torch.tanh(x)

    x = torch.randn(64)
    with triton_on_cpu():
        fast = get_code(_code_only(torch.compile(fn, backend="zolvane", options={
            "graph_cache": False, "triton.enable_fast_math": True})), x)
        plain = get_code(torch.compile(fn, backend="inductor"), x)
    return "\n".join(fast), "\n".join(plain)


def _code_only(compiled):
    """``compiled`` for ``get_code``, which generates the code and runs nothing:
    the driver's wrapper then gets no outputs to hand back."""
    def run(*args):
        try:
            compiled(*args)
        except TypeError:
            pass

    return run


if __name__ == "__main__":
    worker_main(_work)
