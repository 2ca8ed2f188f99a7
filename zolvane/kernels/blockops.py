"""The system's Triton kernels: row norms, rotary embeddings, fused epilogues and
the fused GEMMs.  The launchers in ``zolvane.nn.functional`` compute grids, block
sizes and strides; the kernels check nothing beyond their lane masks."""
import triton
import triton.language as tl

from ..kernels.activations import ActivationType
from .activations import _triton_activation_implementation
from .keepbest import cached_autotune, cached_heuristics
from .utils import matmul_allow_tf32
