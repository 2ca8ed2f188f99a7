"""Row norms: skip_layer_norm, triton_rms_norm_4d and the fused layer norm with
adaptive modulation, against torch references (kernels run in the interpreter)."""
import pytest
import torch

from zolvane.nn import functional as F


def tol(dtype):
    return dict(rtol=1e-2, atol=1e-2) if dtype == torch.float16 else dict(rtol=1e-5, atol=1e-5)


def norm_reference(x, n, weight=None, bias=None, eps=1e-5, rms=False, out_dtype=None):
    """The kernels' arithmetic: float32 statistic, the normalized value converted
    to the output type, then the affine step with torch's type promotion."""
    out_dtype = out_dtype or x.dtype
    rows = x.float().reshape(-1, n)
    if rms:
        normalized = rows * torch.rsqrt(rows.pow(2).mean(-1, keepdim=True) + eps)
    else:
        mean = rows.mean(-1, keepdim=True)
        normalized = (rows - mean) * torch.rsqrt((rows - mean).pow(2).mean(-1, keepdim=True) + eps)
    y = normalized.to(out_dtype)
    if weight is not None:
        y = y * weight
        if bias is not None:
            y = y + bias
    return y.to(out_dtype).reshape(x.shape)


AFFINE = {"none": (False, False), "weight": (True, False), "weight+bias": (True, True), "bias only": (False, True)}


class TestSkipLayerNorm:
    @pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
    @pytest.mark.parametrize("rms_norm", [False, True], ids=["layer", "rms"])
    @pytest.mark.parametrize("affine", list(AFFINE))
    @pytest.mark.parametrize("residual_mode", ["none", "add", "add+return"])
    def test_matches_reference(self, dtype, rms_norm, affine, residual_mode):
        torch.manual_seed(0)
        N = 40  # not a power of two: masked lanes must not count
        x = torch.randn(3, 5, N).to(dtype)
        has_w, has_b = AFFINE[affine]
        w = torch.randn(N).to(dtype) if has_w else None
        b = torch.randn(N).to(dtype) if has_b else None
        residual = torch.randn(3, 5, N).to(dtype) if residual_mode != "none" else None
        result = F.skip_layer_norm(
            x, N, w, b, residual=residual, return_residual=residual_mode == "add+return", rms_norm=rms_norm
        )
        total = x.float() + residual.float() if residual is not None else x
        expected = norm_reference(total, N, w, b if has_w else None, rms=rms_norm, out_dtype=dtype)
        if residual_mode == "add+return":
            y, summed = result
            torch.testing.assert_close(summed, total.to(dtype), **tol(dtype))
            assert summed.dtype == residual.dtype and summed.shape == x.shape
        else:
            y = result
        torch.testing.assert_close(y, expected, **tol(dtype))
        assert y.shape == x.shape and y.dtype == dtype

    def test_known_rows(self):
        row = torch.tensor([[1.0, 2.0, 3.0]])
        torch.testing.assert_close(F.skip_layer_norm(row, 3), torch.tensor([[-1.2247357, 0.0, 1.2247357]]))
        torch.testing.assert_close(
            F.skip_layer_norm(row, 3, rms_norm=True), torch.tensor([[0.46291, 0.92582, 1.38873]]), rtol=1e-5, atol=1e-5
        )
        constant = torch.full((2, 4), 3.0)
        torch.testing.assert_close(F.skip_layer_norm(constant, [4]), torch.zeros(2, 4))

    def test_without_residual_return_residual_hands_back_the_input(self):
        x = torch.randn(4, 8)
        y, same = F.skip_layer_norm(x, 8, return_residual=True)
        assert same is x
        torch.testing.assert_close(y, norm_reference(x, 8))

    @pytest.mark.parametrize("shape", [8, [8], (8,), torch.Size([8])])
    def test_normalized_shape_forms_agree(self, shape):
        x = torch.randn(2, 3, 8)
        torch.testing.assert_close(F.skip_layer_norm(x, shape), norm_reference(x, 8))

    def test_two_trailing_dimensions_and_strided_input(self):
        x = torch.randn(6, 4, 5).transpose(0, 2)  # (5, 4, 6), not contiguous
        torch.testing.assert_close(F.skip_layer_norm(x, (4, 6)), norm_reference(x, 24))

    def test_writes_into_out_of_another_dtype(self):
        x = torch.randn(4, 16)
        out = torch.empty(4, 16, dtype=torch.float16)
        y = F.skip_layer_norm(x, 16, out=out)
        assert y.data_ptr() == out.data_ptr()
        torch.testing.assert_close(out, norm_reference(x, 16, out_dtype=torch.float16), **tol(torch.float16))

    def test_float32_weight_with_half_output(self):
        x = torch.randn(3, 16, dtype=torch.float16)
        w = torch.randn(16)
        y = F.skip_layer_norm(x, 16, w)
        assert y.dtype == torch.float16
        torch.testing.assert_close(y, norm_reference(x, 16, w, out_dtype=torch.float16), **tol(torch.float16))

    @pytest.mark.parametrize(
        "kwargs, error, match",
        [
            (dict(weight=torch.ones(7)), ValueError, "weight must have 8 elements"),
            (dict(weight=torch.ones(8), bias=torch.ones(16)), ValueError, "bias must have 8 elements"),
            (dict(out=torch.empty(2, 8)), ValueError, "out must have 32 elements"),
            (dict(out=torch.empty(8, 8)), ValueError, "out must have 32 elements"),
            (dict(residual=torch.ones(32)), ValueError, r"residual must have the shape of input \(4, 8\), got \(32,\)"),
            (dict(eps="small"), TypeError, "eps must be a real number"),
        ],
    )
    def test_bad_arguments_are_refused_before_launch(self, kwargs, error, match):
        with pytest.raises(error, match=match):
            F.skip_layer_norm(torch.randn(4, 8), 8, **kwargs)

    def test_sequence_shape_must_match_trailing_dimensions(self):
        with pytest.raises(ValueError, match=r"normalized_shape \[4\] must be the trailing sizes of input"):
            F.skip_layer_norm(torch.randn(4, 8), [4])

    def test_no_rows(self):
        assert F.skip_layer_norm(torch.randn(0, 8), 8).shape == (0, 8)


class TestRmsNorm4d:
    @pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
    @pytest.mark.parametrize("affine", list(AFFINE))
    def test_transposed_input(self, dtype, affine):
        # (batch, tokens, heads, head dim) viewed as (batch, heads, tokens, head dim)
        x = torch.randn(2, 7, 3, 96).to(dtype).transpose(1, 2)
        has_w, has_b = AFFINE[affine]
        w = torch.randn(96).to(dtype) if has_w else None
        b = torch.randn(96).to(dtype) if has_b else None
        y = F.triton_rms_norm_4d(x, 96, w, b, eps=1e-6)
        expected = norm_reference(x.contiguous(), 96, w, b if has_w else None, eps=1e-6, rms=True)
        torch.testing.assert_close(y, expected, **tol(dtype))
        assert y.is_contiguous() and y.dtype == dtype

    def test_out_is_returned_and_may_be_strided(self):
        x = torch.randn(1, 2, 5, 16)
        out = torch.empty(1, 5, 2, 16).transpose(1, 2)
        assert F.triton_rms_norm_4d(x, [16], out=out) is out
        torch.testing.assert_close(out, norm_reference(x, 16, rms=True))

    @pytest.mark.parametrize(
        "args, kwargs, error",
        [
            ((torch.randn(1, 2, 3, 8), [3, 8]), {}, ValueError),  # covers more than the last axis
            ((torch.randn(2, 3, 8), 8), {}, ValueError),  # not 4-D
            ((torch.randn(1, 2, 3, 8), 8), dict(out=torch.empty(1, 2, 8, 3)), ValueError),
            ((torch.randn(1, 2, 3, 8), 8), dict(weight=torch.ones(4)), ValueError),
        ],
    )
    def test_bad_arguments(self, args, kwargs, error):
        with pytest.raises(error):
            F.triton_rms_norm_4d(*args, **kwargs)

    def test_grid_stays_within_cuda_limits_for_long_sequences(self, monkeypatch):
        launches = []

        class Recorder:
            def __getitem__(self, grid):
                return lambda *args, **kwargs: launches.append((grid, args))

        monkeypatch.setattr(F, "_triton_rms_norm_4d_kernel", Recorder())
        x = torch.empty(1, 70000, 24, 4)  # (batch, tokens, heads, head dim) unpermuted
        F.triton_rms_norm_4d(x, 4)
        (grid, args), = launches
        assert grid == (70000 * 24,)  # one axis: up to 2**31 - 1 programs


class TestLayerNormModulation:
    def reference(self, x, n, scale, residual, shift, weight=None, bias=None):
        normalized = norm_reference(x, n, weight, bias)
        return (normalized * (scale + shift) + residual).to(x.dtype)

    @pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
    @pytest.mark.parametrize("affine", list(AFFINE))
    def test_each_batch_item_gets_its_own_modulation_row(self, dtype, affine):
        torch.manual_seed(1)
        B, L, N = 3, 4, 24
        x = torch.randn(B, L, N).to(dtype)
        scale = torch.randn(B, 1, N).to(dtype)
        shift_row = torch.randn(B, 1, N).to(dtype)
        has_w, has_b = AFFINE[affine]
        w = torch.randn(N).to(dtype) if has_w else None
        b = torch.randn(N).to(dtype) if has_b else None
        y = F.fuse_layer_norm_broadcast_add_mul_residual(x, N, w, b, shift=1, scale=scale, residual=shift_row)
        expected = self.reference(x, N, scale, shift_row, 1.0, w, b if has_w else None)
        torch.testing.assert_close(y, expected, **tol(dtype))

    def test_one_row_broadcasts_and_rows_may_be_slices(self):
        B, L, N = 2, 3, 16
        x = torch.randn(B, L, N)
        emb = torch.randn(B, 1, 6 * N)  # modulation chunks of a wider projection
        scale, shift_row = emb[..., N : 2 * N], emb[..., 4 * N : 5 * N]
        y = F.fuse_layer_norm_broadcast_add_mul_residual(x, [N], shift=1.0, scale=scale, residual=shift_row)
        torch.testing.assert_close(y, self.reference(x, N, scale, shift_row, 1.0))
        one = torch.randn(N)
        y = F.fuse_layer_norm_broadcast_add_mul_residual(x, N, scale=one, residual=one.view(1, 1, N))
        torch.testing.assert_close(y, self.reference(x, N, one, one, 0.0))

    @pytest.mark.parametrize("rows", [(1, 1, 16), (3, 1, 16)], ids=["one-row", "row-per-item"])
    def test_expanded_batch_is_read_from_its_one_item(self, rows):
        # What a broadcast against the modulation leaves: one item's tokens for
        # every item, at batch stride 0.
        B, L, N = 3, 5, 16
        x = torch.randn(1, L, N).expand(B, L, N)
        scale, shift_row = torch.randn(rows), torch.randn(B, 1, N)
        y = F.fuse_layer_norm_broadcast_add_mul_residual(x, N, shift=1.0, scale=scale, residual=shift_row)
        torch.testing.assert_close(y, self.reference(x.contiguous(), N, scale, shift_row, 1.0))

    def test_writes_into_out(self):
        x, s, r = torch.randn(2, 8), torch.randn(1, 8), torch.randn(1, 8)
        out = torch.empty(16)
        y = F.fuse_layer_norm_broadcast_add_mul_residual(x, 8, scale=s, residual=r, out=out)
        assert y.shape == x.shape and y.data_ptr() == out.data_ptr()
        torch.testing.assert_close(y, self.reference(x, 8, s, r, 0.0))

    @pytest.mark.parametrize(
        "kwargs, error, match",
        [
            (dict(scale=None, residual=torch.ones(1, 1, 8)), ValueError, "needs both scale and residual"),
            (dict(scale=torch.ones(1, 1, 8), residual=None), ValueError, "needs both scale and residual"),
            (dict(scale=torch.ones(3, 1, 8), residual=torch.ones(2, 1, 8)), ValueError, "residual must hold one row"),
            (dict(scale=torch.ones(3, 4, 8), residual=torch.ones(3, 1, 8)), ValueError, "scale must hold one row"),
            (dict(scale=torch.ones(1, 1, 4), residual=torch.ones(3, 1, 8)), ValueError, "scale must have 8 values"),
            (dict(scale=torch.ones(8), residual=torch.ones(1, 1, 4)), ValueError, "residual must have 8 values in its last"),
            (dict(scale=torch.ones(8), residual=torch.ones(8), weight=torch.ones(9)), ValueError, "weight must have"),
        ],
    )
    def test_bad_modulation_is_refused(self, kwargs, error, match):
        with pytest.raises(error, match=match):
            F.fuse_layer_norm_broadcast_add_mul_residual(torch.randn(3, 4, 8), 8, **kwargs)


@pytest.fixture
def refuse_launches(monkeypatch):
    """Every row-norm kernel fails when launched."""

    class NoLaunch:
        def __getitem__(self, grid):
            raise AssertionError("an empty input launched a kernel")

    for name in ("_triton_layer_norm_fwd", "_triton_rms_norm_fwd", "_triton_rms_norm_4d_kernel",
                 "_fuse_layer_norm_broadcast_add_mul_residual_kernel"):
        monkeypatch.setattr(F, name, NoLaunch())


@pytest.mark.parametrize(
    "op, args, kwargs",
    [
        (F.skip_layer_norm, (torch.randn(2, 3, 0), 0), {}),
        (F.skip_layer_norm, (torch.randn(2, 3, 0), [0]), dict(rms_norm=True, weight=torch.randn(0))),
        (F.skip_layer_norm, (torch.randn(0, 8), 8), dict(residual=torch.randn(0, 8), return_residual=True)),
        (F.skip_layer_norm, (torch.randn(2, 3, 0), [3, 0]), dict(residual=torch.randn(2, 3, 0), return_residual=True)),
        (F.triton_rms_norm_4d, (torch.randn(1, 2, 3, 0), 0), {}),
        (F.triton_rms_norm_4d, (torch.randn(1, 2, 3, 0), [0]), dict(out=torch.empty(1, 2, 3, 0))),
        (F.fuse_layer_norm_broadcast_add_mul_residual, (torch.randn(2, 3, 0), 0),
         dict(scale=torch.randn(2, 1, 0), residual=torch.randn(2, 1, 0), shift=1.0)),
        (F.fuse_layer_norm_broadcast_add_mul_residual, (torch.randn(2, 3, 0), [0]),
         dict(scale=torch.randn(0), residual=torch.randn(1, 0))),
    ],
)
def test_empty_rows_give_empty_outputs_without_a_launch(refuse_launches, op, args, kwargs):
    result = op(*args, **kwargs)
    outputs = result if isinstance(result, tuple) else (result,)
    for output in outputs:
        assert output.shape == args[0].shape
