"""A minimal kernel that applies one activation to a vector, to test the shared
device function on its own."""
import triton
import triton.language as tl

from zolvane.kernels.activations import _tanh_from_sigmoid, _triton_activation_implementation


@triton.jit
def _activation_probe_kernel(x_ptr, y_ptr, n, METHOD: tl.constexpr, BLOCK: tl.constexpr):
    offs = tl.arange(0, BLOCK)
    mask = offs < n
    x = tl.load(x_ptr + offs, mask=mask, other=0.0)
    y = _triton_activation_implementation(METHOD, x)
    tl.store(y_ptr + offs, y, mask=mask)


from zolvane.kernels.activations import ActivationType  # noqa: E402


@triton.jit
def _reads_enum_global_kernel(x_ptr, METHOD: tl.constexpr):
    # Reads a non-constexpr global: the interpreter runs this, the compiler refuses it.
    if METHOD is ActivationType.IDENTITY:
        tl.store(x_ptr, 1.0)


@triton.jit
def _tanh_from_sigmoid_probe_kernel(x_ptr, y_ptr, n, BLOCK: tl.constexpr):
    offs = tl.arange(0, BLOCK)
    mask = offs < n
    x = tl.load(x_ptr + offs, mask=mask, other=0.0)
    tl.store(y_ptr + offs, _tanh_from_sigmoid(x), mask=mask)
