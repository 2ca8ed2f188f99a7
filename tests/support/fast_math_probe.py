"""A kernel that calls every fast-math helper, for ahead-of-time compile checks."""
import triton
import triton.language as tl

import zolvane.inductor.runtime.triton_helpers as zolvane_triton_helpers


@triton.jit
def fast_math_probe(X, Y, Z, N, BLOCK: tl.constexpr):
    offs = tl.program_id(0) * BLOCK + tl.arange(0, BLOCK)
    m = offs < N
    x = tl.load(X + offs, mask=m, other=1.0)
    y = tl.load(Y + offs, mask=m, other=1.0)
    r = zolvane_triton_helpers.tanh_approx(x).to(tl.float32)
    r += zolvane_triton_helpers.sqrt_approx_ftz(zolvane_triton_helpers.abs_ftz(x)).to(tl.float32)
    r += zolvane_triton_helpers.rsqrt_approx_ftz(y).to(tl.float32)
    r += zolvane_triton_helpers.minimum_ftz(x, y).to(tl.float32)
    r += zolvane_triton_helpers.maximum_ftz(x, y).to(tl.float32)
    r += zolvane_triton_helpers.add_ftz(x, y).to(tl.float32) + zolvane_triton_helpers.sub_ftz(x, y).to(tl.float32)
    r += zolvane_triton_helpers.mul_ftz(x, y).to(tl.float32)
    r += zolvane_triton_helpers.truediv_approx_ftz(x, y).to(tl.float32)
    r += zolvane_triton_helpers.neg_ftz(x).to(tl.float32)
    r += zolvane_triton_helpers.sin_approx_ftz(x).to(tl.float32) + zolvane_triton_helpers.cos_approx_ftz(x).to(tl.float32)
    # integer operands keep their exact operation
    i = offs.to(tl.int32)
    r += zolvane_triton_helpers.minimum_ftz(i, i + 1).to(tl.float32)
    tl.store(Z + offs, r, mask=m)
