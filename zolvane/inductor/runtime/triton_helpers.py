"""Fast-math device functions for the Triton kernels that Inductor generates.

Generated kernels import this module as ``zolvane_triton_helpers`` while the
fast-math code-generation patch is held (``zolvane.inductor.codegen.triton``).
Every function takes the kernel's blocks and returns the elementwise result:
``_ftz`` flushes subnormal inputs and results to zero, ``_approx`` uses the
device's approximate instruction.  Half, bfloat16 and float32 operands run the
float32 PTX instruction and come back in their own dtype; other dtypes take the
plain operation.

Inductor's compile workers import this module in a fresh process, so it imports
nothing beyond Triton.
"""
import triton
import triton.language as tl
from triton.language.extra import libdevice


@triton.jit
def _fast_float(x):
    # The PTX below is float32: 16-bit floats are widened for it and narrowed
    # back; float64 and integers keep their exact operation.
    return x.dtype.is_fp16() or x.dtype.is_bf16() or x.dtype.is_fp32()


@triton.jit
def _unary_f32(x, asm: tl.constexpr):
    y = tl.inline_asm_elementwise(asm, "=f,f", [x.to(tl.float32)], dtype=tl.float32, is_pure=True, pack=1)
    return y.to(x.dtype)


@triton.jit
def _binary_f32(a, b, asm: tl.constexpr):
    return tl.inline_asm_elementwise(
        asm, "=f,f,f", [a.to(tl.float32), b.to(tl.float32)], dtype=tl.float32, is_pure=True, pack=1
    )


@triton.jit
def neg_ftz(x):
    if _fast_float(x):
        return _unary_f32(x, "neg.ftz.f32 $0, $1;")
    else:
        return -x


@triton.jit
def abs_ftz(x):
    if _fast_float(x):
        return _unary_f32(x, "abs.ftz.f32 $0, $1;")
    else:
        return tl.abs(x)


@triton.jit
def add_ftz(a, b):
    ref = a + b
    if _fast_float(a) and _fast_float(b):
        return _binary_f32(a, b, "add.ftz.f32 $0, $1, $2;").to(ref.dtype)
    else:
        return ref


@triton.jit
def sub_ftz(a, b):
    ref = a - b
    if _fast_float(a) and _fast_float(b):
        return _binary_f32(a, b, "sub.ftz.f32 $0, $1, $2;").to(ref.dtype)
    else:
        return ref


@triton.jit
def mul_ftz(a, b):
    ref = a * b
    if _fast_float(a) and _fast_float(b):
        return _binary_f32(a, b, "mul.ftz.f32 $0, $1, $2;").to(ref.dtype)
    else:
        return ref


@triton.jit
def truediv_approx_ftz(a, b):
    ref = a / b
    if _fast_float(a) and _fast_float(b):
        return _binary_f32(a, b, "div.approx.ftz.f32 $0, $1, $2;").to(ref.dtype)
    else:
        return ref


@triton.jit
def minimum_ftz(a, b):
    # NaN propagates as in torch.minimum; the PTX min would drop it.
    ref = tl.where((a < b) | (a != a), a, b)
    if _fast_float(a) and _fast_float(b):
        fast = _binary_f32(a, b, "min.ftz.f32 $0, $1, $2;").to(ref.dtype)
        return tl.where(ref != ref, ref, fast)
    else:
        return ref


@triton.jit
def maximum_ftz(a, b):
    ref = tl.where((a > b) | (a != a), a, b)
    if _fast_float(a) and _fast_float(b):
        fast = _binary_f32(a, b, "max.ftz.f32 $0, $1, $2;").to(ref.dtype)
        return tl.where(ref != ref, ref, fast)
    else:
        return ref


@triton.jit
def tanh_approx(x):
    if _fast_float(x):
        return _unary_f32(x, "tanh.approx.f32 $0, $1;")
    else:
        return libdevice.tanh(x)


@triton.jit
def sqrt_approx_ftz(x):
    if _fast_float(x):
        return _unary_f32(x, "sqrt.approx.ftz.f32 $0, $1;")
    else:
        return libdevice.sqrt(x)


@triton.jit
def rsqrt_approx_ftz(x):
    if _fast_float(x):
        return _unary_f32(x, "rsqrt.approx.ftz.f32 $0, $1;")
    else:
        return libdevice.rsqrt(x)


@triton.jit
def sin_approx_ftz(x):
    if _fast_float(x):
        return _unary_f32(x, "sin.approx.ftz.f32 $0, $1;")
    else:
        return libdevice.sin(x)


@triton.jit
def cos_approx_ftz(x):
    if _fast_float(x):
        return _unary_f32(x, "cos.approx.ftz.f32 $0, $1;")
    else:
        return libdevice.cos(x)
