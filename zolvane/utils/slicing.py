"""Views that undo a broadcast: Inductor hands epilogue operands to extern
kernels expanded to the output's shape, while the GEMM ops want a per-tensor
scale as one element and a bias as one row."""
import torch


def only_keep_last_element(t: torch.Tensor) -> torch.Tensor:
    """A one-element view of ``t``'s last element (shape (1,)); for a scalar
    broadcast to any shape that is the scalar itself.  No copy."""
    return t[(-1,) * t.dim()].reshape(1) if t.dim() else t.reshape(1)


def only_keep_last_dim(t: torch.Tensor) -> torch.Tensor:
    """The last row of ``t`` along its last dimension, as a one-dimensional view;
    for a bias broadcast to (..., N) that is the bias itself.  No copy."""
    if t.dim() == 0:
        return t.reshape(1)
    return t[(-1,) * (t.dim() - 1)]
