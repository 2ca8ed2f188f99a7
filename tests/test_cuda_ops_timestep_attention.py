"""Timestep-embedding and cuDNN-attention ops of zolvane_cuda off the GPU (meta
and CPU paths, argument checks) and, on a GPU, against PyTorch references."""
import math

import pytest
import torch
import torch.nn.functional as F
from torch.library import opcheck

import zolvane  # noqa: F401 - loads the op library
from support.child import run_python

ops = torch.ops.zolvane_cuda
LOG_10000 = -math.log(10000)


def embed(timesteps, n=None, dim=8, dtype=torch.float32, div=None, scale=1.0, flip=False):
    n = timesteps.shape[0] if n is None else n
    return ops.cuda_timestep_embedding(timesteps, n, dim, 0, dim, dtype, timesteps.device, False, LOG_10000,
                                       float(dim) if div is None else div, scale, flip)


def reference_embedding(t, dim, div, scale, flip, float_angles=False):
    freq = torch.exp(torch.arange(dim, dtype=torch.float64) * (LOG_10000 / div)) * scale
    if float_angles:  # the op forms the angle in float, as the kernels do
        x = (t.float()[:, None] * freq.float()[None, :]).double()
    else:
        x = t.double()[:, None] * freq.float().double()[None, :]
    sin, cos = torch.sin(x), torch.cos(x)
    return torch.cat([cos, sin] if flip else [sin, cos], dim=1).float()


class TestTimestepEmbedding:
    @pytest.mark.parametrize("n,dim", [(4, 8), (0, 8), (3, 0)])
    def test_meta_shape(self, n, dim):
        out = embed(torch.empty(max(n, 1), device="meta"), n=n, dim=dim)
        assert (out.device.type, tuple(out.shape), out.dtype) == ("meta", (n, 2 * dim), torch.float32)

    def test_meta_opcheck(self):
        opcheck(ops.cuda_timestep_embedding.default,
                (torch.empty(4, device="meta"), 4, 8, 0, 8, torch.float32, torch.device("meta"), False, LOG_10000,
                 8.0, 1.0, True))

    @pytest.mark.parametrize(
        "timesteps,kwargs,message",
        [
            (torch.empty(4, 1, device="meta"), {}, "expected 1-D timesteps, got a tensor of shape [4, 1]"),
            (torch.empty(4, device="meta"), {"dtype": torch.float16},
             "expected dtype float32 for the embedding, got Half"),
            # only the first n timesteps are read: there must be that many
            (torch.empty(4, device="meta"), {"n": 5}, "n (5) exceeds the number of timesteps (4)"),
            (torch.empty(4, device="meta"), {"dim": 1 << 30}, "dim must be below 2^30"),
            (torch.empty(4, device="meta"), {"n": -1}, "must be non-negative"),
            (torch.zeros(2, 3), {}, "expected 1-D timesteps, got a tensor of shape [2, 3]"),
            (torch.zeros(4), {"dtype": torch.float16}, "expected dtype float32 for the embedding, got Half"),
            (torch.zeros(2, dtype=torch.float64), {},
             "expected timesteps of dtype float32, float16, bfloat16, int32 or int64, got Double"),
            (torch.zeros(2, dtype=torch.uint8), {},
             "expected timesteps of dtype float32, float16, bfloat16, int32 or int64, got Byte"),
            (torch.empty(2, dtype=torch.float64, device="meta"), {},
             "expected timesteps of dtype float32, float16, bfloat16, int32 or int64, got Double"),
        ],
        ids=["2-D", "float16-output", "n-beyond-length", "dim-overflow", "negative-n", "cpu-2-D",
             "cpu-float16-output", "cpu-float64", "cpu-uint8", "meta-float64"],
    )
    def test_argument_checks(self, timesteps, kwargs, message):
        with pytest.raises(RuntimeError) as info:
            embed(timesteps, **kwargs)
        assert message in str(info.value)
        # A dtype the kernels do not compute is refused as such, once, in words
        # that say so without repeating the error's kind.
        dtype_refusal = "dtype" in message
        assert (type(info.value) is NotImplementedError) == dtype_refusal
        assert "Error:" not in str(info.value)

    @pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16, torch.int32, torch.int64])
    @pytest.mark.parametrize("flip", [False, True])
    def test_cpu_matches_reference(self, dtype, flip):
        t = (torch.arange(0, 3000, 290) if dtype in (torch.int32, torch.int64) else torch.rand(11) * 1000).to(dtype)
        out = embed(t, dim=64, div=63.0, scale=2.0, flip=flip)
        assert (out.device.type, out.shape, out.dtype) == ("cpu", (11, 128), torch.float32)
        torch.testing.assert_close(out, reference_embedding(t, 64, 63.0, 2.0, flip, float_angles=True), atol=1e-6, rtol=0)

    def test_cpu_reads_strided_timesteps_and_only_the_first_n(self):
        t = torch.rand(20) * 300
        torch.testing.assert_close(embed(t[::2], n=7, dim=16), reference_embedding(t[::2][:7], 16, 16.0, 1.0, False),
                                   atol=1e-4, rtol=0)
        assert torch.equal(embed(torch.zeros(1), dim=4, flip=True), torch.tensor([[1.0] * 4 + [0.0] * 4]))
        assert embed(torch.zeros(0), dim=4).shape == (0, 8)

    def test_cpu_opcheck(self):
        opcheck(ops.cuda_timestep_embedding.default,
                (torch.rand(4) * 100, 4, 8, 0, 8, torch.float32, torch.device("cpu"), False, LOG_10000, 8.0, 1.0,
                 True))

    @pytest.mark.gpu
    @pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16, torch.int32, torch.int64])
    @pytest.mark.parametrize("flip", [False, True])
    def test_gpu_matches_reference(self, dtype, flip):
        # The device's fast sine and cosine are accurate for arguments up to about 100 pi.
        t = (torch.arange(0, 300, 29) if dtype in (torch.int32, torch.int64) else torch.rand(11) * 150).to(dtype)
        out = embed(t.cuda(), dim=64, div=63.0, scale=2.0, flip=flip)
        expected = reference_embedding(t.float(), 64, 63.0, 2.0, flip)
        torch.testing.assert_close(out.cpu(), expected, atol=2e-3, rtol=0)

    @pytest.mark.gpu
    def test_gpu_strided_timesteps_wide_table_and_zero(self):
        t = torch.rand(20, device="cuda") * 300
        torch.testing.assert_close(embed(t[::2], dim=16).cpu(), reference_embedding(t[::2].cpu(), 16, 16.0, 1.0, False),
                                   atol=2e-3, rtol=0)
        # A table too large for shared memory takes the scratch form, with the same result.
        dim = torch.cuda.get_device_properties(0).shared_memory_per_block // 8 + 1
        torch.testing.assert_close(embed(t[:3], dim=dim).cpu(),
                                   reference_embedding(t[:3].cpu(), dim, float(dim), 1.0, False), atol=2e-3, rtol=0)
        zero = embed(torch.zeros(1, device="cuda"), dim=4, flip=True).cpu()
        assert torch.equal(zero, torch.tensor([[1.0] * 4 + [0.0] * 4]))
        with pytest.raises(NotImplementedError, match="int32 or int64, got Double"):
            embed(torch.zeros(2, dtype=torch.float64, device="cuda"))


def qkv(*shape, device="cpu", dtype=torch.float32):
    g = torch.Generator().manual_seed(0)
    return [torch.randn(*shape, generator=g).to(device=device, dtype=dtype) for _ in range(3)]


class TestCudnnAttention:
    @pytest.mark.parametrize(
        "shape,kwargs",
        [
            ((2, 3, 8, 16), {}),
            ((2, 3, 8, 16), {"is_causal": True, "scale": 0.3}),
            ((2, 3, 8, 16), {"attn_mask": torch.randn(8, 8) > 0}),
            # fewer than four dimensions fall back instead of raising
            ((3, 8, 16), {}),
        ],
        ids=["plain", "causal-scaled", "masked", "3-D"],
    )
    def test_cpu_runs_the_standard_attention(self, shape, kwargs):
        q, k, v = qkv(*shape)
        assert torch.equal(ops.cudnn_scaled_dot_product_attention(q, k, v, **kwargs),
                           F.scaled_dot_product_attention(q, k, v, **kwargs))

    def test_meta_and_opcheck(self):
        q, k, v = qkv(2, 3, 8, 16, device="meta", dtype=torch.float16)
        out = ops.cudnn_scaled_dot_product_attention(q, k, v)
        assert (out.device.type, out.shape, out.dtype) == ("meta", q.shape, torch.float16)
        opcheck(ops.cudnn_scaled_dot_product_attention.default, tuple(qkv(2, 3, 8, 16)), {"is_causal": True})

    # Operands the attention kernels would read out of bounds (a value shorter
    # than the key was read past its end; an expanded one crashed the CPU kernel).
    @pytest.mark.parametrize(
        "shapes,mask,message",
        [
            (((1, 2, 5, 8), (1, 2, 64, 8), (1, 2, 8, 8)), None, "expected key and value of one length"),
            (((1, 2, 5, 8), (1, 2, 7, 8), (1, 2, 9, 8)), None, "expected key and value of one length"),
            (((1, 2, 5, 8), (1, 2, 7, 16), (1, 2, 7, 8)), None, "expected query and key of one head size"),
            (((2, 2, 5, 8), (3, 2, 7, 8), (3, 2, 7, 8)), None, "broadcastable batch and head sizes"),
            (((1, 2, 5, 8), (1, 2, 7, 8), (1, 3, 7, 8)), None, "broadcastable batch and head sizes"),
            (((1, 2, 5, 8), (2, 7, 8), (2, 7, 8)), None, "of one rank"),
            (((8,), (8,), (8,)), None, "of one rank"),
            (((1, 2, 5, 8), (1, 2, 7, 8), (1, 2, 7, 8)), (5, 6), "expected attn_mask broadcastable"),
            (((1, 2, 5, 8), (1, 2, 7, 8), (1, 2, 7, 8)), (3, 5, 7), "expected attn_mask broadcastable"),
        ],
        ids=["value-shorter", "value-longer", "head-size", "batch", "heads", "rank", "1-D", "mask-length",
             "mask-heads"],
    )
    @pytest.mark.parametrize("device", ["cpu", "meta"])
    def test_operands_are_checked_before_any_kernel(self, shapes, mask, message, device):
        q, k, v = (torch.randn(*shape, device=device) for shape in shapes)
        attn_mask = None if mask is None else torch.zeros(mask, device=device)
        with pytest.raises(RuntimeError, match=message):
            ops.cudnn_scaled_dot_product_attention(q, k, v, attn_mask=attn_mask)

    def test_an_expanded_value_longer_than_the_key_is_refused(self):
        q, k = torch.randn(1, 2, 5, 8), torch.randn(1, 2, 7, 8)
        v = torch.randn(1, 2, 1, 8).expand(1, 2, 2**20, 8)
        with pytest.raises(RuntimeError, match="expected key and value of one length"):
            ops.cudnn_scaled_dot_product_attention(q, k, v)

    @pytest.mark.parametrize(
        "shapes",
        [((2, 3, 5, 8), (1, 3, 7, 8), (2, 1, 7, 8)), ((1, 3, 5, 8), (2, 3, 7, 8), (2, 3, 7, 4))],
        ids=["broadcast-batch-and-heads", "broadcast-query-other-value-size"],
    )
    def test_broadcastable_operands_still_run(self, shapes):
        q, k, v = (torch.randn(*shape) for shape in shapes)
        assert torch.equal(ops.cudnn_scaled_dot_product_attention(q, k, v),
                           F.scaled_dot_product_attention(q, k, v))

    @staticmethod
    def _layouts():
        x = torch.randn(2, 6, 3, 8)
        packed = torch.randn(2, 6, 3, 3, 8)
        return {
            "contiguous": (torch.randn(2, 3, 6, 8),) * 3,
            "head-major views": (x.transpose(1, 2),) * 3,
            "packed": tuple(packed[:, :, i].transpose(1, 2) for i in range(3)),
            "transposed last dims": (torch.randn(2, 3, 8, 6).transpose(-1, -2),) * 3,
        }

    @pytest.mark.parametrize("layout", ["contiguous", "head-major views", "packed", "transposed last dims"])
    def test_meta_and_cpu_results_share_their_layout(self, layout):
        q, k, v = self._layouts()[layout]
        cpu = ops.cudnn_scaled_dot_product_attention(q, k, v)
        meta_args = [torch.empty_strided(t.shape, t.stride(), device="meta") for t in (q, k, v)]
        meta = ops.cudnn_scaled_dot_product_attention(*meta_args)
        assert (cpu.shape, cpu.stride()) == (meta.shape, meta.stride())
        # The result nests its dimensions as the query does.
        assert sorted(range(4), key=lambda d: -cpu.stride(d)) == sorted(range(4), key=lambda d: -q.stride(d))
        torch.testing.assert_close(cpu, F.scaled_dot_product_attention(q, k, v))

    def test_compiles_with_head_major_views(self):
        def attention(x):
            return ops.cudnn_scaled_dot_product_attention(x.transpose(1, 2), x.transpose(1, 2), x.transpose(1, 2)) * 2

        x = torch.randn(2, 6, 3, 8)
        torch._dynamo.reset()
        torch.testing.assert_close(torch.compile(attention, backend="inductor")(x), attention(x))

    # The switch is read as every boolean environment variable is (see
    # tests/test_utils.py): on, off, or refused naming its value.
    @pytest.mark.parametrize("value,on", [("1", True), ("true", True), ("Yes", True), ("0", False), ("off", False),
                                          ("maybe", ValueError)])
    def test_debug_switch_is_read_once(self, value, on):
        # The switch is settled by the first call of the process: run in a fresh one.
        script = (
            "import warnings, torch, zolvane, os\n"
            "q = torch.randn(1, 2, 4, 8)\n"
            "with warnings.catch_warnings(record=True) as w:\n"
            "    warnings.simplefilter('always')\n"
            "    torch.ops.zolvane_cuda.cudnn_scaled_dot_product_attention(q, q, q)\n"
            "    os.environ['ZOLVANE_CUDNN_SDPA_DEBUG'] = '1' if os.environ['ZOLVANE_CUDNN_SDPA_DEBUG'] != '1' else '0'\n"
            "    torch.ops.zolvane_cuda.cudnn_scaled_dot_product_attention(q, q, q)\n"
            "for x in w: print('WARNING', x.message)\n"
        )
        result = run_python(["-c", script], env={"ZOLVANE_CUDNN_SDPA_DEBUG": value})
        if on is ValueError:
            assert result.returncode != 0
            assert ('ValueError: environment variable ZOLVANE_CUDNN_SDPA_DEBUG is set to "maybe", which is not a '
                    'switch') in result.stderr
            return
        assert result.returncode == 0, result.stderr[-3000:]
        printed = result.stdout + result.stderr
        assert "WARNING" not in printed.replace("WARNING All tensors need to be on cuda device", "")
        # Changing the variable after the first call has no effect.
        assert printed.count("All tensors need to be on cuda device. Got query on device: cpu, key on device: cpu, "
                             "value on device: cpu") == (2 if on else 0)

    @pytest.mark.gpu
    def test_gpu_matches_standard_attention(self):
        if torch.cuda.get_device_capability() < (8, 0):
            pytest.skip("cuDNN attention needs compute capability 8.0")
        q, k, v = qkv(2, 4, 128, 64, device="cuda", dtype=torch.bfloat16)
        torch.testing.assert_close(ops.cudnn_scaled_dot_product_attention(q, k, v, is_causal=True),
                                   F.scaled_dot_product_attention(q, k, v, is_causal=True), atol=2e-2, rtol=2e-2)
        packed = torch.randn(2, 128, 3, 4, 64, device="cuda", dtype=torch.float16)
        q, k, v = (packed[:, :, i].transpose(1, 2) for i in range(3))
        torch.testing.assert_close(ops.cudnn_scaled_dot_product_attention(q, k, v),
                                   F.scaled_dot_product_attention(q, k, v), atol=2e-2, rtol=2e-2)
